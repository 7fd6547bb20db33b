#!/usr/bin/env bash
# The keeping's files stand in layers, the number after "keep_" in each
# name: a file includes headers of its own layer or below, and of the
# layers under the keeping (guarded_exit.h) or the system, nothing else; and
# no files (a header with its source) include each other in a circle.
# Usage: include_layers_test.sh DIR (the keep folder). It checks DIR, then
# that it finds each fault in a copy of DIR that has it.
set -uo pipefail
below="guarded_exit.h"

# Checks the folder $1; prints each fault, fails where there is one.
check() {
  local dir=$1 faults=0 edges f name layer inc to to_layer
  edges=$(mktemp)
  for f in "$dir"/keep_*.h "$dir"/keep_*.cpp; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    layer=${name#keep_}
    layer=${layer%%_*}
    while IFS= read -r inc; do
      if [[ $inc =~ ^keep_([0-9]+)_.*\.h$ ]]; then
        to_layer=${BASH_REMATCH[1]}
        if [ ! -e "$dir/$inc" ]; then
          echo "$name includes $inc, which is not in the folder"
          faults=1
        elif [ "$to_layer" -gt "$layer" ]; then
          echo "$name (layer $layer) includes $inc of the higher layer $to_layer"
          faults=1
        fi
        to=${inc%.h}
        [ "${name%.*}" = "$to" ] || echo "${name%.*} $to" >>"$edges"
      elif [[ " $below " != *" $inc "* ]]; then
        echo "$name includes $inc, which lies above the keeping or beside it"
        faults=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
  done
  if ! tsort "$edges" >/dev/null 2>"$edges.loop"; then
    echo "files include each other in a circle:"
    sed 's/^/  /' "$edges.loop"
    faults=1
  fi
  rm -f "$edges" "$edges.loop"
  return $faults
}

dir=$1
check "$dir" || exit 1

# The check finds each fault in a copy that has it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faulty() {
  rm -rf "$work/keep" && mkdir "$work/keep" && cp "$dir"/keep_*.h "$dir"/keep_*.cpp "$work/keep/"
  printf '#include "%s"\n' "$2" >>"$work/keep/$1"
  if check "$work/keep" >/dev/null; then
    echo "the check missed $1 including $2"
    exit 1
  fi
}
faulty keep_1_lock.cpp keep_6_outputs.h         # a lower layer including a higher one
faulty keep_2_fs_answers.cpp keep_2_file_id.h    # within a layer, a circle of files
faulty keep_1_sys.cpp vak_backend.h              # a header above the keeping
echo "the keeping's includes keep to its layers"
