#!/usr/bin/env bash
# The Windows tier: builds Plumora.exe and the unit tests with MinGW-w64, runs
# the unit tests under Wine (Japanese locale, ANSI code page 932), then the
# end-to-end cases of tests/wine/Driver.cpp on a virtual X display, and
# compares the files Plumora.exe wrote with those the terminal program writes
# from the same input tree; that program is built here too (the wine-native
# preset, build/wine-native), so the tier stands on its own.
#
# tests/install_deps.sh installs what is missing (mingw-w64, Wine, Xvfb, the
# ja_JP.UTF-8 locale, a Japanese font, ImageMagick for the screenshots).
# Every run gets a fresh Wine prefix in a temporary folder, set up by
# tests/wine/run-under-wine.sh, and its own Xvfb; both are gone when it ends.
# Screenshots of the question, the progress dialog and the summary are kept
# in $PLUMORA_SHOTS (default /tmp/plumora-shots).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SHOTS=${PLUMORA_SHOTS:-/tmp/plumora-shots}

bash tests/install_deps.sh windows

# --- A fresh Wine prefix and a display of its own -----------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/plumora-wine.XXXXXX")
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
XVFB_PID=
SHOOTER_PID=
cleanup() {
  [ -n "$SHOOTER_PID" ] && kill "$SHOOTER_PID" 2>/dev/null || true
  "$WINESERVER" -k 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && wait "$XVFB_PID" 2>/dev/null || true
  chmod -R u+w "$WORK" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

DISPLAY_NUMBER=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then DISPLAY_NUMBER=$n; break; fi
done
[ -n "$DISPLAY_NUMBER" ] || { echo "wine tier: no free X display number" >&2; exit 1; }
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x1024x24 -nolisten tcp </dev/null >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" ] && break; sleep 0.1; done
export DISPLAY=":$DISPLAY_NUMBER"

WINE="$ROOT/tests/wine/run-under-wine.sh"
# The first call sets up the prefix. Without a window manager Wine draws the
# captions and frames itself.
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f </dev/null >"$WORK/reg.log" 2>&1 ||
  { cat "$WORK/reg.log"; exit 1; }
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >"$WORK/reg.log" 2>&1 ||
  { cat "$WORK/reg.log"; exit 1; }
"$WINESERVER" -w

# --- Build, and the unit tests under Wine ----------------------------------------------------
cmake --preset windows >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log"; exit 1; }
cmake --build --preset windows
ctest --preset windows
cmake --preset wine-native >"$WORK/configure-native.log" 2>&1 || { cat "$WORK/configure-native.log"; exit 1; }
cmake --build --preset wine-native
PLUMORA=$ROOT/build/wine-native/plumora

# --- The end-to-end cases -----------------------------------------------------------------------
TREES=$WINEPREFIX/drive_c/trees
NATIVE=$WORK/native
PYTHONPATH="$ROOT/tests" python3 tests/wine/make_tree.py "$TREES"
mkdir -p "$NATIVE"
for tree in inplace refusals longline charset; do cp -a "$TREES/$tree" "$NATIVE/"; done

rm -rf "$SHOTS"
mkdir -p "$SHOTS"
# Takes a screenshot of the whole screen for every NAME.request the driver leaves.
(
  while :; do
    for request in "$SHOTS"/*.request; do
      [ -e "$request" ] || continue
      name=$(basename "$request" .request)
      import -display "$DISPLAY" -window root "$SHOTS/$name.tmp.png" 2>/dev/null && mv "$SHOTS/$name.tmp.png" "$SHOTS/$name.png"
      rm -f "$request"
    done
    sleep 0.1
  done
) &
SHOOTER_PID=$!

windows_path() { echo "Z:$(echo "$1" | sed 's|/|\\|g')"; }
status=0
"$WINE" "$ROOT/build/windows/tests/wine/Driver.exe" "$(windows_path "$ROOT/build/windows/Plumora.exe")" \
  "$(windows_path "$ROOT/build/windows/tests/PlumoraShellFaults.exe")" 'C:\trees' "$(windows_path "$SHOTS")" \
  </dev/null 2>"$WORK/driver.log" || { status=1; grep -v 'FS volume label' "$WORK/driver.log" | tail -20 || true; }

# --- The same input tree, from Plumora.exe and from the terminal program ---------------------
compared=0
differed=0
compare() {  # NAME SUMMARY-OF-THE-TERMINAL-PROGRAM FOLDER-OF-PLUMORA.EXE FOLDER-OF-THE-TERMINAL-PROGRAM
  local shown
  shown=$(awk -F'\t' -v name="$1" '$1 == name { print $2 }' "$TREES/summaries.txt" 2>/dev/null || true)
  local expected=${2//$'\n'/\\n}
  if [ "$shown" != "$expected" ]; then
    echo "FAIL compare $1: summary of Plumora.exe \"$shown\", of plumora \"$expected\""
    differed=$((differed + 1))
  elif ! diff -r --no-dereference "$3" "$4" >"$WORK/diff.txt" 2>&1; then
    echo "FAIL compare $1: the files differ"
    head -20 "$WORK/diff.txt"
    differed=$((differed + 1))
  else
    echo "ok   compare $1: $shown"
    compared=$((compared + 1))
  fi
}
album="$NATIVE/inplace/アルバム A"
compare inplace "$("$PLUMORA" -q --in-place "$album")" "$TREES/inplace" "$NATIVE/inplace"
compare output "$("$PLUMORA" -q --output "$NATIVE/refusals/Album2" "$NATIVE/refusals/Album")" \
  "$TREES/refusals/Album2" "$NATIVE/refusals/Album2"
long=$(find "$NATIVE/longline" -type d | awk '{ print length($0) "\t" $0 }' | sort -n | tail -1 | cut -f2)
compare longline "$("$PLUMORA" -q --in-place "$long")" "$TREES/longline" "$NATIVE/longline"
# ID3v1 text outside code page 932: Windows maps it with its best-fit table
# and one default character per UTF-16 unit, the terminal program's iconv
# with one '?' per character. Shown, not counted, while the two differ.
"$PLUMORA" --in-place "$NATIVE/charset" >/dev/null
if cmp -s "$TREES/charset/cafe.mp3" "$NATIVE/charset/cafe.mp3"; then
  echo "ok   compare charset: identical"
else
  echo "known difference, charset: ID3v1 title and artist from Plumora.exe $(tail -c 128 "$TREES/charset/cafe.mp3" | head -c 63 | od -An -tx1 | tr -s ' \n' ' ')"
  echo "                            from plumora     $(tail -c 128 "$NATIVE/charset/cafe.mp3" | head -c 63 | od -An -tx1 | tr -s ' \n' ' ')"
fi
echo "e2e.compare: $compared passed, $differed failed"
[ "$differed" = 0 ] || status=1

ls "$SHOTS"/*.png 2>/dev/null | sed 's/^/screenshot: /' || true
exit $status
