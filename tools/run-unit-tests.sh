#!/usr/bin/env bash
# run-unit-tests.sh BUILD [ctest args...]: runs the unit tests under Wine in
# the unit-test machine, on a virtual display.
#
# Wine's long-lived helpers (wineserver, the desktop process) inherit the
# standard output of the first Wine program that starts them; under ctest
# that is a pipe ctest reads to its end, so a test would seem to hang until
# they exit. They are started here first, with no pipe to inherit.
set -euo pipefail
build=$(cd "$1" && pwd); shift
export WINEPREFIX=$build/prefixes/unit WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
ln -sfn "$build" "$WINEPREFIX/dosdevices/u:"

inner() {
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
    rc=0
    (cd "$build" && ctest --output-on-failure "$@") || rc=$?
    wineserver -k </dev/null >/dev/null 2>&1 || true
    return $rc
}

if [ -n "${ZOV_UNIT_INNER:-}" ]; then
    inner "$@"
else
    ZOV_UNIT_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" "$@"
fi
