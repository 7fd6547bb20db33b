#!/usr/bin/env bash
# The pages: every relative link of README.md and docs/*.md names a file
# that exists and, after "#", a heading of it; no line of the programs'
# documentation pages, and no prose line of README.md and docs/*.md (code
# blocks and table rows aside), is wider than an 80-column pager.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bad=0
fail() { echo "FAIL: $*"; bad=1; }

# The anchors of a markdown file's headings, one a line.
anchors() {
  sed -n 's/^#\{1,6\} \(.*\)/\1/p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

pages=("$top/README.md" "$top"/docs/*.md)
[ -e "${pages[1]}" ] || fail "no page in docs/"
links=0
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while IFS= read -r link; do
    links=$((links + 1))
    case $link in http://* | https://* | mailto:*) continue ;; esac
    file=${link%%#*} anchor=
    [[ $link == *'#'* ]] && anchor=${link#*#}
    target=$page
    [ -n "$file" ] && target=$dir/$file
    if [ ! -e "$target" ]; then
      fail "${page#"$top"/}: link $link: no file ${target#"$top"/}"
    elif [ -n "$anchor" ] && ! anchors "$target" | grep -qxF -- "$anchor"; then
      fail "${page#"$top"/}: link $link: no heading #$anchor in ${target#"$top"/}"
    fi
  done < <(grep -o '\](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
done
[ "$links" -gt 0 ] || fail "no link found in the pages"

docs=$(find "$top/source" -name '*.doc' | sort)
[ -n "$docs" ] || fail "no documentation page found"
for doc in $docs; do
  awk -v f="${doc#"$top"/}" 'length($0) > 80 { printf "FAIL: %s:%d is %d columns wide\n", f, FNR, length($0); bad = 1 }
    END { exit bad }' "$doc" || bad=1
done
# Prose of the pages: lines of fenced code, of indented code (after a blank
# line) and table rows are left as they are.
for page in "${pages[@]}"; do
  awk -v f="${page#"$top"/}" '
    /^[ \t]*(```|~~~)/ { fence = !fence; blank = 0; next }
    fence { next }
    /^[ \t]*$/ { blank = 1; next }
    /^(    |\t)/ && (blank || code) { code = 1; next }
    { code = 0; blank = 0 }
    /^[ \t]*\|/ { next }
    length($0) > 80 { printf "FAIL: %s:%d is %d columns wide\n", f, FNR, length($0); bad = 1 }
    END { exit bad }' "$page" || bad=1
done
[ "$bad" = 0 ] && echo "ok"
exit "$bad"
