#!/usr/bin/env bash
# Checks the packages that `cmake --workflow --preset package` leaves in a
# build directory: the .deb unpacked into a scratch root (its fields, every
# path it holds, the manual page compressed and equal to voke.1, a stripped
# binary that runs and agrees with the model of a classic run), lintian's
# verdict where lintian is installed, and the .tar.gz likewise. A .zip (a Windows build) is checked for its four files.
# Usage: packaging/check_packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_packages.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The files a package must hold, one path a line, against what it holds.
same_files() {
  local what=$1 want=$2 got=$3
  if [ "$want" != "$got" ]; then
    fail "$what holds other files than it should:"
    diff <(echo "$want") <(echo "$got") >&2 || true
  fi
}

# The binary runs on its own: --version, and a run in place on the sample.
binary_works() {
  local what=$1 binary=$2
  local said
  said=$("$binary" --version) || fail "$what: voke --version failed"
  [ "$said" = "voke $version" ] || fail "$what: voke --version says '$said', not 'voke $version'"
  mkdir -p "$scratch/run-$what"
  cp "$source_dir/examples/ledger.prg" "$scratch/run-$what/"
  (cd "$scratch/run-$what" && "$binary" ledger >/dev/null) || fail "$what: voke ledger failed"
  cmp -s "$source_dir/examples/ledger.prg" "$scratch/run-$what/ledger.bak" ||
    fail "$what: voke ledger left no backup equal to the sample"
  # The release build behaves as the model of a classic run says, case for
  # case: the tests ran on another build.
  if command -v python3 >/dev/null; then
    python3 "$source_dir/tests/oracle/check.py" --binary "$binary" --count 1000 --seed 18 >/dev/null ||
      fail "$what: the binary differs from the model (python3 tests/oracle/check.py --binary ...)"
  fi
  if command -v file >/dev/null; then
    case $(file -b "$binary") in
      *", stripped"*) ;;
      *) fail "$what: the binary is not stripped: $(file -b "$binary")" ;;
    esac
  fi
}

# A Windows build packs a .zip alone.
windows=false
[ -f "$build/voke.exe" ] && windows=true

deb="$build/voke_${version}_$(dpkg --print-architecture 2>/dev/null || echo amd64).deb"
if ! $windows && command -v dpkg-deb >/dev/null; then
  if [ ! -f "$deb" ]; then
    fail "no $deb"
  else
    echo "checking $deb"
    for field in Package:voke "Version:$version" Section:devel Priority:optional; do
      got=$(dpkg-deb -f "$deb" "${field%%:*}")
      [ "$got" = "${field#*:}" ] || fail "$deb: ${field%%:*} is '$got', not '${field#*:}'"
    done
    for field in Maintainer Description Installed-Size; do
      [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$deb: no $field field"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libc6 libstdc++6; do
      [[ $depends == *"$lib ("* ]] || fail "$deb: Depends '$depends' lacks a versioned $lib"
    done
    # Owned by root, folders and the program 0755, the rest 0644.
    while read -r mode owner _ _ _ path; do
      case $path in
        */ | ./usr/bin/voke) want=rwxr-xr-x ;;
        *) want=rw-r--r-- ;;
      esac
      [ "${mode:1}" = "$want" ] || fail "$deb: $path has mode ${mode:1}, not $want"
      [ "$owner" = root/root ] || fail "$deb: $path is owned by $owner"
    done < <(dpkg-deb -c "$deb")
    root="$scratch/root"
    dpkg -x "$deb" "$root"
    same_files "$deb" "./usr/bin/voke
./usr/share/doc/voke/README.md
./usr/share/doc/voke/changelog.gz
./usr/share/doc/voke/copyright
./usr/share/man/man1/voke.1.gz" "$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)"
    binary_works deb "$root/usr/bin/voke"
    gzip -t "$root/usr/share/man/man1/voke.1.gz" || fail "$deb: the manual page is not gzip"
    cmp -s <(gzip -dc "$root/usr/share/man/man1/voke.1.gz") "$source_dir/voke.1" ||
      fail "$deb: the compressed manual page is not voke.1"
    if command -v man >/dev/null; then
      err=$(MANWIDTH=80 man --warnings=all -l "$root/usr/share/man/man1/voke.1.gz" 2>&1 >/dev/null)
      [ -z "$err" ] || fail "$deb: man -l warns: $err"
    fi
    head -n 1 "$root/usr/share/doc/voke/copyright" |
      grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "$deb: the copyright file is not in the machine-readable format"
    gzip -dc "$root/usr/share/doc/voke/changelog.gz" | head -n 1 | grep -q "^voke ($version) " ||
      fail "$deb: the changelog's latest entry is not $version"
    if command -v lintian >/dev/null; then
      # Errors and warnings fail; info and pedantic tags are shown. One info
      # tag stays: hardening-no-fortify-functions (built with
      # _FORTIFY_SOURCE, but no call has a size the compiler can check).
      if ! tags=$(lintian --display-info --pedantic --fail-on error,warning "$deb" 2>&1); then
        fail "$deb: lintian reports errors or warnings"
      fi
      grep -v 'running with root privileges' <<<"$tags" || true
    fi
  fi
fi

tgzs=("$build"/voke-"$version"-*.tar.gz)
if $windows; then
  zips=("$build"/voke-"$version"-*.zip)
  [ -f "${zips[0]}" ] || fail "no voke-$version-*.zip in $build"
elif [ ${#tgzs[@]} != 1 ] || [ ! -f "${tgzs[0]}" ]; then
  fail "not one voke-$version-*.tar.gz in $build: ${tgzs[*]}"
else
  tgz=${tgzs[0]}
  echo "checking $tgz"
  top=$(basename "$tgz" .tar.gz)
  same_files "$tgz" "$top/bin/voke
$top/share/doc/voke/LICENSE
$top/share/doc/voke/README.md
$top/share/man/man1/voke.1" "$(tar -tzf "$tgz" | grep -v '/$' | LC_ALL=C sort -u)"
  while read -r mode _ _ _ _ path; do
    case $path in
      */ | */bin/voke) want=rwxr-xr-x ;;
      *) want=rw-r--r-- ;;
    esac
    [ "${mode:1}" = "$want" ] || fail "$tgz: $path has mode ${mode:1}, not $want"
  done < <(tar -tvzf "$tgz")
  tar -xzf "$tgz" -C "$scratch"
  binary_works tgz "$scratch/$top/bin/voke"
  cmp -s "$scratch/$top/share/man/man1/voke.1" "$source_dir/voke.1" || fail "$tgz: voke.1 differs"
fi

for zip in "$build"/voke-"$version"-*.zip; do
  [ -f "$zip" ] || continue
  echo "checking $zip"
  top=$(basename "$zip" .zip)
  same_files "$zip" "$top/LICENSE.txt
$top/README.md
$top/voke.exe
$top/voke.txt" "$(cd "$scratch" && cmake -E tar tf "$zip" | grep -v '/$' | LC_ALL=C sort)"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "packages for voke $version: all checks passed"
