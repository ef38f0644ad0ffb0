#!/usr/bin/env bash
# End-to-end comparison: voke rewriting a 256 MiB generated program in place,
# against copying the same file with dd bs=64k and upper-casing it with
# tr a-z A-Z, in alternating runs; then the peak memory for a 1 GiB input,
# and the in-memory core's throughput.
#
#   bench/compare.sh
#   RUNS=11 SCRATCH=/some/dir BUILD_DIR=/some/build bench/compare.sh
#
# Standard output of every run goes to /dev/null; every run starts from the
# same input (a fresh hard link to one master copy, since voke never writes
# its input) and after a sync, so no run pays for the previous one's writes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
runs=${RUNS:-7}
size=${SIZE:-256M}
big_size=${BIG_SIZE:-1G}

if [[ -n ${BUILD_DIR:-} ]]; then
  # The release preset's settings, in a build directory of one's own.
  build=$BUILD_DIR
  echo "== building the release binaries in $build"
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOKE_BENCH=ON \
    -DVOKE_TESTS=OFF >/dev/null
  cmake --build "$build" >/dev/null
else
  build="$source_dir/build/release"
  echo "== building the release binaries (preset release)"
  (cd "$source_dir" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
fi
voke="$build/voke"
gen="$build/bench/gen"

scratch=${SCRATCH:-$(mktemp -d)}
mkdir -p "$scratch"
cleanup() { rm -f "$scratch"/MASTER.TXT "$scratch"/BIG.* "$scratch"/ZZZZZZZZ.ZZZ "$scratch"/copy; }
trap cleanup EXIT
cd "$scratch"
echo "== scratch directory $scratch"
df -h . | sed 's/^/   /'

echo "== generating $size of program text"
"$gen" "$size" MASTER.TXT
ls -l MASTER.TXT | sed 's/^/   /'
cat MASTER.TXT >/dev/null  # every tool reads it from the page cache

now() { date +%s%N; }

# Times one run of $1 (voke, dd or tr) in seconds.
time_one() {
  rm -f BIG.PRG BIG.BAK ZZZZZZZZ.ZZZ copy
  case $1 in
    voke) ln MASTER.TXT BIG.PRG ;;
  esac
  sync
  local start end
  start=$(now)
  case $1 in
    voke) "$voke" BIG >/dev/null ;;
    dd) dd if=MASTER.TXT of=copy bs=64k status=none ;;
    tr) tr a-z A-Z <MASTER.TXT >copy ;;
  esac
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== $runs alternating runs of each (seconds)"
: >times.voke
: >times.dd
: >times.tr
tools=(voke dd tr)
for ((i = 0; i < runs; i++)); do
  # Rotate the order, so no tool always runs right after the same other.
  line="   run $((i + 1)):"
  for ((k = 0; k < 3; k++)); do
    tool=${tools[$(((i + k) % 3))]}
    t=$(time_one "$tool")
    echo "$t" >>"times.$tool"
    line+=" $tool $t"
  done
  echo "$line"
done
voke_median=$(median <times.voke)
dd_median=$(median <times.dd)
tr_median=$(median <times.tr)
rm -f times.voke times.dd times.tr BIG.PRG BIG.BAK copy
awk -v v="$voke_median" -v d="$dd_median" -v t="$tr_median" 'BEGIN {
  printf "   median: voke %.3f s, dd bs=64k %.3f s, tr a-z A-Z %.3f s\n", v, d, t
  printf "   voke / dd = %.2f (target <= 1.30: %s)\n", v / d, v / d <= 1.3 ? "met" : "missed"
  printf "   voke / tr = %.2f (target <  0.70: %s)\n", v / t, v / t < 0.7 ? "met" : "missed"
}'

echo "== peak memory (/usr/bin/time -v)"
if [[ ! -x /usr/bin/time ]]; then
  echo "   /usr/bin/time is missing (Debian: apt-get install time)"
else
  peak() {
    rm -f BIG.PRG BIG.BAK ZZZZZZZZ.ZZZ
    ln MASTER.TXT BIG.PRG
    /usr/bin/time -v "$voke" BIG 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ { print $2 }'
  }
  echo "   $size input: $(peak) KiB"
  # A 1 GiB input needs about twice that on disk: the input and the output.
  free_kib=$(df -k --output=avail . | tail -1)
  need_kib=$((3 * 1024 * 1024))
  if ((free_kib < need_kib)); then
    echo "   $big_size input: skipped, only $((free_kib / 1024)) MiB free here"
  else
    rm -f MASTER.TXT
    "$gen" "$big_size" MASTER.TXT
    echo "   $big_size input: $(peak) KiB"
  fi
fi

echo "== in-memory core (bench/core_bench, program text)"
"$build/bench/core_bench" --benchmark_filter='program/block:65536' 2>/dev/null |
  awk '/^(fast[^\/]*|reference)\// { for (i = 1; i <= NF; i++) if ($i ~ /^bytes_per_second=/) print "   " $1, substr($i, 18) }'
