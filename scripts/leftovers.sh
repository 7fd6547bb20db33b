#!/usr/bin/env bash
# Lists what runs that did not end (SIGKILL, a machine that went down) left
# beside their outputs and in the places copies go away from them, and prints
# the README's recovery for each file as shell commands, grouped by run:
# "as before" (every copy put back, every output the run created deleted)
# where no record before-run.N.finished lies in any place, else "finished"
# (the run's outputs hold what it wrote; what it left is deleted). It only
# prints: read the commands, then run them (or pipe the output to sh).
#
# Usage: scripts/leftovers.sh [run=N] [datapath=PATH] [DIR...]
#   DIR       the directories of the run's outputs (give every one of them:
#             a record may lie in any)
#   run=N     only run N
#   datapath= the data path the runs were given, if given on their command
#             line (else DATAPATH, ./.datapath, ~/.datapath, as the
#             programs find it)
# Also searched: the per-user directory /tmp/USER/ and the directories
# before-run.N.XXXXXX under $TMPDIR and /tmp. In a directory others can
# write, only your own files and the directory owner's are listed.
set -euo pipefail
shopt -s nullglob dotglob

run_only="" path="" dirs=()
for word in "$@"; do
  case $word in
    run=*) run_only=${word#run=} ;;
    datapath=*) path=${word#datapath=} ;;
    *) dirs+=("$word") ;;
  esac
done

# The data path as the programs find it: its first entry's directory.
first_word() {  # the data path of a .datapath file for this host
  tr -s ' \t\r\f\v' '\n\n\n\n\n' < "$1" | awk -v host="$(hostname -s 2>/dev/null || hostname)" '
    NR == 1 { if ($0 !~ /^datapath=/) exit; key = 1; v = substr($0, 10); if (v != "") { p = v; key = 0 }; next }
    key { p = $0; key = 0; next }
    !h { h = $0; next }
    /^datapath=/ { v = substr($0, 10); if (h == host) p = v; h = ""; next }
    { exit }
    END { print p }'
}
user=$(logname 2>/dev/null || echo "${USER:-$(id -un)}")
if [ -z "$path" ]; then
  if [ -n "${DATAPATH+set}" ]; then path=$DATAPATH
  elif [ -f .datapath ]; then path=$(first_word .datapath)
  elif [ -n "${HOME:-}" ] && [ -f "$HOME/.datapath" ]; then path=$(first_word "$HOME/.datapath")
  else path="/tmp//$user/_"
  fi
fi
first=${path%%;*}
if [ -n "$first" ] && [ "$first" != stdout ]; then
  case $first in ./*|/*) ;; *) first="$PWD/$first" ;; esac
  case $first in */) dirs+=("$first") ;; */*) dirs+=("${first%/*}") ;; *) dirs+=(.) ;; esac
fi
dirs+=("/tmp/$user")
private=()
for tmp in "${TMPDIR:-/tmp}" /tmp; do
  for d in "$tmp"/before-run.*; do
    [ -d "$d" ] && [ ! -L "$d" ] && [ -r "$d" ] && [ "$(stat -c %u -- "$d")" = "$(id -u)" ] && private+=("$d")
  done
done

# Each directory once, however it is spelled.
places=() seen=" "
for d in "${dirs[@]}" "${private[@]}"; do
  [ -d "$d" ] && [ -r "$d" ] || continue
  real=$(cd "$d" && pwd -P)
  case $seen in *" $real "*) continue ;; esac
  seen="$seen$real "
  places+=("$real")
done

q() { printf "'%s'" "$(printf %s "$1" | sed "s/'/'\\\\''/g")"; }

# Per run: what it left (lines "kind<TAB>path"), and its records.
declare -A left=() records=()
add() {  # add RUN KIND PATH
  [ -z "$run_only" ] || [ "$run_only" = "$1" ] || return 0
  left[$1]+="$2"$'\t'"$3"$'\n'
}
me=$(id -u)
for place in "${places[@]}"; do
  # In a directory others can write, only your own files and its owner's
  # count (as the programs count them): nobody else's file is listed.
  read -r mode owner < <(stat -c '%a %u' "$place")
  shared=$(( (8#$mode & 8#022) != 0 ))
  for f in "$place"/*; do
    if [ "$shared" = 1 ]; then
      by=$(stat -c %u -- "$f")
      [ "$by" = "$me" ] || [ "$by" = "$owner" ] || continue
    fi
    name=${f##*/}
    if [[ $name =~ ^before-run\.([0-9]+)\.finished$ ]]; then
      records[${BASH_REMATCH[1]}]+="$f"$'\n'
      add "${BASH_REMATCH[1]}" record "$f"
    elif [[ $name =~ \.partial-copy\.([0-9]+)(\.[0-9]+)?$ ]]; then add "${BASH_REMATCH[1]}" partial "$f"
    elif [[ $name =~ \.before-run\.([0-9]+)\.[0-9]+\.path$ ]]; then
      [ -e "${f%.path}" ] || add "${BASH_REMATCH[1]}" note "$f"
    elif [[ $name =~ \.before-run\.([0-9]+)\.[0-9]+$ ]]; then add "${BASH_REMATCH[1]}" away "$f"
    elif [[ $name =~ \.before-run\.([0-9]+)$ ]]; then add "${BASH_REMATCH[1]}" beside "$f"
    elif [[ $name =~ \.created-by-run\.([0-9]+)$ ]]; then add "${BASH_REMATCH[1]}" marker "$f"
    fi
  done
done
for d in "${private[@]}"; do
  [[ ${d##*/} =~ ^before-run\.([0-9]+)\. ]] && add "${BASH_REMATCH[1]}" private "$d"
done

echo "# searched: ${places[*]}"
[ ${#left[@]} -gt 0 ] || { echo "# nothing left${run_only:+ by run $run_only}"; exit 0; }
for run in $(printf '%s\n' "${!left[@]}" | sort -n); do
  finished=${records[$run]:-}
  echo
  if [ -n "$finished" ]; then
    echo "# run $run finished (record ${finished%%$'\n'*}): its outputs hold what it wrote; delete what it left"
  else
    echo "# run $run did not finish (no record before-run.$run.finished): every output back as before the run"
  fi
  # Partial copies first, the run's private directories last.
  for kind in partial beside away marker note record private; do
    while IFS=$'\t' read -r k f; do
      [ "$k" = "$kind" ] || continue
      case $kind in
        partial) echo "# partial copy: an unfinished copy"; echo "rm -f -- $(q "$f")" ;;
        beside)
          echo "# copy of ${f%.before-run.*}"
          if [ -n "$finished" ]; then echo "rm -f -- $(q "$f")"; else echo "mv -f -- $(q "$f") $(q "${f%.before-run.*}")"; fi ;;
        away)
          if [ ! -r "$f.path" ]; then echo "# copy away without its note (cannot tell its file): $f"; continue; fi
          file=$(head -n 1 "$f.path")
          echo "# copy away of $file (its note: $f.path)"
          if [ -n "$finished" ]; then echo "rm -f -- $(q "$f") $(q "$f.path")"
          else echo "cat -- $(q "$f") > $(q "$file") && rm -f -- $(q "$f") $(q "$f.path")"; fi ;;
        marker)
          echo "# marker: the run created ${f%.created-by-run.*}"
          if [ -n "$finished" ]; then echo "rm -f -- $(q "$f")"; else echo "rm -f -- $(q "${f%.created-by-run.*}") $(q "$f")"; fi ;;
        note) echo "# note whose copy is gone"; echo "rm -f -- $(q "$f")" ;;
        record) echo "# record: the run finished"; echo "rm -f -- $(q "$f")" ;;
        private) echo "# the run's private directory, empty once the above are done"; echo "rmdir -- $(q "$f")" ;;
      esac
    done <<< "${left[$run]}"
  done
done
