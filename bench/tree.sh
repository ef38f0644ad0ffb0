#!/usr/bin/env bash
# A whole code base: voke in place over a generated tree of 2,000 programs
# (1-60 KB each, nested directories, most untidy, some tidy, some with LF
# line ends) against `cp -r` of the same tree, and `voke --check` over the
# tidied tree against `cat` of all its files to /dev/null in one process;
# each with the default jobs and with --jobs=1, and in place also with
# --no-backup; then --safe in place and --check (over a tree tidied with
# --safe) against the same runs without it; then --indent=3 in place and
# --check over a tree already indented and tidy against the same runs over
# the tidy tree without it, with the default jobs and with --jobs=1.
# Alternating runs, medians and ratios.
#
#   bench/tree.sh
#   RUNS=11 FILES=2000 SEED=1 SCRATCH=/some/dir BUILD_DIR=/some/build bench/tree.sh
#
# Every in-place run starts from a fresh copy of the untidy tree, made
# before the clock starts and followed by a sync, so no run pays for the
# writes of the one before; the copy that `cp -r` is timed on is made from
# the same tree after the same sync.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
# shellcheck source=bench/common.sh
source "$here/common.sh"
runs=${RUNS:-7}
files=${FILES:-2000}
seed=${SEED:-1}

build_release
voke="$build/voke"

scratch=${SCRATCH:-$(mktemp -d)}
mkdir -p "$scratch"
cleanup() { rm -rf "$scratch"/master "$scratch"/tidy "$scratch"/tidysafe "$scratch"/tidyind "$scratch"/work "$scratch"/copy "$scratch"/times.*; }
trap cleanup EXIT
cd "$scratch"
cleanup
echo "== scratch directory $scratch; $(nproc) processors for this process"
df -h . | sed 's/^/   /'

echo "== generating $files files (seed $seed)"
"$build/bench/gen_tree" --seed "$seed" --files "$files" master
echo "   $(find master -type f | wc -l) files, $(du -sk master | cut -f1) KiB, $(find master -type d | wc -l) directories"
cp -r master tidy
"$voke" --no-backup --quiet -- tidy >/dev/null
mapfile -d '' tidy_files < <(find tidy -type f -print0 | sort -z)
echo "   tidy copy: $("$voke" --check --quiet tidy | wc -l) files would change (0 expected)"
cp -r master tidysafe
"$voke" --safe --no-backup --quiet -- tidysafe >/dev/null
# The generated tree closes its blocks at random, so the indented runs name
# many unbalanced lines on standard error, which goes to /dev/null.
cp -r master tidyind
"$voke" --indent=3 --no-backup --quiet -- tidyind >/dev/null 2>&1
echo "   indented copy: $("$voke" --indent=3 --check --quiet tidyind 2>/dev/null | wc -l) files would change (0 expected)"
cat -- "${tidy_files[@]}" >/dev/null # into the page cache

# Times one run of case $1 in seconds.
time_one() {
  rm -rf work copy
  case $1 in
    inplace* | nobackup* | safe | plain) cp -r master work ;;
    tidyplace*) cp -r tidy work ;;
    indplace*) cp -r tidyind work ;;
  esac
  sync
  local start end
  start=$(now)
  case $1 in
    inplace) "$voke" --quiet -- work >/dev/null ;;
    inplace1) "$voke" --quiet --jobs=1 -- work >/dev/null ;;
    safe) "$voke" --safe --quiet -- work >/dev/null ;;
    plain) "$voke" --quiet -- work >/dev/null ;;
    checkplain) "$voke" --check --quiet tidy >/dev/null ;;
    checkplain1) "$voke" --check --quiet --jobs=1 tidy >/dev/null ;;
    checksafe) "$voke" --safe --check --quiet tidysafe >/dev/null ;;
    checksafe1) "$voke" --safe --check --quiet --jobs=1 tidysafe >/dev/null ;;
    nobackup) "$voke" --quiet --no-backup -- work >/dev/null ;;
    tidyplace) "$voke" --quiet -- work >/dev/null ;;
    tidyplace1) "$voke" --quiet --jobs=1 -- work >/dev/null ;;
    indplace) "$voke" --quiet --indent=3 -- work >/dev/null 2>&1 ;;
    indplace1) "$voke" --quiet --indent=3 --jobs=1 -- work >/dev/null 2>&1 ;;
    checkind) "$voke" --check --quiet --indent=3 tidyind >/dev/null 2>&1 ;;
    checkind1) "$voke" --check --quiet --indent=3 --jobs=1 tidyind >/dev/null 2>&1 ;;
    cp) cp -r master copy ;;
    check) "$voke" --check --quiet tidy >/dev/null ;;
    check1) "$voke" --check --quiet --jobs=1 tidy >/dev/null ;;
    cat) cat -- "${tidy_files[@]}" >/dev/null ;;
  esac
  end=$(now)
  seconds_between "$start" "$end"
}

# Runs the cases of one group in turn, rotating their order run by run.
group() {
  local cases=("$@") n=$# i k c t line
  for c in "${cases[@]}"; do : >"times.$c"; done
  for ((i = 0; i < runs; i++)); do
    line="   run $((i + 1)):"
    for ((k = 0; k < n; k++)); do
      c=${cases[$(((i + k) % n))]}
      t=$(time_one "$c")
      echo "$t" >>"times.$c"
      line+=" $c $t"
    done
    echo "$line"
  done
}

echo "== in place over the untidy tree against cp -r, $runs alternating runs (seconds)"
group inplace inplace1 nobackup cp
echo "== --check over the tidy tree against cat of all its files, $runs alternating runs (seconds)"
group check check1 cat
echo "== --safe against the same runs without it, $runs alternating runs (seconds)"
group plain safe checkplain checksafe checkplain1 checksafe1
echo "== --indent=3 over the indented tidy tree against the runs over the tidy tree without it, $runs alternating runs (seconds)"
group tidyplace indplace tidyplace1 indplace1 checkplain checkind checkplain1 checkind1

m() { median <"times.$1"; }
awk -v ip="$(m inplace)" -v ip1="$(m inplace1)" -v nb="$(m nobackup)" -v cp="$(m cp)" \
  -v ck="$(m check)" -v ck1="$(m check1)" -v ct="$(m cat)" -v cores="$(nproc)" \
  -v sf="$(m safe)" -v cs="$(m checksafe)" -v cs1="$(m checksafe1)" \
  -v pl="$(m plain)" -v cp2="$(m checkplain)" -v cp21="$(m checkplain1)" \
  -v tp="$(m tidyplace)" -v ip2="$(m indplace)" -v tp1="$(m tidyplace1)" -v ip21="$(m indplace1)" \
  -v ci="$(m checkind)" -v ci1="$(m checkind1)" 'BEGIN {
  printf "== medians (%d processors)\n", cores
  printf "   in place, default jobs:    %.3f s  %.2f x cp -r (target <= 1.0: %s)\n", ip, ip / cp, ip / cp <= 1.0 ? "met" : "missed"
  printf "   in place, --no-backup:     %.3f s  %.2f x cp -r, %.2f x with backup\n", nb, nb / cp, nb / ip
  printf "   in place, --jobs=1:        %.3f s  %.2f x cp -r\n", ip1, ip1 / cp
  printf "   cp -r:                     %.3f s\n", cp
  printf "   --check, default jobs:     %.3f s  %.2f x cat (target <= 1.0: %s)\n", ck, ck / ct, ck / ct <= 1.0 ? "met" : "missed"
  printf "   --check, --jobs=1:         %.3f s  %.2f x cat\n", ck1, ck1 / ct
  printf "   cat of all files:          %.3f s\n", ct
  printf "   --safe in place:           %.3f s  %.2f x in place (target <= 1.3: %s)\n", sf, sf / pl, sf / pl <= 1.3 ? "met" : "missed"
  printf "   --safe --check:            %.3f s  %.2f x --check (target <= 1.3: %s)\n", cs, cs / cp2, cs / cp2 <= 1.3 ? "met" : "missed"
  printf "   --safe --check, --jobs=1:  %.3f s  %.2f x --check --jobs=1\n", cs1, cs1 / cp21
  printf "   --indent in place:         %.3f s  %.2f x in place over the tidy tree, %.3f s (target <= 1.3: %s)\n", ip2, ip2 / tp, tp, ip2 / tp <= 1.3 ? "met" : "missed"
  printf "   --indent in place, -j1:    %.3f s  %.2f x the same with --jobs=1, %.3f s (target <= 1.3: %s)\n", ip21, ip21 / tp1, tp1, ip21 / tp1 <= 1.3 ? "met" : "missed"
  printf "   --indent --check:          %.3f s  %.2f x --check (target <= 1.3: %s)\n", ci, ci / cp2, ci / cp2 <= 1.3 ? "met" : "missed"
  printf "   --indent --check, -j1:     %.3f s  %.2f x --check --jobs=1 (target <= 1.3: %s)\n", ci1, ci1 / cp21, ci1 / cp21 <= 1.3 ? "met" : "missed"
}'
