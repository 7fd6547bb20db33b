#!/usr/bin/env bash
# Runs the keeping's tests and the programs' kill tests of a build as an
# unprivileged user, as users run the programs: root ignores file modes (a
# file a killed run left with mode 0 included), a user does not.
# Usage, as root, after a build: scripts/run-tests-as-user.sh [build
# directory, default build] [user, default nobody]. The user needs to read
# the build; its temporary directory and ctest's own files are the user's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
user=${2:-nobody}
# The keeping's tests, every program's and the library's, are the suites
# whose names begin with "Keeping".
tests=${WEMVA_USER_TESTS:-'^Keeping'}
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
work=$(mktemp -d)
# The user must reach the build and the sources: a directory on the way
# that denies others its search bit gets it for the run and loses it again
# after (a clone under root's home, say).
opened=()
d=$(realpath .)
for top in "$build" "$d"; do
  while [ "$top" != / ]; do
    if [ -d "$top" ] && [ $(( 0$(stat -c %a "$top") & 1 )) -eq 0 ]; then
      chmod o+x "$top" && opened+=("$top")
    fi
    top=$(dirname "$top")
  done
done
[ ${#opened[@]} -eq 0 ] || echo "run-tests-as-user: searchable by others for the run: ${opened[*]}"
trap 'rm -rf "$work"; for d in "${opened[@]}"; do chmod o-x "$d"; done' EXIT
# The user cannot mount: the tests on mounted file systems say so in one
# line and are skipped (the environment is reset, so WEMVA_REQUIRE_PLACES of
# the root stage does not reach them).
# ctest writes beside the test files it reads: copies of them the user owns.
(cd "$build" && find . -name CTestTestfile.cmake -print0 | tar -cf - --null -T -) | tar -C "$work" -xf -
mkdir "$work/tmp"
chown -R "$user" "$work"
setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --reset-env \
  env TMPDIR="$work/tmp" HOME="$work" ctest --test-dir "$work" -R "$tests" --no-tests=error -j"$jobs" \
  --output-on-failure
