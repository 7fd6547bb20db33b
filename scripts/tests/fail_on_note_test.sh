#!/usr/bin/env bash
# cmake/fail-on-note.sh, the wrapper of every compile and link of a build
# made with WEMVA_WERROR, around the build's compiler (with -Werror): a
# compile that only notes (g++ writes "#pragma message" as a note, clang as
# a warning that -Werror leaves alone) fails with one line and leaves no
# object; a clean one passes and keeps it; a failing command keeps its
# status.
# Usage: fail_on_note_test.sh C++-COMPILER
set -uo pipefail
cxx=$1
wrap=$(cd "$(dirname "$0")/../.." && pwd)/cmake/fail-on-note.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# name, expected status, whether the object is left (yes/no), source
check() {
  local name=$1 want=$2 kept=$3 body=$4 got left=no
  printf '%s\n' "$body" > "$work/$name.cpp"
  "$wrap" "$cxx" -Werror -c "$work/$name.cpp" -o "$work/$name.o" 2>"$work/$name.err"
  got=$?
  [ -e "$work/$name.o" ] && left=yes
  if [ "$got" -ne "$want" ] || [ "$left" != "$kept" ]; then
    echo "FAIL: $name: status $got (expected $want), object left: $left (expected $kept)"
    cat "$work/$name.err"
    fail=1
  else
    echo "ok: $name: status $got, object left: $left"
  fi
}
check clean 0 yes 'int f() { return 1; }'
check note 1 no '#pragma message "a note"
int f() { return 1; }'
[ "$(tail -n 1 "$work/note.err")" = 'error: a warning or a note fails a build with WEMVA_WERROR' ] ||
  { echo "FAIL: note: no line saying why"; fail=1; }
"$wrap" sh -c 'echo "x: note: not this one" >&2; exit 3' 2>/dev/null
[ $? -eq 3 ] && echo "ok: a failing command keeps its status" || { echo "FAIL: status of a failing command"; fail=1; }
exit $fail
