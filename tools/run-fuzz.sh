#!/usr/bin/env bash
# run-fuzz.sh BUILD [COUNT] [SEED]: the long fuzzing sweep. Runs every
# target of zovfuzz for COUNT inputs (default 100000) in the unit-test
# machine with Wine's heap checking on, and prints each target's rate.
# A finding is saved under BUILD/fuzz_found/ and makes the run fail; copy
# it to tests/fuzz/findings/ with a regression test, then fix it.
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-100000}
seed=${3:-$(date +%Y%m%d)}
export WINEPREFIX=$build/prefixes/unit WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
ln -sfn "$build" "$WINEPREFIX/dosdevices/u:"
mkdir -p "$build/fuzz_found"
wineserver -p </dev/null >/dev/null 2>&1
WINEDEBUG=-all wine wineboot </dev/null >/dev/null 2>&1
rc=0
for target in package dunzip member db manifest; do
    log=$build/fuzz_found/$target.log
    if ! WINEDEBUG=warn+heap wine "$build/win32/zovfuzz.exe" "$target" 'U:\fuzz_fixtures' \
            "U:\\fuzz_scratch\\long_$target" --seed "$seed" --count "$count" --limit-ms 20000 \
            --save 'U:\fuzz_found' >"$log" 2>"$log.err" </dev/null; then
        rc=1
    fi
    # Wine reports heap damage on its error channel.
    if grep -q "err:heap" "$log.err"; then
        echo "FINDING $target: Wine reports heap damage (see $log.err)"
        rc=1
    fi
    tail -n 2 "$log"
done
wineserver -k </dev/null >/dev/null 2>&1 || true
exit $rc
