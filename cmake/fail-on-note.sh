#!/usr/bin/env bash
# Runs one compile or link command of a build made with WEMVA_WERROR: a note,
# or a warning that -Werror leaves alone (clang's "#pragma message"), of the
# compiler, its driver or the linker fails it as any warning does, and the
# object or program it made is removed, so that none is left behind for a
# later build to pass over.
# Usage: fail-on-note.sh COMMAND...
set -uo pipefail
log=$(mktemp) || exit 1
"$@" 2>"$log"
status=$?
cat "$log" >&2
if [ "$status" -eq 0 ] && grep -qE '(^|: )(note|warning): ' "$log"; then
  echo "error: a warning or a note fails a build with WEMVA_WERROR" >&2
  prev=
  for a; do
    [ "$prev" = -o ] && rm -f -- "$a"
    prev=$a
  done
  status=1
fi
rm -f "$log"
exit "$status"
