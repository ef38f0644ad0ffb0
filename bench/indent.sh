#!/usr/bin/env bash
# What --indent costs: voke rewriting a 256 MiB generated program in place
# with and without --indent=3, in alternating runs, medians and their ratio,
# then the peak memory of each.
#
#   bench/indent.sh
#   RUNS=11 KIND=program SCRATCH=/some/dir bench/indent.sh
#
# KIND=blocks (the default) is program text whose blocks are closed by their
# own words, as in real code; KIND=program closes them at random, so its
# levels pile up and the indented file grows to several times the input.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
runs=${RUNS:-7}
size=${SIZE:-256M}
kind=${KIND:-blocks}
build="$source_dir/build/release"
echo "== building the release binaries (preset release)"
(cd "$source_dir" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
voke="$build/voke"

scratch=${SCRATCH:-$(mktemp -d)}
mkdir -p "$scratch"
cleanup() { rm -f "$scratch"/MASTER.TXT "$scratch"/BIG.* "$scratch"/ZZZZZZZZ.ZZZ; }
trap cleanup EXIT
cd "$scratch"
echo "== generating $size of $kind text in $scratch"
"$build/bench/gen" --kind "$kind" "$size" MASTER.TXT
cat MASTER.TXT >/dev/null

now() { date +%s%N; }

# Times one in-place run, with the options given, from a fresh link to the
# master copy (voke never writes its input).
time_one() {
  rm -f BIG.PRG BIG.BAK
  ln MASTER.TXT BIG.PRG
  sync
  local start end
  start=$(now)
  "$voke" "$@" BIG.PRG >/dev/null 2>&1
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== $runs alternating runs of each (seconds)"
: >times.plain
: >times.indent
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    a=$(time_one --commands=L); b=$(time_one --indent=3)
  else
    b=$(time_one --indent=3); a=$(time_one --commands=L)
  fi
  echo "$a" >>times.plain
  echo "$b" >>times.indent
  echo "   run $((i + 1)): plain $a  --indent=3 $b"
done
plain=$(median <times.plain)
indented=$(median <times.indent)
rm -f times.plain times.indent
awk -v p="$plain" -v i="$indented" 'BEGIN {
  printf "   median: plain %.3f s, --indent=3 %.3f s\n", p, i
  printf "   --indent / plain = %.2f (target <= 1.30: %s)\n", i / p, i / p <= 1.3 ? "met" : "missed"
}'

if [[ -x /usr/bin/time ]]; then
  echo "== peak memory (/usr/bin/time -v)"
  for opt in --commands=L --indent=3; do
    rm -f BIG.PRG BIG.BAK
    ln MASTER.TXT BIG.PRG
    echo "   $opt: $(/usr/bin/time -v "$voke" "$opt" BIG.PRG 2>&1 >/dev/null |
      awk -F': ' '/Maximum resident/ { print $2 }') KiB"
  done
fi
