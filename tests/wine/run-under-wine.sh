#!/bin/sh
# Runs a Windows program under Wine in the Japanese locale (ANSI code page
# 932), quietly. WINEPREFIX is taken from the caller; without one, a prefix
# under the temporary folder is used and kept for later runs. A prefix that
# is not set up yet is set up first, once, even when several tests start
# together.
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
if [ ! -f "$WINEPREFIX/system.reg" ] && [ "$1" != wineboot ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$WINE" wineboot -i </dev/null >/dev/null 2>&1
      "$WINESERVER" -w
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$WINE" "$@"
