#!/bin/sh
# Runs a UI test program under Wine inside a virtual desktop. Top-level
# windows straight on Xvfb wait for a window manager that is not there
# (about two seconds for each dialog shown); inside a virtual desktop they
# do not. The machine is the one tools/winerun picks for the program.
if [ -z "$WINEPREFIX" ]; then
    build=$(cd "$(dirname "$1")/.." && pwd)
    WINEPREFIX=$build/prefixes/unit
fi
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
name=$(basename "$1")
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v zov_ui_tests /d 1024x768 /f >/dev/null 2>&1
wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$name\\Explorer" /v Desktop /d zov_ui_tests /f >/dev/null 2>&1
exec "$(dirname "$0")/../../../tools/winerun" "$@"
