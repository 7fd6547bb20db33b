#!/usr/bin/env bash
# Measures the growth watch of "impfd" and "foufd" against "ssfpi" on small
# surveys (not a test: the thresholds beside kGrowthBound come from it).
#
#   bench/growth_measure.sh random TABLE FIRST COUNT [JOBS]
#       random surveys of seeds FIRST .. FIRST+COUNT-1, JOBS at a time
#       (default 3), one line each appended to TABLE
#   bench/growth_measure.sh frequencies TABLE SEED...
#       each frequency of each random survey SEED alone (growth_survey
#       iw=K), one line each named SEED/K appended to TABLE
#   bench/growth_measure.sh named TABLE
#       the named surveys (growth_survey survey=...) and the example's
#   bench/growth_measure.sh stops
#       wavetomo itself (tomfwd) on the growth fixtures fault-impfd and
#       fault-foufd: the stop's message and the run's status
#   bench/growth_measure.sh summary TABLE [KEY [BOUND]]
#       runs per class of the outputs' departure d from ssfpi's either way
#       and the clamped run's dc: healthy (d within 5 times), between (5 to
#       100), and d 100 times or more (non-finite included) split by dc:
#       blow-up (dc within 5 times: the growth alone makes it), partly (dc 5
#       to 100: a departure that the growth multiplies), departure (dc 100
#       times or more: no growth explains it); the largest and smallest KEY per class
#       (default judged, the watch's own value; or a replayed candidate such
#       as block@0.01), and with BOUND the runs each side of it; for all
#       runs, per mode, and for the wide bands (the highest frequency
#       above twice the lowest); with BOUND last, the runs that finish per
#       keyword and first rule of the grid advice they break, how many
#       of them depart 100 times or more, and their largest d; then those on
#       grids that keep the advice per keyword and mode
#
# Each survey runs three times with growth_run (one thread): with its
# keyword, with its keyword and clamp=y (every step that strengthens a
# field scaled back), and with oper=ssfpi. A line holds seed=, kw=
# (finished, stop: a non-finite slice, refused: a set-up refusal), r= (the
# largest ratio of an output's largest magnitude or norm to ssfpi's), rc=
# (the same for the clamped run), d= and dc= (their departures either way:
# the largest of each such ratio q and 1 / q, so that a run a fifth as
# strong departs 5 times), then growth_run's values, then "| words |
# survey". Tables without d= and dc= take max(r, 1 / r) and max(rc, 1 /
# rc) for them. The programs come from the build directory BUILD
# (default build; cmake --build build --target growth_survey growth_run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD:-$top/build}/bench
[ "${bin:0:1}" = / ] || bin=$top/$bin

usage() {
  sed -n '4,30p' "$0" >&2
  exit 2
}

# The line of one survey: dir, its name, the survey's words for
# growth_survey.
one() {
  local dir=$1 name=$2; shift 2
  mkdir -p "$dir"
  local tags=(csou="$dir/csou.H" crec="$dir/crec.H" bvel="$dir/bvel.H" dvel="$dir/dvel.H" dimg="$dir/dimg.H"
              bimgh0="$dir/bimgh0.H" datapath="$dir/")
  "$bin/growth_survey" "$@" "${tags[@]}" > "$dir/words" 2> "$dir/survey.err"
  run_pair "$dir" "$(sed -n 1p "$dir/words")" "$(sed -n 2p "$dir/words")" "$name" "${tags[@]}"
}

# Both runs of a survey and its line: dir, words, description, name, tags.
run_pair() {
  local dir=$1 words=$2 what=$3 name=$4; shift 4
  local out=dvel
  case " $words " in *" mode=tomfwd "*) out=dimg ;; esac
  local k
  for k in kw cl ss; do
    local extra=()
    [ $k = cl ] && extra=(clamp=y)
    [ $k = ss ] && extra=(oper=ssfpi)
    rm -f "$dir/$k.result"
    # shellcheck disable=SC2086
    OMP_NUM_THREADS=1 "$bin/growth_run" result="$dir/$k.result" "$@" $out="$dir/out-$k.H" \
      srIl="$dir/il-$k.H" memchk=n report=n $words "${extra[@]}" > /dev/null 2> "$dir/$k.err" || true
    [ -s "$dir/$k.result" ] || echo "end=none" > "$dir/$k.result"
  done
  awk -v name="$name" -v words="$words" -v what="$what" '
    function value(line, key,   n, i, kv) {
      n = split(line, kv, " ")
      for (i = 1; i <= n; ++i) if (index(kv[i], key "=") == 1) return substr(kv[i], length(key) + 2)
      return ""
    }
    # The largest ratio of the outputs of run a to those of run b (with
    # both, the largest departure either way, max(q, 1 / q)).
    function ratio(a, b, both,   r, o, tag, x, y, i, q) {
      if (value(a, "end") == "stop") return "inf"
      r = 0
      for (o = 1; o <= 2; ++o) {
        tag = o == 1 ? (index(words, "mode=tomfwd") ? "dimg" : "dvel") : "srIl"
        if (value(a, tag) == "" || value(b, tag) == "") continue
        split(value(a, tag), x, ","); split(value(b, tag), y, ",")
        for (i = 1; i <= 2; ++i) {
          if (y[i] + 0 == 0) q = x[i] + 0 == 0 ? 1 : "inf"
          else q = (x[i] + 0) / (y[i] + 0)
          if (both && q != "inf") q = q >= 1 ? q : q > 0 ? 1 / q : "inf"
          if (q == "inf" || (r != "inf" && q > r)) r = q
        }
      }
      return r
    }
    FILENAME ~ /kw.result$/ { kw = $0 }
    FILENAME ~ /cl.result$/ { cl = $0 }
    FILENAME ~ /ss.result$/ { ss = $0 }
    END {
      end = value(kw, "end")
      if (end == "stop" && value(kw, "steps") == 0) end = "refused"
      if (value(ss, "end") != "finished" && end != "refused") end = "nossfpi"
      r = rc = d = dc = 0
      if (end == "finished" || end == "stop") {
        r = ratio(kw, ss)
        rc = ratio(cl, ss)
        d = ratio(kw, ss, 1)
        dc = ratio(cl, ss, 1)
      }
      rest = kw
      sub(/^end=[a-z]* /, "", rest)
      printf "seed=%s kw=%s r=%s rc=%s d=%s dc=%s %s | %s | %s\n", name, end, r, rc, d, dc, rest, words, what
    }' "$dir/kw.result" "$dir/cl.result" "$dir/ss.result"
}

case "${1:-}" in
  random)
    [ $# -ge 4 ] || usage
    table=$2 first=$3 count=$4 jobs=${5:-3}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    export -f one run_pair
    export bin
    seq "$first" $((first + count - 1)) |
      xargs -P "$jobs" -I{} bash -c 'one "$0/{}" {} seed={} >> "$1"; rm -rf "$0/{}"' \
        "$work" "$table"
    ;;
  frequencies)
    [ $# -ge 3 ] || usage
    table=$2
    shift 2
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    for seed in "$@"; do
      "$bin/growth_survey" seed="$seed" csou="$work/csou.H" crec="$work/crec.H" bvel="$work/bvel.H" \
        dvel="$work/dvel.H" dimg="$work/dimg.H" bimgh0="$work/bimgh0.H" datapath="$work/" > "$work/words"
      nw=$(sed -n '2s/.* f=[^+]*+\([0-9]*\)x.*/\1/p' "$work/words")
      for k in $(seq 1 "$nw"); do
        one "$work/$seed-$k" "$seed/$k" seed="$seed" iw="$k" >> "$table"
        rm -rf "$work/$seed-$k"
      done
    done
    ;;
  stops)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    for s in fault-impfd fault-foufd; do
      d=$work/$s
      mkdir -p "$d"
      tags=(csou="$d/csou.H" crec="$d/crec.H" bvel="$d/bvel.H" dvel="$d/dvel.H" dimg="$d/dimg.H" datapath="$d/")
      "$bin/growth_survey" survey=$s "${tags[@]}" bimgh0="$d/bimgh0.H" > "$d/words"
      status=0
      # shellcheck disable=SC2046
      "${BUILD:-$top/build}/source/kro/wavetomo/wavetomo" "${tags[@]}" dimg="$d/out.H" srIl="$d/il.H" memchk=n \
        report=n mode=tomfwd $(sed -n 1p "$d/words") > /dev/null 2> "$d/err" || status=$?
      echo "$s: status $status:$(tail -1 "$d/err")"
    done
    ;;
  named)
    [ $# -ge 2 ] || usage
    table=$2
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    for s in checkerboard lens fine-fault; do
      one "$work/$s" "$s" survey=$s >> "$table"
    done
    # The tests' fixtures: the fault that the growth stops, the velocities
    # at the line bound beside 300 m/s (mode and bullet as the tests run
    # them).
    for s in fault-impfd fault-foufd line-bound-impfd:45 line-bound-impfd:90 line-bound-foufd:45; do
      for every in 2 3; do
        for bullet in n y; do
          for mode in tomfwd tomadj; do
            name=${s%%:*} dip=${s#*:}
            case $s in fault-*) [ $every = 2 ] && [ $bullet = n ] || continue ;; esac
            d=$work/$name-$dip-$every-$bullet-$mode
            mkdir -p "$d"
            "$bin/growth_survey" survey="$name" line_dip="$dip" line_every="$every" csou="$d/csou.H" crec="$d/crec.H" \
              bvel="$d/bvel.H" dvel="$d/dvel.H" dimg="$d/dimg.H" bimgh0="$d/bimgh0.H" datapath="$d/" > "$d/words"
            label=$name
            case $s in line-bound-*) label=$name-$dip-every$every-bullet$bullet ;; esac
            run_pair "$d" "$(sed -n 1p "$d/words") mode=$mode bullet=$bullet" "$(sed -n 2p "$d/words")" \
              "$label-$mode" csou="$d/csou.H" crec="$d/crec.H" bvel="$d/bvel.H" dvel="$d/dvel.H" dimg="$d/dimg.H" \
              bimgh0="$d/bimgh0.H" datapath="$d/" >> "$table"
          done
        done
      done
    done
    # The example's survey (scripts/run-example.sh) with impfd, errflt=n.
    ex=$work/example
    mkdir -p "$ex"
    : > "$ex/spectrum.H@"
    for v in '\x3f\x80\x00\x00\x00\x00\x00\x00' '\x3f\x00\x00\x00\x3f\x00\x00\x00' \
             '\x00\x00\x00\x00\x3f\x80\x00\x00' '\xbf\x00\x00\x00\x3f\x00\x00\x00' \
             '\xbf\x80\x00\x00\x00\x00\x00\x00' '\xbf\x00\x00\x00\xbf\x00\x00\x00' \
             '\x00\x00\x00\x00\xbf\x80\x00\x00' '\x3f\x00\x00\x00\xbf\x00\x00\x00'; do
      printf "$v" >> "$ex/spectrum.H@"
    done
    printf 'n1=8 d1=1 o1=5\nesize=8\nin="%s"\ndata_format="xdr_float"\n' "$ex/spectrum.H@" > "$ex/spectrum.H"
    "${BUILD:-$top/build}/source/utils/src/shotrand" soufnc="$ex/spectrum.H" output="$ex/encoded.H" \
      ngx=16 dgx=20 ogx=10 ngy=8 dgy=20 ogy=10 nsx=2 dsx=120 osx=100 nsy=1 dsy=1 osy=80 iseed=2027 \
      datapath="$ex/" > /dev/null 2>&1
    "${BUILD:-$top/build}/source/kro/wavetomo/example_survey" csou="$ex/encoded.H" bvel="$ex/bvel.H" \
      dimg="$ex/dimg.H" crec="$ex/crec.H" datapath="$ex/" > /dev/null 2>&1
    for pdip in 45 79; do
      run_pair "$ex" "mode=tomadj oper=impfd pdip=$pdip bullet=y errflt=n comsou=y nvrf=4 nws=4 ntpx=3 ntpy=3 \
nxpad_beg=1 nxpad_end=1 nypad_beg=1 nypad_end=1 bIllumBal=y" "the example's survey" example-$pdip \
        csou="$ex/encoded.H" crec="$ex/crec.H" bvel="$ex/bvel.H" dimg="$ex/dimg.H" datapath="$ex/" >> "$table"
    done
    ;;
  summary)
    [ $# -ge 2 ] || usage
    # In the order of the seeds, whatever order the jobs wrote them in (a
    # tie's seed is the first one's).
    sort -s -t= -k2,2n "$2" | awk -v key="${3:-judged}" -v bound="${4:-}" '
      function value(key,   i) {
        for (i = 1; i <= NF && $i != "|"; ++i) if (index($i, key "=") == 1) return substr($i, length(key) + 2)
        return ""
      }
      # The departure either way named key, or of a line without it,
      # max(r, 1 / r) of the ratio named by one.
      function departure(key, one,   v) {
        v = value(key)
        if (v != "") return v
        v = value(one)
        return v == "inf" || v + 0 >= 1 ? v : v + 0 > 0 ? 1 / v : "inf"
      }
      # One run into group g.
      function count(g, c, v) {
        n[g, c]++
        if (v == "") return
        v = v + 0
        if (!((g, c) in hi) || v > hi[g, c]) { hi[g, c] = v; hiseed[g, c] = value("seed") }
        if (!((g, c) in lo) || v < lo[g, c]) { lo[g, c] = v; loseed[g, c] = value("seed") }
        if (bound != "") { if (v > bound + 0) stop[g, c]++; else go[g, c]++ }
      }
      # The first rule of the grid advice (docs/fd-extrapolators.md) that a run breaks:
      # "fine", lateral steps (dx, and dy in 3-D) finer than a twentieth of
      # the longest wavelength (the fastest velocity over the lowest
      # frequency); "coarse", a lateral step above half the shortest
      # wavelength (the slowest velocity over the highest frequency);
      # "deep", a depth step above half the smallest lateral step; else
      # "kept".
      function rule(   d, ax, f, i, n, w, v, u, lateral, widest) {
        d = substr($0, index($0, "|") + 1); d = substr(d, index(d, "|") + 1)
        u = d ~ / km$/ ? 1000 : 1
        match(d, /d=[^ ]+/); split(substr(d, RSTART + 2, RLENGTH - 2), ax, ",")
        match(d, /f=[^ ]+/); split(substr(d, RSTART + 2, RLENGTH - 2), f, /[+x]/)
        n = split(d, w, " ")
        for (i = 1; i <= n; ++i) if (w[i] ~ /^[0-9.]+-[0-9.]+$/) split(w[i], v, "-")
        lateral = widest = ax[1] * u
        if (d !~ /^ *[0-9]+x1x/) {
          if (ax[2] * u < lateral) lateral = ax[2] * u
          if (ax[2] * u > widest) widest = ax[2] * u
        }
        if (lateral < v[2] / f[1] / 20) return "fine"
        if (widest > v[1] / (f[1] + (f[2] - 1) * f[3]) / 2) return "coarse"
        return ax[3] * u > lateral / 2 ? "deep" : "kept"
      }
      # A run that finishes, by keyword and rule: how many, how many 100
      # times or more, the largest ratio.
      function finish(r,   k) {
        k = (match($0, / oper=impfd /) ? "impfd" : "foufd") " " rule()
        fin[k]++
        if (r == "inf" || r + 0 >= 100) { fin100[k]++; if (match($0, / mode=tomimi /)) fin100imi++ }
        if (!(k in finr) || r == "inf" || finr[k] != "inf" && r + 0 > finr[k] + 0) { finr[k] = r; finseed[k] = value("seed") }
        # The runs that keep the advice, per mode too.
        if (k !~ / kept$/ || !match($0, / mode=[a-z]+ /)) return
        k = k " " substr($0, RSTART + 6, RLENGTH - 7)
        fin[k]++
        if (r == "inf" || r + 0 >= 100) fin100[k]++
        if (!(k in finr) || r == "inf" || finr[k] != "inf" && r + 0 > finr[k] + 0) { finr[k] = r; finseed[k] = value("seed") }
      }
      {
        kw = value("kw"); r = departure("d", "r"); rc = departure("dc", "rc"); v = value(key)
        if (kw == "refused" || kw == "nossfpi" || kw == "none") { other[kw]++; next }
        big = r == "inf" || r + 0 >= 100
        c = !big ? (r + 0 <= 5 ? "healthy" : "between") : \
            rc == "inf" || rc + 0 >= 100 ? "departure" : rc + 0 <= 5 ? "blow-up" : "partly"
        count("all runs", c, v)
        if (bound != "" && v != "" && v + 0 <= bound + 0) finish(r)
        if (match($0, / mode=[a-z]+ /)) count(substr($0, RSTART + 1, RLENGTH - 2), c, v)
        # A wide band: the highest frequency over twice the lowest.
        if (match($0, / f=[^ ]+ Hz /)) {
          split(substr($0, RSTART + 3, RLENGTH - 6), f, /[+x]/)
          if (f[1] + (f[2] - 1) * f[3] > 2 * f[1]) count("wide band", c, v)
        }
      }
      END {
        split("all runs|mode=tomfwd|mode=tomadj|mode=tomimi|wide band", gs, "|")
        split("healthy between blow-up partly departure", cs, " ")
        for (k = 1; k <= 5; ++k) {
          g = gs[k]
          printf "%s%s\n", (k > 1 ? "\n" : ""), g
          printf "%-8s %6s %12s %-12s %12s %-12s", "class", "runs", "largest", "(seed)", "smallest", "(seed)"
          if (bound != "") printf " %8s %8s", "stop", "finish"
          printf "\n"
          for (i = 1; i <= 5; ++i) {
            c = cs[i]
            printf "%-8s %6d %12.4g %-12s %12.4g %-12s", c, n[g, c], hi[g, c], hiseed[g, c], lo[g, c], loseed[g, c]
            if (bound != "") printf " %8d %8d", stop[g, c], go[g, c]
            printf "\n"
          }
        }
        for (c in other) printf "%s: %d runs\n", c, other[c]
        if (bound == "") exit
        printf "\nruns that finish, by the first rule of the grid advice they break (fine: a lateral step below a twentieth of the longest wavelength; coarse: a lateral step above half the shortest; deep: a depth step above half the smallest lateral step; kept: none of these), how many depart 100 times or more either way, the largest departure\n"
        printf "%-14s %6s %8s %12s %-12s\n", "keyword rule", "runs", "100x+", "largest", "(seed)"
        split("impfd foufd", ks, " "); split("fine coarse deep kept", rs, " ")
        for (i = 1; i <= 2; ++i)
          for (j = 1; j <= 4; ++j) {
            k = ks[i] " " rs[j]
            printf "%-14s %6d %8d %12.4g %-12s\n", k, fin[k], fin100[k], finr[k], finseed[k]
            all100 += fin100[k]
          }
        printf "%d runs finish 100 times or more, %d of them tomimi\n", all100, fin100imi
        printf "\nruns that finish on grids that keep the advice, per mode\n"
        printf "%-20s %6s %8s %12s %-12s\n", "keyword mode", "runs", "100x+", "largest", "(seed)"
        split("tomfwd tomadj tomimi", ms, " ")
        for (i = 1; i <= 2; ++i)
          for (j = 1; j <= 3; ++j) {
            k = ks[i] " kept " ms[j]
            printf "%-20s %6d %8d %12.4g %-12s\n", ks[i] " " ms[j], fin[k], fin100[k], finr[k], finseed[k]
          }
      }'
    ;;
  *) usage ;;
esac
