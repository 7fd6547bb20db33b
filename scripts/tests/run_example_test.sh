#!/usr/bin/env bash
# The example command in its directory holding a user's files beside the
# example's data sets of an earlier run: the user's files stay, the
# example's own are renewed, the directory itself stays. The script runs
# from a copy of scripts/ with set-up and CMake stubbed and no programs
# built, so it stops at its first program, after renewing the directory.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

top=$work/clone
mkdir -p "$top/scripts" "$work/stubs"
cp "$src"/run-example.sh "$top/scripts/"
[ -e "$src/example-files.sh" ] && cp "$src/example-files.sh" "$top/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$top/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' > "$work/stubs/cmake"
chmod +x "$top/scripts/setup.sh" "$work/stubs/cmake"

run=$top/example-run
# A first run without the directory makes it.
PATH="$work/stubs:$PATH" bash "$top/scripts/run-example.sh" > "$work/first.log" 2>&1
[ -d "$run" ] || fail "the example's directory was not made"
[ -s "$run/spectrum.H" ] || fail "the example did not start: $(tail -3 "$work/first.log")"

# The example's files of an earlier run, and the user's work beside them.
own=(spectrum.H spectrum.H@ encoded.H encoded.H@ grad0.H grad0.H@ grad1.H grad1.H@ direction.H direction.H@
     bvel.H bvel.H@ dimg.H dimg.H@ crec.H crec.H@ dvel.H dvel.H@ srIl.H srIl.H@ dimg-fwd.H dimg-fwd.H@
     tomadj.log tomfwd.log)
for f in "${own[@]}"; do echo "stale $f" > "$run/$f"; done
mkdir -p "$run/mine"
echo "nws=4" > "$run/my.par"
echo "mine" > "$run/mine/dvel2.H"
echo "mine" > "$run/dvel.H.old"
inode=$(stat -c %i "$run")

PATH="$work/stubs:$PATH" bash "$top/scripts/run-example.sh" > "$work/second.log" 2>&1
[ -d "$run" ] && [ "$(stat -c %i "$run")" = "$inode" ] || fail "the directory was removed and made anew"
for f in my.par mine/dvel2.H dvel.H.old; do
  [ -e "$run/$f" ] || fail "the user's file $f was deleted"
done
[ "$(cat "$run/my.par")" = "nws=4" ] || fail "the user's my.par was changed"
for f in "${own[@]}"; do
  if [ -e "$run/$f" ] && grep -q '^stale' "$run/$f"; then fail "the example's $f was not renewed"; fi
done
[ -s "$run/spectrum.H" ] || fail "the example did not start again: $(tail -3 "$work/second.log")"
echo "ok"
