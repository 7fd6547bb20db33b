#!/usr/bin/env bash
# The departures of "impfd" and "foufd" from "ssfpi" over random surveys of
# eight families (growth_survey survey=sweep: dome, channel, dike, karst,
# wavy interface, thrust, chimney, reef; 2-D and 3-D; 1400 to 3500 m/s
# with a contrast of 1.1 to 3, or of contrast=LO-HI; 2 to 20 Hz), each run in every mode with
# ssfpi, with impfd and with foufd, each at one of its pdips in turn from
# seed to seed. families=fresh draws six other families instead, on grids,
# velocities and frequencies drawn alike (fault blocks, an oblique jump over
# a horst, a slow layer or lens under fast rock, salt with steep flanks, a
# gradient over a jump at depth, a basin), families=other four more (beds
# thrown across a fault dipping at an azimuth in 3-D, a horst with dipping
# flanks beside an oblique jump through the rock, thin fast and slow beds,
# a salt sheet with a rugged top): fresh surveys to check the sweep's
# figures on. families=strike draws 3-D bodies at any strike: a thin fast
# sheet, a step (a jump across a vertical or dipping plane) and the fault
# dipping at an azimuth. families=gradient draws smooth lateral gradients
# (linear, or a tanh ramp; across x in 2-D, across a drawn strike in 3-D)
# under a plane wave dipping dips=LO-HI degrees (default 0-60) where the
# velocity is slowest, contrast 1.1 to 2 unless given, every keyword with
# nvrf=40 (there ssfpi converges; with contrast=1-1, a constant velocity,
# it is exact).
#
#   bench/fd_sweep.sh run TABLE FIRST COUNT [class=0] [jobs=4] [families=sweep] [contrast=1.1-3] [dips=0-60]
#                     [pdips=turn]
#   bench/fd_sweep.sh summary TABLE [bound=5]
#   bench/fd_sweep.sh families TABLE...
#   bench/fd_sweep.sh cells TABLE... [bound=5]
#   bench/fd_sweep.sh gradients TABLE... [bound=5] [beyond=1.25]
#   bench/fd_sweep.sh case TABLE [WORDS of growth_survey survey=gradient]
#   bench/fd_sweep.sh remedies TABLE REMEDIES [jobs=4] [families=sweep] [contrast=1.1-3]
#   bench/fd_sweep.sh remedy-summary REMEDIES
#
# Every figure judges a run by its departure from ssfpi either way: the
# largest output sample over that of ssfpi, r, or 1 / r where r is below 1
# (a run a fifth as strong departs 5 times, as one 5 times as strong);
# beside it the lowest and highest r say which way.
#
# run: the surveys of seeds FIRST to FIRST + COUNT - 1 in grid class class
# (0: the grid advice kept, docs/fd-extrapolators.md; 1: lateral steps below a
# twentieth of the longest wavelength; 2: a depth step above half the
# smallest lateral step; 3: both; 4: both far from the advice, lateral
# steps down to a four-hundredth of the longest wavelength and depth steps
# of one to eight lateral steps), of the families families (sweep, fresh,
# other, strike or gradient), with a contrast vhi / vlo drawn from LO to HI (the lowest
# velocity then at most 10500 m/s / HI, so that the fastest stays below
# 10500 m/s), jobs surveys at a time, each in a directory of its own, impfd
# and foufd each at one of its pdips in turn (pdips=turn) or impfd at the
# default pdip=45 and foufd at pdip=45 and at pdip=75 (pdips=default); appends
# per run a line to TABLE: seed class family nx ny nz dx dy dz fmin fmax
# vlo vhi mode keyword pdip ratio norm judged dist dip, where ratio
# is the largest output sample against that of ssfpi (r), norm the same for
# the output's norm, judged the growth watch's judged growth (a run
# stops where it passes 5), dist the relative L2 distance of the output
# from ssfpi's, ||out - ssfpi|| / ||ssfpi|| (an error where ssfpi converges:
# the gradient family), and dip the plane wave's dip ("-": none). Tables
# written before dist and dip were added summarise as before. Start from a
# new file; summarise once the command has returned.
# summary: per class, mode and keyword (and per pdip), the count, median,
# 95th percentile and largest departure and the lowest and highest r, over
# every run and over the runs that the growth watch lets finish (judged at
# most bound); the same per class of contrast vhi / vlo (up to 2, 2 to 3,
# 3 to 3.5, 3.5 to 4, above 4), foufd at pdip=75 beside foufd at every
# pdip; then the share of runs beyond 3 times ssfpi either way per class of
# three measures of the grid, and per family.
# families: over the runs of the TABLEs together, per mode, keyword and
# pdip, the runs, median, 95th percentile and largest departure, the lowest
# r, the runs beyond 3 times either way and the lowest and highest 95th
# percentile of a family; then per family each 95th percentile (every run,
# the stopped ones included).
# cells: over the runs of the TABLEs together, per family, class of contrast
# (up to 2, 2 to 3, 3 to 3.5, 3.5 to 4, above 4), mode, keyword and pdip:
# the runs, median, 95th percentile and largest departure, the lowest and
# highest r (every run), the runs that stop (judged above bound) and those
# that finish beyond 10 times ssfpi either way; then the same per family
# and class of contrast over every mode.
# gradients: over the runs of the TABLEs under a plane wave, per family,
# dip (by 15 degrees), contrast (constant, up to 1.2, 1.2 to 1.5, 1.5 to 2,
# above 2), mode, keyword and pdip: as cells, with the median and largest
# relative L2 distance from ssfpi's output and the runs beyond `beyond`
# times either way; then how many runs are beyond it of all. In tomfwd the
# distance has a floor of its own: on survey=gradient nx=200 ssfpi with 40
# references is 0.15 to 0.18 from ssfpi with 80 or 160 and phspi with 80
# (tomadj 0.04, tomimi 0.01; the largest samples within 2 per cent).
# case: one smooth gradient under a plane wave as WORDS describe it
# (growth_survey survey=gradient: dims=2 ramp=n nx nz=36 dx=45 dz=20 f=5
# f1=20 nw=8 vlo=2000 vhi=3000 dip=45 side=1 strike=0 width centre=0
# half), impfd at pdip=45 and foufd at pdip=45 and 75 in every mode; prints
# the survey and per run r, the departure, the distance and the judged
# growth, and appends the runs to TABLE (seed 0).
# remedies: every stopped run of TABLE again with each remedy the growth
# stop can name: a smaller depth step (halved, or down to half the smallest
# lateral step), larger lateral steps (dx, and dy in 3-D, doubled or up to a
# twentieth of the longest wavelength; the extent kept), each other pdip of
# the keyword, and the other finite-difference keyword at each of its
# pdips (families and contrast as in the run that made TABLE: a survey of
# another family stops it); appends per remedy a line to REMEDIES: seed class
# keyword pdip mode lateral remedy finished ratio,
# lateral "fine" where the lateral step is below a twentieth of the longest
# wavelength. remedy-summary: per keyword and grid class (fine, advised,
# deep), how often each remedy lets a stopped run finish (and finish
# within 5 times ssfpi either way).
# The programs come from the build directory BUILD (default build; cmake
# --build build --target growth_survey growth_run). growth_run estimates
# FFTW's plans: two runs print the same tables.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD:-$top/build}/bench
[ "${bin:0:1}" = / ] || bin=$top/$bin
export bin

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2; }
[ $# -ge 2 ] || usage
what=$1 table=$2
shift 2

# One run of growth_run in directory d on the survey there: prints the
# largest output sample, the output's norm, the judged growth and the
# relative distance of the output from that of the run named ref ("-":
# none named; nan: no such output). With keep=NAME, the run named NAME
# keeps its output for the others.
one() {
  local d=$1 mode=$2 name=$3 ref=$4; shift 4
  local out=dvel reference=()
  [ "$mode" = tomfwd ] && out=dimg
  [ "$ref" != - ] && reference=(reference="$d/$ref.H")
  rm -f "$d/$name.result"
  # shellcheck disable=SC2046
  OMP_NUM_THREADS=1 "$bin/growth_run" result="$d/$name.result" csou="$d/csou.H" crec="$d/crec.H" \
    bvel="$d/bvel.H" dimg="$d/dimg.H" dvel="$d/dvel.H" bimgh0="$d/bimgh0.H" $out="$d/$name.H" srIl="$d/$name-il.H" \
    datapath="$d/" memchk=n report=n $(sed -n 1p "$d/words") mode="$mode" "${reference[@]}" "$@" \
    > /dev/null 2> "$d/$name.err" || true
  local largest norm judged dist=-
  largest=$(tr ' ' '\n' < "$d/$name.result" 2> /dev/null | sed -n "s/^$out=\([^,]*\),.*/\1/p" | tail -1)
  norm=$(tr ' ' '\n' < "$d/$name.result" 2> /dev/null | sed -n "s/^$out=[^,]*,//p" | tail -1)
  judged=$(tr ' ' '\n' < "$d/$name.result" 2> /dev/null | sed -n "s/^judged=//p" | tail -1)
  if [ "$ref" != - ]; then
    dist=$(tr ' ' '\n' < "$d/$name.result" 2> /dev/null | sed -n "s/^dist=//p" | tail -1)
    dist=$(awk -v v="${dist:-nan}" 'BEGIN { if (v == "nan" || v ~ /inf/) print "nan"; else printf "%.4g", v }')
  fi
  rm -f "$d/$name-il.H" "$d/$name-il.H@" "$d/$name.result" "$d/$name.err"
  [ "${keep:-}" = "$name" ] || rm -f "$d/$name.H" "$d/$name.H@"
  echo "${largest:-nan} ${norm:-nan} ${judged:-inf} $dist"
}
export -f one

# A survey of the sweep, or of the fresh families, in directory d (its words
# in d/words); with given, the survey those words name instead.
make_survey() {
  local d=$1; shift
  mkdir -p "$d"
  # shellcheck disable=SC2086
  "$bin/growth_survey" ${given:-survey=sweep families=$families $ranges} "$@" \
    csou="$d/csou.H" crec="$d/crec.H" bvel="$d/bvel.H" dvel="$d/dvel.H" \
    dimg="$d/dimg.H" bimgh0="$d/bimgh0.H" datapath="$d/" > "$d/words" 2> "$d/survey.err"
}
export -f make_survey

# The survey's description for the table: family nx ny nz dx dy dz fmin
# fmax vlo vhi, then the dip of its plane wave ("-": none).
describe() {
  sed -n 2p "$1/words" | awk '{
    split($1, n, "x"); sub(/^d=/, "", $2); split($2, d, ",")
    sub(/^f=/, "", $3); split($3, f, "[+x]")
    split($6, v, "-")
    dip = "-"; for (i = 7; i < NF; ++i) if ($i == "dip") dip = $(i + 1)
    printf "%s %s %s %s %s %s %s %s %s %s %s %s", $5, n[1], n[2], n[3], d[1], d[2], d[3], f[1], f[1] + (f[2] - 1) * f[3], v[1], v[2], dip
  }'
}
export -f describe

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "nan"; else printf "%.4g", a / b }'; }
export -f ratio

# The pdip of a keyword on the survey of a seed: impfd's eight and foufd's
# three in turn.
pick_pdip() {
  local i=8 list=(15 45 65 79 80 87 89 90)
  [ "$2" = foufd ] && i=3 list=(45 65 75)
  echo "${list[$(( ($1 * 5 + 3) % i ))]}"
}
export -f pick_pdip

survey() {
  local seed=$1 class=$2 table=$3 work=$4
  local d=$work/$seed
  make_survey "$d" seed="$seed" class="$class"
  local desc dip lines="" mode runs="impfd:45 foufd:45 foufd:75"
  desc=$(describe "$d")
  dip=${desc##* } desc=${desc% *}
  [ "$pdips" = turn ] && runs="impfd:$(pick_pdip "$seed" impfd) foufd:$(pick_pdip "$seed" foufd)"
  for mode in tomfwd tomadj tomimi; do
    read -r ref rnorm _ < <(keep=ssfpi one "$d" $mode ssfpi - oper=ssfpi)
    local run kw pdip
    for run in $runs; do
      kw=${run%:*} pdip=${run#*:}
      read -r val norm judged dist < <(one "$d" "$mode" "$kw-$pdip" ssfpi oper="$kw" pdip="$pdip")
      lines+="$seed $class $desc $mode $kw $pdip $(ratio "$val" "$ref") $(ratio "$norm" "$rnorm") $judged $dist $dip"$'\n'
    done
    rm -f "$d/ssfpi.H" "$d/ssfpi.H@"
  done
  printf '%s' "$lines" >> "$table"
  rm -rf "$d"
}
export -f survey

# One stopped run again with each remedy.
remedy() {
  local seed=$1 class=$2 kw=$3 pdip=$4 mode=$5 lateral=$6 dzs=$7 dxs=$8 family=$9 rem=${10} work=${11}
  local d=$work/$seed-$kw-$pdip-$mode
  local lines="" r
  for r in dz dx pdip oper; do
    local kws=() scale=()
    case $r in
      dz) scale=(dzscale="$dzs"); kws=("$kw $pdip") ;;
      dx) scale=(dxscale="$dxs"); kws=("$kw $pdip") ;;
      pdip)
        local p pdips="15 45 65 79 80 87 89 90"
        [ "$kw" = foufd ] && pdips="45 65 75"
        for p in $pdips; do [ "$p" = "$pdip" ] || kws+=("$kw $p"); done ;;
      oper)
        local other=foufd p pdips="45 65 75"
        [ "$kw" = foufd ] && other=impfd pdips="15 45 65 79 80 87 89 90"
        for p in $pdips; do kws+=("$other $p"); done ;;
    esac
    rm -rf "$d"
    make_survey "$d" seed="$seed" class="$class" "${scale[@]}"
    if [ "$(describe "$d" | cut -d' ' -f1)" != "$family" ]; then
      echo "fd_sweep.sh: seed $seed is no $family in families=$families" >&2
      exit 255
    fi
    read -r ref _ _ _ < <(one "$d" "$mode" ssfpi - oper=ssfpi)
    local k okw opd
    for k in "${kws[@]}"; do
      read -r okw opd <<< "$k"
      read -r val _ judged _ < <(one "$d" "$mode" "$okw-$opd" - oper="$okw" pdip="$opd")
      local fin=n
      awk -v j="$judged" 'BEGIN { exit !(j != "inf" && j != "nan" && j + 0 <= 5) }' && fin=y
      lines+="$seed $class $kw $pdip $mode $lateral $r:$okw:$opd $fin $(ratio "$val" "$ref")"$'\n'
    done
  done
  printf '%s' "$lines" >> "$rem"
  rm -rf "$d"
}
export -f remedy

jobs=4 class=0 bound=5 families=sweep ranges="" pdips=turn given=""
export families ranges pdips given
words() {
  for word in "$@"; do
    case $word in
      jobs=*) jobs=${word#jobs=} ;;
      families=sweep | families=fresh | families=other | families=strike | families=gradient) families=${word#families=} ;;
      pdips=turn | pdips=default) pdips=${word#pdips=} ;;
      class=*) class=${word#class=} ;;
      contrast=* | dips=*) ranges+=" $word" ;;
      bound=*) bound=${word#bound=} ;;
      *) usage ;;
    esac
  done
}

# The median, 95th percentile and largest of the values on standard input
# (nearest rank); a run's departure from ssfpi either way, the larger of r
# and 1 / r (an output not finite, or none, 1e30), and r itself (1e30 when
# not finite); the lowest and highest r of a group.
stats='
  function isort(a, n,   i, j, t) { for (i = 2; i <= n; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t } }
  function q(a, n, p,   k) { k = int(p * n + 0.999999); if (k < 1) k = 1; if (k > n) k = n; return a[k] }
  function fmt(v) { return v >= 1e4 ? sprintf("%.2g", v) : v >= 100 ? sprintf("%.0f", v) : sprintf("%.3g", v) }
  function raw(v) { return v == "" || v == "nan" || v ~ /inf/ ? 1e30 : v + 0 }
  function dep(v) { v = raw(v); return v >= 1 ? v : v > 0 ? 1 / v : 1e30 }
  function span(k, v) { v = raw(v); if (!(k in rlo) || v < rlo[k]) rlo[k] = v; if (!(k in rhi) || v > rhi[k]) rhi[k] = v }
'

case $what in
  run)
    [ $# -ge 2 ] || usage
    first=$1 count=$2
    shift 2
    words "$@"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # Words that growth_survey refuses refuse the run.
    if ! make_survey "$work/check" seed="$first" class="$class"; then
      cat "$work/check/survey.err" >&2
      exit 2
    fi
    seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c 'survey "$@"' _ {} "$class" "$table" "$work"
    ;;
  case)
    # The survey named by the words (growth_survey survey=gradient, its
    # words), impfd at pdip=45 and foufd at 45 and 75 in every mode.
    pdips=default given="survey=gradient"
    for word in "$@"; do given+=" $word"; done
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    if ! make_survey "$work/check"; then
      cat "$work/check/survey.err" >&2
      exit 2
    fi
    sed -n 2p "$work/check/words"
    lines=0
    [ -e "$table" ] && lines=$(wc -l < "$table")
    # Class 0 where the grid keeps the advice, else -.
    survey 0 "$(sed -n 2p "$work/check/words" | awk '{ for (i = 1; i < NF; ++i) if ($i == "class") print $(i + 1) }')" \
      "$table" "$work"
    echo "mode   keyword pdip        r  departure     dist  judged"
    tail -n +$((lines + 1)) "$table" | awk "$stats"'{ printf "%-6s %-7s %4s %8s %10s %8s %7s\n", $14, $15, $16, $17, fmt(dep($17)), $20, $19 }'
    ;;
  summary)
    words "$@"
    for group in keyword pdip contrast; do
      echo "Per class, mode and $group: runs, median, 95th percentile, largest departure from ssfpi either way (the"
      echo "largest output sample over ssfpi's, r, or 1 / r where r is below 1), the lowest and highest r"
      echo "(all runs | the runs that finish, judged growth at most $bound)"
      [ $group = contrast ] &&
        echo "(contrast vhi / vlo: c1-2 up to 2, c2-3, c3-3.5, c3.5-4, c4+ above 4; foufd-75: foufd at pdip=75)"
      # Each run after its label: its class of contrast (and foufd's at
      # pdip=75 once more as foufd-75), or - .
      awk -v group=$group '{
          if (group != "contrast") { print "0 - " $0; next }
          c = $13 / $12
          label = c <= 2 ? "1 c1-2" : c <= 3 ? "2 c2-3" : c <= 3.5 ? "3 c3-3.5" : c <= 4 ? "4 c3.5-4" : "5 c4+"
          print label " " $0
          if ($15 == "foufd" && $16 == 75) { $15 = "foufd-75"; print label " " $0 } }' "$table" |
        sort -k1,1n -k16,16 -k17,17 -k18,18n | cut -d' ' -f2- | awk -v group=$group -v bound="$bound" "$stats"'
        { key = $3 " " ($1 == "-" ? "" : $1 " ") $15 " " $16 (group == "pdip" ? " " $17 : "")
          if (!(key in n)) { keys[++nk] = key; n[key] = 0; m[key] = 0 }
          all[key, ++n[key]] = dep($18); span(key, $18)
          if ($20 != "inf" && $20 + 0 <= bound) { fin[key, ++m[key]] = dep($18); span("fin" SUBSEP key, $18) } }
        END {
          for (i = 1; i <= nk; ++i) {
            k = keys[i]; delete a; delete b
            for (j = 1; j <= n[k]; ++j) a[j] = all[k, j]
            for (j = 1; j <= m[k]; ++j) b[j] = fin[k, j]
            isort(a, n[k]); isort(b, m[k])
            line = sprintf("class %s  %-24s %4d  %8s %8s %8s %8s %8s", substr(k, 1, 1), substr(k, 3), n[k], fmt(q(a, n[k], 0.5)), fmt(q(a, n[k], 0.95)), fmt(a[n[k]]), fmt(rlo[k]), fmt(rhi[k]))
            f = "fin" SUBSEP k
            if (m[k] > 0) line = line sprintf("  | %4d  %8s %8s %8s %8s %8s", m[k], fmt(q(b, m[k], 0.5)), fmt(q(b, m[k], 0.95)), fmt(b[m[k]]), fmt(rlo[f]), fmt(rhi[f]))
            else line = line "  |    0"
            print line
          }
        }'
      echo
    done
    echo "Per class and keyword, by a measure of the grid: runs (every mode), runs beyond 3 times ssfpi either way,"
    echo "their share (longest wavelength over the smallest lateral step; contrast vhi / vlo; depth step over the"
    echo "lateral step)"
    awk "$stats"'{ d = $7; if ($5 > 1 && $8 < d) d = $8; w = $13 / $10 / d; c = $13 / $12; z = $9 / d
           r = dep($17)
           split("wavelength/dx " (w < 8 ? "below 8" : w < 12 ? "8 to 12" : "12 and above") "|contrast " \
                 (c < 1.5 ? "below 1.5" : c < 2.2 ? "1.5 to 2.2" : c <= 3 ? "2.2 to 3" : "above 3") "|dz/dx " \
                 (z < 0.25 ? "below 0.25" : "0.25 and above"), bins, "|")
           for (i = 1; i <= 3; ++i) { k = "class " $2 " " $15 " " bins[i]; n[k]++; if (r > 3) b[k]++ } }
         END { for (k in n) printf "%-42s %5d %4d %6.3f\n", k, n[k], b[k], b[k] / n[k] }' "$table" | sort
    echo
    echo "Per class, keyword and family: surveys, runs (every mode), runs beyond 3 times ssfpi either way, largest"
    echo "departure, lowest r"
    awk "$stats"'{ k = "class " $2 " " $15 " " $3; if (!((k, $1) in seen)) { seen[k, $1] = 1; c[k]++ }
           n[k]++; r = dep($17); if (r > 3) b[k]++; if (r > m[k]) m[k] = r; span(k, $17) }
         END { for (k in c) printf "%-30s %4d %5d %4d %10.3g %10.3g\n", k, c[k], n[k], b[k], m[k], rlo[k] }' "$table" | sort
    ;;
  families)
    # The tables themselves (TABLE and the words after it).
    set -- "$table" "$@"
    echo "Per mode, keyword and pdip over every family: runs, median, 95th percentile, largest departure from ssfpi"
    echo "either way (the largest output sample over ssfpi's, r, or 1 / r where r is below 1), the lowest r, runs"
    echo "beyond 3 times either way; the lowest and highest 95th percentile of a family (its runs)"
    cat "$@" | awk "$stats"'
      { cell = $15 "-" $16; m = $14; r = dep($17); span(m SUBSEP cell, $17)
        if (!(cell in seencell)) { seencell[cell] = 1; cells[++ncell] = cell }
        if (!($3 in seenfam)) { seenfam[$3] = 1; fams[++nfam] = $3 }
        if (!(($3, $1) in surveys)) { surveys[$3, $1] = 1; nsurvey[$3]++ }
        all[m, cell, ++n[m, cell]] = r; if (r > 3) above[m, cell]++
        fam[m, cell, $3, ++nf[m, cell, $3]] = r }
      # The 95th percentile of family f in mode m and cell c ("-" without runs).
      function p95(m, c, f,   j, k) {
        k = nf[m, c, f]; if (k == 0) return "-"
        delete a; for (j = 1; j <= k; ++j) a[j] = fam[m, c, f, j]
        isort(a, k); return fmt(q(a, k, 0.95)) }
      END {
        split("tomfwd tomadj tomimi", modes, " ")
        for (i = 1; i <= 3; ++i) for (c = 1; c <= ncell; ++c) {
          m = modes[i]; k = cells[c]; t = n[m, k]; if (t == 0) continue
          delete a; for (j = 1; j <= t; ++j) a[j] = all[m, k, j]
          isort(a, t); med = fmt(q(a, t, 0.5)); top = fmt(q(a, t, 0.95)); big = fmt(a[t])
          lo = ""; hi = ""
          for (f = 1; f <= nfam; ++f) {
            if (nf[m, k, fams[f]] == 0) continue
            v = p95(m, k, fams[f]) + 0
            if (lo == "" || v < lov) { lo = fams[f]; lov = v }
            if (hi == "" || v > hiv) { hi = fams[f]; hiv = v }
          }
          printf "%-7s %-9s %5d  %8s %8s %8s %8s %5d  %s (%s, %d) to %s (%s, %d)\n", m, k, t, med, top, big, fmt(rlo[m, k]), above[m, k] + 0, fmt(lov), lo, nf[m, k, lo], fmt(hiv), hi, nf[m, k, hi]
        }
        print ""
        print "Per family: surveys, then the 95th percentile of the departure of each mode, keyword and pdip"
        line = sprintf("%-16s %4s", "family", "srv")
        for (i = 1; i <= 3; ++i) for (c = 1; c <= ncell; ++c) line = line sprintf(" %9s", substr(modes[i], 4) ":" cells[c])
        print line
        for (f = 1; f <= nfam; ++f) {
          line = sprintf("%-16s %4d", fams[f], nsurvey[fams[f]])
          for (i = 1; i <= 3; ++i) for (c = 1; c <= ncell; ++c) line = line sprintf(" %9s", p95(modes[i], cells[c], fams[f]))
          print line
        }
      }'
    ;;
  cells)
    tables=("$table")
    for word in "$@"; do case $word in bound=*) bound=${word#bound=} ;; *) tables+=("$word") ;; esac; done
    echo "Per family, contrast, mode, keyword and pdip: runs, median, 95th percentile, largest departure from ssfpi"
    echo "either way (the largest output sample over ssfpi's, r, or 1 / r where r is below 1; every run), the lowest"
    echo "and highest r, runs stopped (judged growth above $bound), runs finished beyond 10 times either way"
    cat "${tables[@]}" | awk -v bound="$bound" "$stats"'
      function put(k, v, j) {
        if (!(k in n)) { keys[++nk] = k; n[k] = 0 }
        all[k, ++n[k]] = dep(v); span(k, v)
        if (j == "inf" || j + 0 > bound) stop[k]++; else if (dep(v) > 10) over[k]++ }
      { c = $13 / $12
        cls = c <= 2 ? "c1-2" : c <= 3 ? "c2-3" : c <= 3.5 ? "c3-3.5" : c <= 4 ? "c3.5-4" : "c4+"
        put($3 " " cls " " $14 " " $15 "-" $16, $17, $19)
        put($3 " " cls " every " $15 "-" $16, $17, $19) }
      END {
        for (i = 1; i <= nk; ++i) {
          k = keys[i]; t = n[k]; delete a
          for (j = 1; j <= t; ++j) a[j] = all[k, j]
          isort(a, t)
          split(k, f, " ")
          printf "%-14s %-7s %-7s %-9s %5d  %8s %8s %8s %8s %8s  %4d %4d\n", f[1], f[2], f[3], f[4], t, fmt(q(a, t, 0.5)), fmt(q(a, t, 0.95)), fmt(a[t]), fmt(rlo[k]), fmt(rhi[k]), stop[k] + 0, over[k] + 0
        }
      }' | sort -k1,1 -k2,2 -k3,3 -k4,4
    ;;
  gradients)
    tables=("$table") beyond=1.25
    for word in "$@"; do
      case $word in bound=*) bound=${word#bound=} ;; beyond=*) beyond=${word#beyond=} ;; *) tables+=("$word") ;; esac
    done
    echo "The surveys under a plane wave (families=gradient), per family, dip (degrees), contrast, mode, keyword and"
    echo "pdip: runs, median, 95th percentile, largest departure from ssfpi either way (the largest output sample over"
    echo "ssfpi's, r, or 1 / r where r is below 1), the lowest and highest r, the median and largest relative L2"
    echo "distance from ssfpi's output, runs beyond $beyond times either way, runs stopped (judged growth above $bound)"
    echo "(contrast vhi / vlo: c1 constant, c1-1.2 up to 1.2, c1.2-1.5, c1.5-2, c2+ above 2)"
    cat "${tables[@]}" | awk -v bound="$bound" -v beyond="$beyond" "$stats"'
      function put(k, v, dist, j) {
        if (!(k in n)) { keys[++nk] = k; n[k] = 0 }
        all[k, ++n[k]] = dep(v); span(k, v); far[k, n[k]] = raw(dist)
        if (dep(v) > beyond + 0) over[k]++
        if (j == "inf" || j + 0 > bound) stop[k]++ }
      $21 != "" && $21 != "-" {
        b = $21 + 0 <= 0 ? 0 : int(($21 - 1e-9) / 15); dip = "d" 15 * b "-" 15 * b + 15
        c = $13 / $12
        cls = c < 1.001 ? "c1" : c <= 1.2 ? "c1-1.2" : c <= 1.5 ? "c1.2-1.5" : c <= 2 ? "c1.5-2" : "c2+"
        put($3 " " dip " " cls " " $14 " " $15 "-" $16, $17, $20, $19)
        put($3 " " dip " " cls " every " $15 "-" $16, $17, $20, $19) }
      END {
        for (i = 1; i <= nk; ++i) {
          k = keys[i]; t = n[k]; delete a; delete e
          for (j = 1; j <= t; ++j) { a[j] = all[k, j]; e[j] = far[k, j] }
          isort(a, t); isort(e, t)
          split(k, f, " ")
          printf "%-8s %-6s %-8s %-6s %-9s %4d  %7s %7s %7s %7s %7s  %7s %7s  %4d %4d\n", f[1], f[2], f[3], f[4], f[5], t, fmt(q(a, t, 0.5)), fmt(q(a, t, 0.95)), fmt(a[t]), fmt(rlo[k]), fmt(rhi[k]), fmt(q(e, t, 0.5)), fmt(e[t]), over[k] + 0, stop[k] + 0
        }
      }' | sort -k1,1 -k2,2V -k3,3V -k4,4 -k5,5
    cat "${tables[@]}" | awk -v beyond="$beyond" "$stats"'$21 != "" && $21 != "-" { runs++; if (dep($17) > beyond + 0) n++ }
      END { printf "Runs beyond %s times ssfpi either way: %d of %d\n", beyond, n, runs }' 
    ;;
  remedies)
    [ $# -ge 1 ] || usage
    rem=$1
    shift
    words "$@"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # The stopped runs, with the class of their lateral step.
    # The depth step divided down to half the smallest lateral step, the
    # lateral steps multiplied up to a twentieth of the longest wavelength
    # (by 2 at least).
    awk '$19 == "inf" || $19 + 0 > 5 {
        lmax = $13 / $10; d = $7; if ($5 > 1 && $8 < d) d = $8
        dzs = 2 * $9 / d; if (dzs < 2) dzs = 2
        dxs = lmax / 20 / d; if (dxs < 2) dxs = 2
        print $1, $2, $15, $16, $14, (d < lmax / 20 ? "fine" : "coarse"), dzs, dxs, $3 }' "$table" |
      xargs -r -P "$jobs" -L 1 bash -c 'remedy "$@" "'"$rem"'" "'"$work"'"' _
    ;;
  remedy-summary)
    echo "Per keyword and grid class: stopped runs, and how many each remedy lets finish / finish within 5 times ssfpi"
    echo "either way"
    echo "(dz: a smaller depth step; dx: larger lateral steps; pdip: another pdip; oper: the other keyword at a pdip;"
    echo " in brackets the pdip or keyword that finishes most often; fine: lateral steps below a twentieth of the"
    echo " longest wavelength, deep: a depth step above half the lateral step, advised: neither)"
    awk '{ cls = $6 == "fine" ? "fine" : ($2 == 2 ? "deep" : "advised"); key = $3 " " cls; run = $1 " " $3 " " $4 " " $5
        if (!((key, run) in seen)) { seen[key, run] = 1; runs[key]++; if (!(key in ks)) { ks[key] = 1; order[++nk] = key } }
        split($7, r, ":"); rem = r[1]
        if ($8 == "y") { if (!((key, run, rem) in ok)) { ok[key, run, rem] = 1; fin[key, rem]++ }; alt[key, rem, r[2] "-" r[3]]++ }
        if ($8 == "y" && $9 != "nan" && $9 + 0 <= 5 && $9 + 0 >= 0.2 && !((key, run, rem) in ok5)) { ok5[key, run, rem] = 1; fin5[key, rem]++ } }
      END {
        for (i = 1; i <= nk; ++i) {
          k = order[i]; line = sprintf("%-16s %4d stopped:", k, runs[k])
          split("dz dx pdip oper", names, " ")
          for (j = 1; j <= 4; ++j) {
            best = ""; bc = 0
            for (a in alt) { split(a, p, SUBSEP); if (p[1] == k && p[2] == names[j] && alt[a] > bc) { bc = alt[a]; best = p[3] } }
            line = line sprintf("  %s %d/%d", names[j], fin[k, names[j]] + 0, fin5[k, names[j]] + 0) (best != "" && (names[j] == "pdip" || names[j] == "oper") ? " (" best ")" : "")
          }
          print line
        }
      }' "$table"
    ;;
  *) usage ;;
esac
