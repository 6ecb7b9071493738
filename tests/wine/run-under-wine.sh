#!/bin/sh
# Runs a Windows program under Wine in the Japanese locale (ANSI code page
# 932), quietly: the emulator of the cross build (cmake/MinGW.cmake), through
# which ctest lists and runs the unit tests. WINEPREFIX is taken from the
# caller; without one, a prefix under the temporary folder is used and kept
# for later runs.
#
# A prefix is set up (wineboot -i, some seconds) before the first program
# runs in it, once, even when several tests start together: the first caller
# sets it up under a lock and marks it ready, the others wait for the mark. A
# setup that was cut short leaves no mark and is done again by the next caller.
: "${WINEPREFIX:=${TMPDIR:-/tmp}/plumora-wine-$(id -u)}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset WINEDLLOVERRIDES
if command -v wine >/dev/null 2>&1; then
  WINE=wine
else
  WINE=/usr/lib/wine/wine64
fi
WINESERVER=$(command -v wineserver 2>/dev/null || echo /usr/lib/wine/wineserver)
READY="$WINEPREFIX/.plumora-prefix-ready"
if [ ! -f "$READY" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  if ! (
    flock 9
    if [ ! -f "$READY" ]; then
      "$WINE" wineboot -i </dev/null >/dev/null 2>&1 || exit 1
      "$WINESERVER" -w
      touch "$READY"
    fi
  ) 9>"$WINEPREFIX.lock"; then
    echo "run-under-wine.sh: wineboot could not set up the Wine prefix $WINEPREFIX" >&2
    exit 1
  fi
fi
exec "$WINE" "$@"
