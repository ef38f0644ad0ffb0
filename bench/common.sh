# What the end-to-end benchmark scripts share; sourced by them once they
# have set `source_dir`.

# Builds the release binaries and sets `build` to where they are: with the
# release preset's settings in BUILD_DIR when that is set, else by the
# release preset itself.
build_release() {
  if [[ -n ${BUILD_DIR:-} ]]; then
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
}

now() { date +%s%N; }

# The seconds from $1 to $2, two readings of `now`.
seconds_between() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }'; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
