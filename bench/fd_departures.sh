#!/usr/bin/env bash
# Prints the departures of "impfd" and "foufd" from "ssfpi" beside a sharp
# jump of the velocity, as the tables of docs/fd-extrapolators.md: the largest output sample
# of each keyword against that of ssfpi on the same inputs (r), the worst of
# every pdip (impfd 15 45 65 79 80 87 89 90, foufd 45 65 75; with pdip=,
# only those of the list that the keyword knows), bullet=y and n, and every
# mode of modes= (tomfwd tomadj tomimi), per lateral step dx (rows) and
# depth step dz (columns). A run departs either way: the worst is the run
# of the largest r or 1 / r (a run a fifth as strong as ssfpi departs as one
# five times as strong), and a cell shows that run's r.
#
#   bench/fd_departures.sh [jobs=J] [dx="2.5 5 10 25 50"] [dz="5 10 50"]
#                          [pdip="..."] [modes="tomfwd tomadj tomimi"]
#                          [f=8] [vlo=2000] [vhi=4000]
#                          [nx=48] [ny=1] [nz=40] [dy=dx] [nsx=1]
#                          [angle=0] [spread=0]
#
# The survey (growth_survey survey=departure-fault): nx samples across, ny
# lines (1: 2-D) and nz depth steps; vlo m/s on one side of a vertical plane
# between samples nx / 2 and nx / 2 + 1 of the middle line (ny / 2 + 1),
# vhi on the other, the plane's strike turned by angle degrees from the y
# axis towards x (with spread, a linear ramp over that many metres about
# it); one frequency f Hz (radian=n); nsx shots on the middle line (one:
# at sample nx / 2 + 1), point sources of fixed random values (seed 1),
# receivers on every sample; tomimi's zero-offset background image, dimg
# and dvel random; nhx=1, nvrf=2, ntpx=2, errflt=y, every other setting at
# its default. The runs use growth_run (one thread), which never stops on
# growth: the first table is measured without the stop, the second only
# over the runs that the stop lets finish; a cell is the worst of its
# modes. Below each table, the largest departures per mode over every cell
# and over the cells that keep the grid advice (docs/fd-extrapolators.md;
# lateral steps from a twentieth of the longest wavelength, vhi over f, to
# half the shortest, vlo over f; the depth step at most half the smallest
# lateral step), each with the lowest r. At a constant velocity (vlo =
# vhi), where ssfpi is the exact phase shift, a table of the largest
# relative L2 distance of each keyword's output from ssfpi's, ||out -
# ssfpi|| / ||ssfpi||, follows. With tomimi and tomadj both among the modes,
# a last table: per cell, the largest output sample of tomimi with ssfpi
# against that of tomadj, then impfd's worst r in tomimi and in tomadj
# (without the stop). Inputs are fixed and growth_run estimates FFTW's
# plans: two runs print the same tables (another kind of processor may
# change the last bits). JOBS runs at a time (default 3); the whole 2-D
# table takes about a minute with 2.
# The programs come from the build directory BUILD (default build; cmake
# --build build --target growth_survey growth_run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD:-$top/build}/bench
[ "${bin:0:1}" = / ] || bin=$top/$bin

jobs=3 dxs="2.5 5 10 25 50" dzs="5 10 50" pdips="15 45 65 75 79 80 87 89 90" modes="tomfwd tomadj tomimi" survey=()
f=8 vlo=2000 vhi=4000 ny=1 dy=
for word in "$@"; do
  case $word in
    jobs=*) jobs=${word#jobs=} ;;
    dx=*) dxs=${word#dx=} ;;
    dz=*) dzs=${word#dz=} ;;
    pdip=*) pdips=${word#pdip=} ;;
    f=* | vlo=* | vhi=* | ny=* | dy=*) survey+=("$word") && eval "${word%%=*}=\${word#*=}" ;;
    nx=* | nz=* | nsx=* | angle=* | spread=*) survey+=("$word") ;;
    modes=*) modes=${word#modes=} ;;
    *) sed -n '2,45p' "$0" >&2; exit 2 ;;
  esac
done

for mode in $modes; do
  case $mode in tomfwd | tomadj | tomimi) ;; *) sed -n '2,45p' "$0" >&2; exit 2 ;; esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The surveys, one per cell, and the list of runs: cell directory, output
# tag, keyword's words.
for dx in $dxs; do
  for dz in $dzs; do
    d=$work/$dx-$dz
    mkdir -p "$d"
    "$bin/growth_survey" survey=departure-fault dx="$dx" dz="$dz" "${survey[@]}" \
      csou="$d/csou.H" crec="$d/crec.H" bvel="$d/bvel.H" dvel="$d/dvel.H" dimg="$d/dimg.H" bimgh0="$d/bimgh0.H" \
      datapath="$d/" > "$d/words" 2> "$d/survey.err"
    for mode in $modes; do
      out=dvel
      [ "$mode" = tomfwd ] && out=dimg
      echo "$d $out ssfpi mode=$mode oper=ssfpi"
      for bullet in y n; do
        for pdip in $pdips; do
          case " 15 45 65 79 80 87 89 90 " in *" $pdip "*)
            echo "$d $out impfd mode=$mode oper=impfd pdip=$pdip bullet=$bullet" ;;
          esac
          case " 45 65 75 " in *" $pdip "*)
            echo "$d $out foufd mode=$mode oper=foufd pdip=$pdip bullet=$bullet" ;;
          esac
        done
      done
    done
  done
done > "$work/runs"

# One run: its largest output sample, judged growth and relative distance
# from ssfpi's output (the keywords but ssfpi, whose output stays for them),
# appended to the cell's file of its keyword and mode.
run() {
  local d=$1 out=$2 kw=$3 mode=$4; shift 3
  local name reference=()
  name=$(echo "$*" | tr ' =' '_-')
  [ "$kw" = ssfpi ] || reference=(reference="$d/ssfpi-${mode#mode=}.H")
  [ "$kw" = ssfpi ] && name=ssfpi-${mode#mode=}
  # shellcheck disable=SC2046
  OMP_NUM_THREADS=1 "$bin/growth_run" result="$d/$name.result" csou="$d/csou.H" crec="$d/crec.H" \
    bvel="$d/bvel.H" dimg="$d/dimg.H" dvel="$d/dvel.H" bimgh0="$d/bimgh0.H" $out="$d/$name.H" srIl="$d/$name-il.H" \
    datapath="$d/" memchk=n report=n $(sed -n 1p "$d/words") "${reference[@]}" "$@" > /dev/null 2> "$d/$name.err" || true
  [ -s "$d/$name.result" ] || echo "end=none" > "$d/$name.result"
  local largest judged dist
  largest=$(tr ' ' '\n' < "$d/$name.result" | sed -n "s/^$out=\([^,]*\),.*/\1/p" | tail -1)
  judged=$(tr ' ' '\n' < "$d/$name.result" | sed -n "s/^judged=//p" | tail -1)
  dist=$(tr ' ' '\n' < "$d/$name.result" | sed -n "s/^dist=//p" | tail -1)
  echo "${largest:-none} ${judged:-inf} ${dist:-nan}" >> "$d/$kw-${mode#mode=}"
  rm -f "$d/$name-il.H" "$d/$name-il.H@"
  [ "$kw" = ssfpi ] || rm -f "$d/$name.H" "$d/$name.H@"
}
export -f run
export bin
# ssfpi first: the other runs measure their distance from its outputs.
grep ' ssfpi ' "$work/runs" | xargs -P "$jobs" -L 1 bash -c 'run "$@"' _
grep -v ' ssfpi ' "$work/runs" | xargs -P "$jobs" -L 1 bash -c 'run "$@"' _

# The table: per cell, the r of the run that departs most either way over
# the runs of each keyword and the modes ("inf": an output not finite, or a
# run that ended without its output); with a bound, over the runs whose
# judged growth stays within it ("-": every run stops); below it, the
# largest departure and the lowest r per mode over every cell and over the
# cells of the grid advice. With "sizes", the table of tomimi against tomadj
# instead; with "dist", the largest relative L2 distance from ssfpi's
# output per cell.
table() {
local bound=$1
for dx in $dxs; do
  for dz in $dzs; do
    for file in "$work/$dx-$dz"/{impfd,foufd,ssfpi}-*; do
      [ -e "$file" ] || continue
      sed "s|^|$dx $dz ${file##*/} |" "$file"
    done
  done
done | awk -v dxs="$dxs" -v dzs="$dzs" -v modes="$modes" -v bound="$bound" -v f="$f" -v vlo="$vlo" -v vhi="$vhi" \
  -v ny="$ny" -v dy="$dy" '
  function bad(v) { return v == "nan" || v == "none" || v ~ /inf/ }
  function two(v,   s) {
    if (v == "inf" || v == "-") return v
    if (v < 10) return sprintf("%.2g", v)
    if (v < 1e5) return sprintf("%d", sprintf("%.2g", v) + 0)
    s = sprintf("%.1e", v); sub(/\.0e/, "e", s); sub(/e\+0*/, "e", s)
    return s
  }
  # How far a ratio r departs either way, the larger of r and 1 / r ("inf"
  # and 0 above all).
  function dep(v) { return v == "inf" || v + 0 <= 0 ? 1e300 : v + 0 >= 1 ? v + 0 : 1 / v }
  # The departure of r as the tables print it ("-": none, "inf").
  function dtwo(v) { return v == "-" ? "-" : v == "inf" || v + 0 <= 0 ? "inf" : two(dep(v)) }
  # Of two ratios the one that departs more either way ("-": none yet).
  function larger(a, b) {
    if (a == "-") return b
    if (b == "-") return a
    return dep(b) > dep(a) ? b : a
  }
  # The lower of two ratios ("-": none yet; "inf" counts as none).
  function lower(a, b) {
    if (a == "-" || a == "inf") return b
    if (b == "-" || b == "inf") return a
    return b + 0 < a + 0 ? b : a
  }
  # The ratio to ssfpi of the run of keyword kw in cell i, j and mode m that
  # departs most either way (with low, the lowest ratio instead).
  function worst(kw, i, j, m, low,   key, n, v, r, w) {
    key = dx[i] " " dz[j] " " m
    n = split(runs[key " " kw], v, " ")
    w = "-"
    for (r = 1; r <= n; ++r) {
      if (bad(v[r]) || bad(ss[key]) || ss[key] + 0 == 0) w = low ? lower(w, "inf") : "inf"
      else w = low ? lower(w, v[r] / ss[key]) : larger(w, v[r] / ss[key])
      if (!low && w == "inf") break
    }
    return w
  }
  # The largest relative distance from ssfpi of the runs of keyword kw in
  # cell i, j over the modes ("-": none).
  function far(kw, i, j,   m, n, v, r, w) {
    w = "-"
    for (m = 1; m <= nm; ++m) {
      n = split(dists[dx[i] " " dz[j] " " mode[m] " " kw], v, " ")
      for (r = 1; r <= n; ++r)
        if (bad(v[r])) w = "inf"
        else if (w == "-" || w != "inf" && v[r] + 0 > w + 0) w = v[r]
    }
    return w == "-" || w == "inf" ? w : sprintf("%.2g", w)
  }
  {
    split($3, km, "-")
    key = $1 " " $2 " " km[2]
    if (km[1] == "ssfpi") { ss[key] = $4; next }
    # With a bound, only the runs that the stop lets finish.
    if (bound == "sizes" || bound == "dist" || bound == "" || $5 + 0 <= bound + 0 && $5 !~ /inf|nan/) {
      runs[key " " km[1]] = runs[key " " km[1]] " " $4
      dists[key " " km[1]] = dists[key " " km[1]] " " $6
    }
  }
  END {
    nx = split(dxs, dx, " "); nz = split(dzs, dz, " "); nm = split(modes, mode, " ")
    printf "| dx \\ dz |"
    for (j = 1; j <= nz; ++j) printf " %s m |", dz[j]
    printf "\n|---|"
    for (j = 1; j <= nz; ++j) printf "---|"
    printf "\n"
    for (i = 1; i <= nx; ++i) {
      printf "| %s m |", dx[i]
      for (j = 1; j <= nz; ++j) {
        if (bound == "sizes") {
          # tomimi against tomadj: the size of its output with ssfpi, and
          # impfd in each.
          a = ss[dx[i] " " dz[j] " tomimi"]; b = ss[dx[i] " " dz[j] " tomadj"]
          printf " %s: %s / %s |", bad(a) || bad(b) || b + 0 == 0 ? "inf" : sprintf("%.2g", a / b), \
            two(worst("impfd", i, j, "tomimi")), two(worst("impfd", i, j, "tomadj"))
          continue
        }
        if (bound == "dist") {
          printf " %s / %s |", far("impfd", i, j), far("foufd", i, j)
          continue
        }
        # The cells of the grid advice: lateral steps from a twentieth of
        # the longest wavelength to half the shortest, the depth step at
        # most half the smallest lateral step.
        lateral = widest = dx[i] + 0
        if (ny > 1) {
          y = dy == "" ? dx[i] + 0 : dy + 0
          if (y < lateral) lateral = y
          if (y > widest) widest = y
        }
        fast = vhi + 0 > vlo + 0 ? vhi : vlo; slow = vhi + 0 > vlo + 0 ? vlo : vhi
        advised = lateral >= fast / f / 20 && widest <= slow / f / 2 && dz[j] * 2 <= lateral
        if (advised) cells++
        for (k = 1; k <= 2; ++k) {
          kw = k == 1 ? "impfd" : "foufd"
          w = "-"
          for (m = 1; m <= nm; ++m) {
            wm = worst(kw, i, j, mode[m])
            lm = worst(kw, i, j, mode[m], 1)
            w = larger(w, wm)
            before = ((kw, mode[m]) in every) ? every[kw, mode[m]] : "-"
            every[kw, mode[m]] = larger(before, wm)
            before = ((kw, mode[m]) in everylow) ? everylow[kw, mode[m]] : "-"
            everylow[kw, mode[m]] = lower(before, lm)
            if (advised) {
              before = ((kw, mode[m]) in most) ? most[kw, mode[m]] : "-"
              most[kw, mode[m]] = larger(before, wm)
              before = ((kw, mode[m]) in mostlow) ? mostlow[kw, mode[m]] : "-"
              mostlow[kw, mode[m]] = lower(before, lm)
            }
          }
          printf "%s%s", k == 1 ? " " : " / ", two(w)
        }
        printf " |"
      }
      printf "\n"
    }
    printf "\n"
    if (bound == "sizes" || bound == "dist") exit
    if (nm > 1) {
      printf "Every cell, impfd / foufd departing at most (lowest r):"
      for (m = 1; m <= nm; ++m)
        printf " %s %s / %s (%s / %s)%s", mode[m], dtwo(every["impfd", mode[m]]), dtwo(every["foufd", mode[m]]),
          two(everylow["impfd", mode[m]]), two(everylow["foufd", mode[m]]), m < nm ? "," : ".\n"
    }
    if (!cells) { printf "No cell keeps the grid advice.\n"; exit }
    printf "On the grids of the advice (%d cells), impfd / foufd departing at most (lowest r):", cells
    all["impfd"] = all["foufd"] = low["impfd"] = low["foufd"] = "-"
    for (m = 1; m <= nm; ++m) {
      all["impfd"] = larger(all["impfd"], most["impfd", mode[m]])
      all["foufd"] = larger(all["foufd"], most["foufd", mode[m]])
      low["impfd"] = lower(low["impfd"], mostlow["impfd", mode[m]])
      low["foufd"] = lower(low["foufd"], mostlow["foufd", mode[m]])
      printf " %s %s / %s (%s / %s)%s", mode[m], dtwo(most["impfd", mode[m]]), dtwo(most["foufd", mode[m]]),
        two(mostlow["impfd", mode[m]]), two(mostlow["foufd", mode[m]]), m < nm ? "," : ""
    }
    printf "%s.\n", (nm > 1 ? sprintf("; every mode %s / %s (%s / %s)", dtwo(all["impfd"]), dtwo(all["foufd"]), two(low["impfd"]), two(low["foufd"])) : "")
  }'
}
table ""
echo
echo "The runs that the growth stop lets finish (judged growth at most 5):"
echo
table 5
if awk -v a="$vlo" -v b="$vhi" 'BEGIN { exit !(a + 0 == b + 0) }'; then
  echo
  echo "At a constant velocity ssfpi is exact: the largest relative L2 distance of impfd's / foufd's output from"
  echo "ssfpi's, ||out - ssfpi|| / ||ssfpi||, over the runs of a cell (without the stop):"
  echo
  table dist
fi
case " $modes " in *" tomimi "*)
  case " $modes " in *" tomadj "*)
    echo
    echo "tomimi against tomadj: the largest output sample of tomimi with ssfpi against that of tomadj, then"
    echo "the r of impfd's run that departs most from ssfpi either way in tomimi / in tomadj (without the stop):"
    echo
    table sizes ;;
  esac ;;
esac
