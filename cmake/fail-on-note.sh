#!/usr/bin/env bash
# Runs one compile or link command of a build made with WEMVA_WERROR: a note
# of the compiler, its driver or the linker fails it as a warning does
# (-Werror leaves notes alone), and the object or program it made is removed,
# so that none is left behind for a later build to pass over.
# Usage: fail-on-note.sh COMMAND...
set -uo pipefail
log=$(mktemp) || exit 1
"$@" 2>"$log"
status=$?
cat "$log" >&2
if [ "$status" -eq 0 ] && grep -qE '(^|: )note: ' "$log"; then
  echo "error: a note fails the build as a warning does (WEMVA_WERROR)" >&2
  prev=
  for a; do
    [ "$prev" = -o ] && rm -f -- "$a"
    prev=$a
  done
  status=1
fi
rm -f "$log"
exit "$status"
