#!/usr/bin/env bash
# End-to-end comparison: voke rewriting a 256 MiB generated program in place,
# against copying the same file with dd bs=64k and upper-casing it with
# tr a-z A-Z, in alternating runs; the same for --check (of a file that is
# already as it should be, so the whole file is compared), --stdout and
# --diff, each also on one processor (taskset -c 0), --diff of the
# rewritten file with ten lines changed again (fewdiff), and --safe in place
# and with --stdout against the runs without it; then the peak memory for
# 256 MiB and 1 GiB inputs, and the in-memory core's throughput.
#
#   bench/compare.sh
#   RUNS=11 SCRATCH=/some/dir BUILD_DIR=/some/build bench/compare.sh
#   TOOLS="voke voke1 dd tr" bench/compare.sh     # only these
#
# Standard output of every run goes to /dev/null; every run starts from the
# same input (a fresh hard link to one master copy, since voke never writes
# its input) and after a sync, so no run pays for the previous one's writes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
# shellcheck source=bench/common.sh
source "$here/common.sh"
runs=${RUNS:-7}
size=${SIZE:-256M}
big_size=${BIG_SIZE:-1G}

build_release
voke="$build/voke"
gen="$build/bench/gen"

scratch=${SCRATCH:-$(mktemp -d)}
mkdir -p "$scratch"
cleanup() {
  rm -f "$scratch"/MASTER.TXT "$scratch"/SRC.PRG "$scratch"/DONE.PRG "$scratch"/FEW.PRG "$scratch"/BIG.* "$scratch"/ZZZZZZZZ.ZZZ \
    "$scratch"/copy "$scratch"/times.*
}
trap cleanup EXIT
cd "$scratch"
echo "== scratch directory $scratch"
df -h . | sed 's/^/   /'

echo "== generating $size of program text"
"$gen" "$size" MASTER.TXT
ls -l MASTER.TXT | sed 's/^/   /'
# The same text rewritten once: --check reads it to its end and finds nothing.
# The modes take the name as the in-place run does (the extension becomes
# .PRG): they read the master through a link of that name.
ln -f MASTER.TXT SRC.PRG
"$voke" --stdout SRC.PRG >DONE.PRG
# Tidy but for ten lines whose CR is taken away (an LF alone is made CR LF):
# a diff of a few small hunks, the rest of the file compared.
lines=$(wc -l <DONE.PRG)
sed "$(for k in 1 2 3 4 5 6 7 8 9 10; do printf '%ds/\r$//;' $((lines * k / 11)); done)" DONE.PRG >FEW.PRG
cat MASTER.TXT DONE.PRG >/dev/null  # every tool reads them from the page cache
echo "== $(nproc) processors"

# Times one run of $1 in seconds: voke in place, --check, --stdout, --diff
# (a 1 at the end: on one processor), dd or tr.
time_one() {
  rm -f BIG.PRG BIG.BAK ZZZZZZZZ.ZZZ copy
  case $1 in
    voke | voke1 | safe | safe1) ln MASTER.TXT BIG.PRG ;;
  esac
  local one=()
  [[ $1 == *1 ]] && one=(taskset -c 0)
  sync
  local start end
  start=$(now)
  case $1 in
    voke | voke1) "${one[@]}" "$voke" BIG >/dev/null ;;
    safe | safe1) "${one[@]}" "$voke" --safe BIG.PRG >/dev/null ;;
    safeout | safeout1) "${one[@]}" "$voke" --safe --stdout SRC.PRG >/dev/null ;;
    check | check1) "${one[@]}" "$voke" --check DONE.PRG >/dev/null ;;
    stdout | stdout1) "${one[@]}" "$voke" --stdout SRC.PRG >/dev/null ;;
    diff | diff1) "${one[@]}" "$voke" --diff SRC.PRG >/dev/null || true ;;
    fewdiff) "$voke" --diff FEW.PRG >/dev/null || true ;;
    dd) dd if=MASTER.TXT of=copy bs=64k status=none ;;
    tr) tr a-z A-Z <MASTER.TXT >copy ;;
  esac
  end=$(now)
  seconds_between "$start" "$end"
}

read -r -a tools <<<"${TOOLS:-voke voke1 check check1 stdout stdout1 diff diff1 fewdiff safe safe1 safeout safeout1 dd tr}"
count=${#tools[@]}
echo "== $runs alternating runs of each (seconds)"
for tool in "${tools[@]}"; do : >"times.$tool"; done
for ((i = 0; i < runs; i++)); do
  # Rotate the order, so no tool always runs right after the same other.
  line="   run $((i + 1)):"
  for ((k = 0; k < count; k++)); do
    tool=${tools[$(((i + k) % count))]}
    t=$(time_one "$tool")
    echo "$t" >>"times.$tool"
    line+=" $tool $t"
  done
  echo "$line"
done
declare -A med
for tool in "${tools[@]}"; do med[$tool]=$(median <"times.$tool"); done
rm -f times.* BIG.PRG BIG.BAK copy
echo "   medians (seconds):"
for tool in "${tools[@]}"; do printf '     %-8s %.3f\n' "$tool" "${med[$tool]}"; done
if [[ -n ${med[voke]:-} && -n ${med[dd]:-} && -n ${med[tr]:-} ]]; then
  awk -v v="${med[voke]}" -v d="${med[dd]}" -v t="${med[tr]}" 'BEGIN {
    printf "   voke / dd = %.2f (target <= 1.30: %s)\n", v / d, v / d <= 1.3 ? "met" : "missed"
    printf "   voke / tr = %.2f (target <= 0.50: %s)\n", v / t, v / t <= 0.5 ? "met" : "missed"
  }'
fi
for pair in safe:voke safe1:voke1 safeout:stdout safeout1:stdout1; do
  a=${pair%%:*} b=${pair##*:}
  if [[ -n ${med[$a]:-} && -n ${med[$b]:-} ]]; then
    awk -v x="${med[$a]}" -v y="${med[$b]}" -v a="$a" -v b="$b" 'BEGIN {
      printf "   %s / %s = %.2f (target <= 1.30: %s)\n", a, b, x / y, x / y <= 1.3 ? "met" : "missed" }'
  fi
done
for mode in check stdout diff fewdiff; do
  if [[ -n ${med[$mode]:-} && -n ${med[dd]:-} ]]; then
    awk -v v="${med[$mode]}" -v d="${med[dd]}" -v m="$mode" 'BEGIN { printf "   %s / dd = %.2f\n", m, v / d }'
  fi
done

echo "== peak memory (/usr/bin/time -v)"
if [[ ! -x /usr/bin/time ]]; then
  echo "   /usr/bin/time is missing (Debian: apt-get install time)"
else
  peak() {
    rm -f BIG.PRG BIG.BAK ZZZZZZZZ.ZZZ
    ln MASTER.TXT BIG.PRG
    /usr/bin/time -v "$voke" "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ { print $2 }'
  }
  echo "   $size input: $(peak BIG) KiB in place, $(peak --stdout BIG.PRG) KiB --stdout," \
    "$(peak --diff BIG.PRG) KiB --diff"
  # A 1 GiB input needs about twice that on disk: the input and the output.
  free_kib=$(df -k --output=avail . | tail -1)
  need_kib=$((3 * 1024 * 1024))
  if ((free_kib < need_kib)); then
    echo "   $big_size input: skipped, only $((free_kib / 1024)) MiB free here"
  else
    rm -f MASTER.TXT SRC.PRG DONE.PRG
    "$gen" "$big_size" MASTER.TXT
    echo "   $big_size input: $(peak BIG) KiB in place, $(peak --stdout BIG.PRG) KiB --stdout," \
      "$(peak --diff BIG.PRG) KiB --diff"
  fi
fi

echo "== in-memory core (bench/core_bench, program text)"
"$build/bench/core_bench" --benchmark_filter='program/block:65536|(pass|parallel)/program' 2>/dev/null |
  awk '/^(fast[^\/]*|reference|first-pass|second-pass|parallel)\// { for (i = 1; i <= NF; i++) if ($i ~ /^bytes_per_second=/) print "   " $1, substr($i, 18) }'
