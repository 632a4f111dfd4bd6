#!/bin/sh
# Builds the window manager's Windows platform layer with mingw-w64 and runs
# its test under Wine. Usage: window_platform_wine_test.sh HOST_SRC_DIR BUILD_DIR
set -eu
src="$1"
out="$2/wine-window"
mkdir -p "$out"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static -Wall -Wextra -Werror \
  -I"$src/src" \
  "$src/tests/wine/window_platform_wine_test.cpp" \
  "$src/src/platform/windows/hotkey.cpp" \
  "$src/src/platform/windows/paths.cpp" \
  "$src/src/platform/windows/click_through.cpp" \
  "$src/src/platform/windows/session_end.cpp" \
  "$src/src/platform/windows/threads.cpp" \
  -o "$out/window_platform_wine_test.exe" -luser32 -lshell32 -lole32 -luuid -lsynchronization

export WINEPREFIX="$out/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
export WINEARCH=win64
unset DISPLAY || true
# A persistent server for the run; its output must not hold our pipes open.
wineserver -p >/dev/null 2>&1 </dev/null &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT INT TERM
wine "$out/window_platform_wine_test.exe" </dev/null
