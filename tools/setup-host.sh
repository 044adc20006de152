#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Every step is skipped when already done, so a second run costs seconds.
set -euo pipefail

packages=(mingw-w64 wine wine32 wine64 xvfb xauth libz-mingw-w64-dev imagemagick
          cmake make googletest python3-pytest unzip zip python3 locales)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
    need_update=1
fi

missing=()
for p in "${packages[@]}"; do
    # wine32 lives in the i386 architecture.
    q=$p; [ "$p" = wine32 ] && q=wine32:i386
    dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q 'install ok installed' || missing+=("$q")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup-host: installing ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A Japanese locale: the double-byte path tests run Wine with code page 932,
# which Wine takes from the host locale.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
    "${sudo_cmd[@]}" localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi
