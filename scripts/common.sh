# Shared by the scripts of CI (sourced): a script that cannot check what it
# was asked to ends with one line on standard error and status 2, never with
# a pass over nothing.
script_name=${0##*/}
script_name=${script_name%.sh}

# Ends the script: "NAME: what went wrong".
die() { echo "$script_name: $*" >&2; exit 2; }

# Every tool named must be on PATH.
need() {
  local t
  for t; do command -v "$t" >/dev/null || die "$t not found on PATH"; done
}

# The number of tests a GoogleTest program holds for a filter (none: 0).
gtest_count() {  # program, filter
  "$1" --gtest_list_tests --gtest_filter="$2" | grep -c '^  ' || true
}

# Each pattern of a GoogleTest filter (PATTERN:PATTERN:...) matches a test of
# the program; prints the number of tests of the whole filter.
gtest_each() {  # program, filter
  local p patterns
  IFS=: read -ra patterns <<<"$2"
  for p in "${patterns[@]}"; do
    [ "$(gtest_count "$1" "$p")" -gt 0 ] || die "no test of ${1##*/} matches $p"
  done
  gtest_count "$1" "$2"
}

# Each pattern matches a test suite (a name "SUITE.TEST") of a build's CTest
# tests.
ctest_each() {  # build directory, patterns
  local build=$1 list p
  shift
  list=$(ctest --test-dir "$build" -N) || die "ctest cannot list the tests of $build"
  for p; do
    grep -qE "^ *Test +#[0-9]+: ($p)\." <<<"$list" || die "no test of $build in the suite $p"
  done
}
