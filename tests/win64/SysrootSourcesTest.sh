#!/usr/bin/env bash
# scripts/win64-sysroot.sh refuses sources it cannot vouch for, before it
# builds anything: no SHA256SUMS (it says how to fetch the tarballs), a
# tarball the sums do not list, a tarball whose bytes changed. Each case
# runs the script on a folder of stand-in tarballs and checks its exit code,
# its message, and that no build folder appeared.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

tarballs=(openssl_3.0.22.orig.tar.gz sqlite3_3.40.1.orig.tar.xz zeromq3_4.3.4.orig.tar.gz
          google-glog_0.6.0.orig.tar.gz cpp-httplib_0.11.4+ds.orig.tar.xz)
make_sources() {  # make_sources DIR: stand-ins for every tarball, and their sums
  mkdir -p "$1"
  for t in "${tarballs[@]}"; do printf 'stand-in for %s\n' "$t" >"$1/$t"; done
  (cd "$1" && sha256sum "${tarballs[@]}" >SHA256SUMS)
}

expect() {  # expect NAME CODE TEXT SRC_DIR
  local name=$1 code=$2 text=$3 src=$4 prefix=$work/$1-prefix out rc
  out=$("$script" "$src" "$prefix" 2>&1)
  rc=$?
  if [ "$rc" -ne "$code" ]; then
    echo "FAIL $name: exit $rc, expected $code"; echo "$out"; failures=$((failures + 1)); return
  fi
  if ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: no \"$text\" in:"; echo "$out"; failures=$((failures + 1)); return
  fi
  if compgen -G "$prefix*" >/dev/null; then
    echo "FAIL $name: the script created $(compgen -G "$prefix*")"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

mkdir -p "$work/empty"
expect no-sums 2 "source --download-only openssl sqlite3 zeromq3 google-glog cpp-httplib" "$work/empty"
expect no-folder 2 "holds no SHA256SUMS" "$work/absent"

make_sources "$work/unlisted"
grep -v zeromq3 "$work/unlisted/SHA256SUMS" >"$work/unlisted/sums" && mv "$work/unlisted/sums" "$work/unlisted/SHA256SUMS"
expect unlisted 1 "SHA256SUMS does not list zeromq3_4.3.4.orig.tar.gz" "$work/unlisted"

make_sources "$work/changed"
printf 'X' | dd of="$work/changed/google-glog_0.6.0.orig.tar.gz" bs=1 seek=3 conv=notrunc status=none
expect changed 1 "does not match SHA256SUMS" "$work/changed"

make_sources "$work/missing"
rm "$work/missing/sqlite3_3.40.1.orig.tar.xz"
expect missing 1 "does not match SHA256SUMS" "$work/missing"

[ "$failures" -eq 0 ]
