#!/usr/bin/env bash
# Checks that the programs and libraries of an x86-64 build run on any x86-64
# processor (the baseline: SSE2): code for a wider instruction set stands
# only in the versions that a function's resolver picks on a processor that
# has it.
#   - a function version named .avx512f may hold anything;
#   - one named .avx2 holds no AVX-512 instruction (EVEX encoding, zmm or
#     xmm16-31/ymm16-31 registers, mask registers);
#   - every other function holds nothing beyond the baseline: no AVX-512,
#     no VEX-encoded instruction (AVX, AVX2, FMA, F16C, BMI), and none of
#     SSE3, SSSE3, SSE4.1, SSE4.2, SSE4a, POPCNT, LZCNT, AES, PCLMUL, SHA,
#     MOVBE, ADX, RDRAND, RDSEED or CMPXCHG16B (known by their mnemonics);
#   - every function with such versions has its resolver (an ifunc symbol).
# TZCNT passes: its encoding is the "rep bsf" that compilers write for the
# baseline, which older processors run as BSF.
# Usage: scripts/check-isa.sh BUILD-DIRECTORY | FILE...
# Prints each offence (at most 20 per file) and exits 1 when there is any;
# exits 2 when it could not check: a tool missing, a directory or file
# missing, or no x86-64 program or library scanned.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/common.sh"
need objdump nm awk find
[ $# -gt 0 ] || die "usage: scripts/check-isa.sh BUILD-DIRECTORY | FILE..."
if [ $# -eq 1 ] && [ -d "$1" ]; then
  tops=()
  for d in "$1/lib" "$1/source"; do [ -d "$d" ] && tops+=("$d"); done
  [ ${#tops[@]} -gt 0 ] || die "$1 holds no build (no lib or source directory)"
  mapfile -t files < <(find "${tops[@]}" -path '*CMakeFiles*' -prune -o -type f \( -name '*.a' \
                        -o -name '*.so' -o -name wavetomo -o -name stepdir -o -name shotrand \) -print | sort)
else
  for f; do [ -f "$f" ] || die "no such file or directory: $f"; done
  files=("$@")
fi
status=0
scanned=0
for f in "${files[@]}"; do
  head -c 4 "$f" 2>/dev/null | grep -q 'ELF' || [[ "$f" == *.a ]] || continue
  # Read whole (grep -q could end objdump early, and pipefail skip the file).
  header=$(objdump -f "$f" 2>/dev/null) || die "objdump cannot read $f"
  grep -q 'x86-64' <<<"$header" || continue
  scanned=$((scanned + 1))
  # Names of the ifunc symbols (resolved functions), one per line.
  symbols=$(nm "$f" 2>/dev/null) || die "nm cannot read $f"
  ifuncs=$(awk '$2 == "i" { print $3 }' <<<"$symbols" | sort -u)
  offences=$(objdump -d -w --insn-width=15 "$f" 2>/dev/null | awk -v file="$f" -v ifuncs="$ifuncs" '
    function set(kind, names,   n, w, i) {
      n = split(names, w, " ")
      for (i = 1; i <= n; i++) beyond[w[i]] = kind
    }
    # Integer instructions, also with a size suffix (crc32b, popcntq, ...).
    function sized(kind, names,   n, w, i) {
      n = split(names, w, " ")
      for (i = 1; i <= n; i++) beyond[w[i]] = beyond[w[i] "b"] = beyond[w[i] "w"] = beyond[w[i] "l"] = \
        beyond[w[i] "q"] = kind
    }
    BEGIN {
      n = split(ifuncs, a, "\n")
      for (i = 1; i <= n; i++) { s = a[i]; sub(/\.ifunc$/, "", s); resolved[s] = 1 }
      legacy["66"] = legacy["67"] = legacy["f2"] = legacy["f3"] = 1
      legacy["2e"] = legacy["3e"] = legacy["26"] = legacy["36"] = legacy["64"] = legacy["65"] = 1
      # Prefixes objdump writes as words before the mnemonic.
      split("rep repz repe repnz repne lock data16 data32 addr32 addr16 notrack bnd xacquire xrelease " \
            "cs ds es ss fs gs", p, " ")
      for (i in p) prefix[p[i]] = 1
      set("SSE3", "addsubps addsubpd haddps haddpd hsubps hsubpd lddqu movddup movshdup movsldup " \
                  "fisttp fisttps fisttpl fisttpll monitor mwait")
      set("SSSE3", "pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw " \
                   "pmulhrsw pshufb psignb psignw psignd")
      set("SSE4.1", "blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw " \
                    "packusdw pblendvb pblendw pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd " \
                    "pinsrq pmaxsb pmaxsd pmaxud pmaxuw pminsb pminsd pminud pminuw pmovsxbw pmovsxbd " \
                    "pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq " \
                    "pmovzxdq pmuldq pmulld ptest roundpd roundps roundsd roundss")
      set("SSE4.2", "pcmpestri pcmpestrm pcmpistri pcmpistrm pcmpgtq")
      sized("SSE4.2", "crc32")
      set("SSE4a", "extrq insertq movntss movntsd")
      sized("POPCNT", "popcnt")
      sized("LZCNT", "lzcnt")
      sized("BMI", "andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx")
      set("F16C", "vcvtph2ps vcvtps2ph")
      set("AES", "aesenc aesenclast aesdec aesdeclast aesimc aeskeygenassist")
      set("SHA", "sha1rnds4 sha1nexte sha1msg1 sha1msg2 sha256rnds2 sha256msg1 sha256msg2")
      sized("MOVBE", "movbe")
      sized("ADX", "adcx adox")
      sized("RDRAND", "rdrand")
      sized("RDSEED", "rdseed")
      set("CMPXCHG16B", "cmpxchg16b")
    }
    function report(kind, insn) {
      if (!((fn, kind) in seen)) { seen[fn, kind] = 1; print file ": " fn ": " kind ", first: " insn }
    }
    function outside(kind, insn) { report(kind " instructions outside an .avx2 or .avx512f version", insn) }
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
      evex = op == "62" || insn ~ /%zmm|%[xy]mm(1[6-9]|2[0-9]|3[01])([^0-9]|$)|%k[0-7]([^0-9]|$)/
      vex = op == "c4" || op == "c5"
      if (evex) { report("AVX-512 instructions", insn); next }
      if (level > 0) next
      nw = split(insn, word, " ")
      w = 1
      while (w < nw && (word[w] in prefix || word[w] ~ /^rex/)) w++
      mnemonic = word[w]
      if (mnemonic in beyond) outside(beyond[mnemonic], insn)
      else if (mnemonic ~ /^vf(n)?m(add|sub)/) outside("FMA", insn)
      else if (vex) outside("AVX", insn)
    }
    END {
      for (b in versioned) if (!(b in resolved)) print file ": " b ": versions without a resolver"
    }') || die "objdump cannot disassemble $f"
  if [ -n "$offences" ]; then
    if command -v c++filt >/dev/null; then offences=$(c++filt <<<"$offences"); fi
    head -n 20 <<<"$offences"
    status=1
  fi
done
[ "$scanned" -gt 0 ] || die "nothing scanned: no x86-64 program or library in $*"
if [ "$status" -eq 0 ]; then
  echo "check-isa: $scanned programs and libraries run on any x86-64 processor"
else
  echo "check-isa: the build holds code that needs a processor it may not run on"
fi
exit "$status"
