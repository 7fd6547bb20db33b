#!/usr/bin/env bash
# Checks that the programs and libraries of an x86-64 build run on any x86-64
# processor: code for a wider instruction set stands only in the versions
# that a function's resolver picks on a processor that has it.
#   - a function version named .avx512f may hold anything;
#   - one named .avx2 holds no AVX-512 instruction (EVEX encoding, zmm or
#     xmm16-31/ymm16-31 registers, mask registers);
#   - every other function holds neither AVX-512 nor any VEX-encoded
#     instruction (AVX, AVX2);
#   - every function with such versions has its resolver (an ifunc symbol).
# Usage: scripts/check-isa.sh BUILD-DIRECTORY | FILE...
# Prints each offence (at most 20) and exits 1 when there is any.
set -euo pipefail
if [ $# -eq 1 ] && [ -d "$1" ]; then
  mapfile -t files < <(find "$1/lib" "$1/source" -path '*CMakeFiles*' -prune -o -type f \( -name '*.a' \
                        -o -name '*.so' -o -name wavetomo -o -name stepdir -o -name shotrand \) -print | sort)
else
  files=("$@")
fi
status=0
scanned=0
for f in "${files[@]}"; do
  head -c 4 "$f" 2>/dev/null | grep -q 'ELF' || [[ "$f" == *.a ]] || continue
  objdump -f "$f" 2>/dev/null | grep -q 'x86-64' || continue
  scanned=$((scanned + 1))
  # Names of the ifunc symbols (resolved functions), one per line.
  ifuncs=$(nm "$f" 2>/dev/null | awk '$2 == "i" { print $3 }' | sort -u)
  offences=$(objdump -d -w --insn-width=15 "$f" 2>/dev/null | awk -v file="$f" -v ifuncs="$ifuncs" '
    BEGIN {
      n = split(ifuncs, a, "\n")
      for (i = 1; i <= n; i++) { s = a[i]; sub(/\.ifunc$/, "", s); resolved[s] = 1 }
      legacy["66"] = legacy["67"] = legacy["f2"] = legacy["f3"] = 1
      legacy["2e"] = legacy["3e"] = legacy["26"] = legacy["36"] = legacy["64"] = legacy["65"] = 1
    }
    function report(kind, insn) {
      if (!((fn, kind) in seen)) { seen[fn, kind] = 1; print file ": " fn ": " kind ", first: " insn }
    }
    /^[0-9a-f]+ <.*>:$/ {
      fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn)
      level = fn ~ /\.avx512f/ ? 2 : (fn ~ /\.avx2/ ? 1 : 0)
      if (level > 0) { base = fn; sub(/\.avx(512f|2).*$/, "", base); versioned[base] = 1 }
      next
    }
    /^ +[0-9a-f]+:\t/ {
      if (level == 2) next
      nf = split($0, part, "\t")
      if (nf < 3) next
      m = split(part[2], byte, " ")
      k = 1
      while (k <= m && (byte[k] in legacy)) k++
      op = byte[k]
      insn = part[3]
      evex = op == "62" || insn ~ /%zmm|%[xy]mm(1[6-9]|2[0-9]|3[01])\>|%k[0-7]\>/
      vex = op == "c4" || op == "c5"
      if (evex) report("AVX-512 instructions", insn)
      else if (vex && level == 0) report("AVX instructions outside an .avx2 or .avx512f version", insn)
    }
    END {
      for (b in versioned) if (!(b in resolved)) print file ": " b ": versions without a resolver"
    }')
  if [ -n "$offences" ]; then
    if command -v c++filt >/dev/null; then offences=$(c++filt <<<"$offences"); fi
    echo "$offences" | head -n 20
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  echo "check-isa: $scanned programs and libraries run on any x86-64 processor"
else
  echo "check-isa: the build holds code that needs a processor it may not run on"
fi
exit "$status"
