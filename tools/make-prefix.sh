#!/usr/bin/env bash
# make-prefix.sh DIR: creates a Windows 95 machine (a Wine prefix) in DIR.
# Windows 95 mode, a 32-bit prefix, no Z: drive, no link into the host's
# home: the program sees only the drives a test gives it.
set -euo pipefail
dir=$1
[ -f "$dir/.complete" ] && exit 0
rm -rf "$dir.tmp"
mkdir -p "$(dirname "$dir")"
export WINEPREFIX=$(realpath -m "$dir.tmp") WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
unset DISPLAY
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine' /v Version /d win95 /f >/dev/null 2>&1
wineserver -w
rm -f "$WINEPREFIX/dosdevices/z:"
# The user's shell folders are links into the host's home; make them plain
# directories so nothing of the host shows through.
find "$WINEPREFIX/drive_c/users" -maxdepth 2 -type l | while read -r link; do
    rm -f "$link"; mkdir -p "$link"
done
touch "$WINEPREFIX/.complete"
mv "$WINEPREFIX" "$dir"
