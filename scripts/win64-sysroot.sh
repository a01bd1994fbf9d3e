#!/usr/bin/env bash
# Cross-builds the Windows x86-64 dependencies of the project into PREFIX:
#
#   scripts/win64-sysroot.sh SRC_DIR PREFIX
#
# SRC_DIR holds the unmodified source tarballs of Debian 12's own source
# packages and a SHA256SUMS file covering them; every tarball is checked
# before it is unpacked. Built with mingw-w64 (posix threads), as DLLs so
# that the project's several DLLs share one copy of each library's state:
#   OpenSSL (libcrypto, libssl), SQLite (the amalgamation), ZeroMQ (no IPC
#   transport, no libbsd), glog (no gflags, no unwinder), GoogleTest and
#   GoogleMock (from the build machine's /usr/src/googletest), and the
#   header-only cpp-httplib.
# Header-only libraries that are the same on both platforms (cppzmq,
# nlohmann-json, CLI11) are copied from the build machine's Debian packages;
# Boost's headers are reached through a link to /usr/include/boost, so the
# cross build sees Boost and nothing else of /usr/include.
#
# The build happens in PREFIX.partial and is renamed to PREFIX when
# complete; PREFIX/ostrel-sysroot.stamp records the tarball checksums, this
# script's digest and the build machine's packages that went in. A PREFIX
# whose stamp matches is reused as it is; any other PREFIX is rebuilt.
# JOBS sets the parallelism (default: all cores).
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 SRC_DIR PREFIX" >&2
  exit 2
fi
src_dir=$1
prefix=$2
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)
toolchain=$here/../cmake/toolchain-mingw-w64.cmake

tarballs=(
  openssl_3.0.22.orig.tar.gz
  sqlite3_3.40.1.orig.tar.xz
  zeromq3_4.3.4.orig.tar.gz
  google-glog_0.6.0.orig.tar.gz
  cpp-httplib_0.11.4+ds.orig.tar.xz
)
source_packages="openssl sqlite3 zeromq3 google-glog cpp-httplib"

if [ ! -f "$src_dir/SHA256SUMS" ]; then
  cat >&2 <<EOF
win64-sysroot: $src_dir holds no SHA256SUMS; it must hold these tarballs:
  ${tarballs[*]}
They are the "orig" tarballs of Debian 12's source packages. To fetch them
without touching the machine's own apt configuration:
  mkdir -p $src_dir/apt/lists/partial $src_dir/apt/parts $src_dir/apt/cache && cd $src_dir
  echo 'deb-src http://deb.debian.org/debian bookworm main' >  apt/sources.list
  echo 'deb-src http://deb.debian.org/debian-security bookworm-security main' >> apt/sources.list
  echo 'deb-src http://deb.debian.org/debian bookworm-updates main' >> apt/sources.list
  opts="-o Dir::Etc::SourceList=\$PWD/apt/sources.list -o Dir::Etc::SourceParts=\$PWD/apt/parts"
  opts="\$opts -o Dir::State::Lists=\$PWD/apt/lists -o Dir::Cache=\$PWD/apt/cache"
  apt-get \$opts update
  apt-get \$opts source --download-only $source_packages
  sha256sum *.orig.tar.* > SHA256SUMS
Check the downloaded .dsc files' checksums against the tarballs (apt-get
does) before trusting SHA256SUMS.
EOF
  exit 2
fi

src_dir=$(cd "$src_dir" && pwd)
for tarball in "${tarballs[@]}"; do
  if ! grep -q "  $tarball\$" "$src_dir/SHA256SUMS"; then
    echo "win64-sysroot: SHA256SUMS does not list $tarball" >&2
    exit 1
  fi
done
(cd "$src_dir" && sha256sum --quiet --strict -c SHA256SUMS) || {
  echo "win64-sysroot: a tarball in $src_dir does not match SHA256SUMS" >&2
  exit 1
}

for tool in $triple-gcc-posix $triple-g++-posix $triple-windres cmake make perl tclsh; do
  if ! command -v "$tool" >/dev/null; then
    echo "win64-sysroot: $tool is missing (packages g++-mingw-w64-x86-64-posix, cmake, make, perl, tcl)" >&2
    exit 1
  fi
done

host_packages="g++-mingw-w64-x86-64-posix googletest cppzmq-dev nlohmann-json3-dev libcli11-dev"
stamp_text() {
  for tarball in "${tarballs[@]}"; do
    grep "  $tarball\$" "$src_dir/SHA256SUMS"
  done
  echo "script $(sha256sum < "$0" | cut -d' ' -f1)"
  echo "toolchain $(sha256sum < "$toolchain" | cut -d' ' -f1)"
  # shellcheck disable=SC2086
  dpkg-query -W $host_packages
}
wanted=$(stamp_text)
if [ -f "$prefix/ostrel-sysroot.stamp" ] && [ "$(cat "$prefix/ostrel-sysroot.stamp")" = "$wanted" ]; then
  echo "win64-sysroot: reusing $prefix"
  exit 0
fi

mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
out=$prefix.partial
work=$prefix.work
rm -rf "$out" "$work"
mkdir -p "$out"/{bin,include,lib} "$work"
started=$SECONDS
trap 'echo "win64-sysroot: a step failed; its log is in $work" >&2' ERR
step() {
  echo "win64-sysroot: $1 ($((SECONDS - started)) s)"
}
unpack() {
  tar -C "$work" -xf "$src_dir/$1"
}
cross_cmake() {
  # cross_cmake SOURCE BUILD [cmake options...]
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DOSTREL_WIN64_SYSROOT="$out" -DOSTREL_WINEPREFIX="$work/wineprefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" "$@" >"$build.log" 2>&1
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1
  cmake --install "$build" >>"$build.log" 2>&1
}

step "OpenSSL"
unpack openssl_3.0.22.orig.tar.gz
(
  cd "$work/openssl-3.0.22"
  ./Configure mingw64 shared no-tests --prefix="$out" --libdir=lib \
    CC=$triple-gcc-posix RC=$triple-windres AR=$triple-ar RANLIB=$triple-ranlib >../openssl.log 2>&1
  make -j "$jobs" build_libs >>../openssl.log 2>&1
  make install_dev >>../openssl.log 2>&1
)

step "SQLite"
unpack sqlite3_3.40.1.orig.tar.xz
(
  # The amalgamation is generated on the build machine (it needs tclsh),
  # then compiled alone for the target.
  mkdir -p "$work/sqlite-host" && cd "$work/sqlite-host"
  ../sqlite3-3.40.1/configure --disable-tcl >../sqlite.log 2>&1
  make sqlite3.c sqlite3.h >>../sqlite.log 2>&1
  $triple-gcc-posix -O2 -shared -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_API='__declspec(dllexport)' sqlite3.c -o "$out/bin/libsqlite3.dll" \
    -Wl,--out-implib,"$out/lib/libsqlite3.dll.a" >>../sqlite.log 2>&1
  cp sqlite3.h "$out/include/"
)

step "ZeroMQ"
unpack zeromq3_4.3.4.orig.tar.gz
# 4.3.4's IPC transport and libbsd detection do not build for mingw.
cross_cmake "$work/libzmq-4.3.4" "$work/zmq-build" \
  -DZMQ_HAVE_IPC=OFF -DWITH_LIBBSD=OFF -DWITH_LIBSODIUM=OFF -DENABLE_CURVE=OFF \
  -DBUILD_TESTS=OFF -DBUILD_STATIC=OFF -DBUILD_SHARED=ON -DWITH_PERF_TOOL=OFF \
  -DWITH_DOCS=OFF -DENABLE_DRAFTS=OFF -DENABLE_CPACK=OFF

step "glog"
unpack google-glog_0.6.0.orig.tar.gz
cross_cmake "$work/glog-0.6.0" "$work/glog-build" \
  -DWITH_GFLAGS=OFF -DWITH_UNWIND=OFF -DWITH_GTEST=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON

step "GoogleTest"
cross_cmake /usr/src/googletest "$work/gtest-build" -DBUILD_GMOCK=ON -DBUILD_SHARED_LIBS=OFF

step "headers"
unpack cpp-httplib_0.11.4+ds.orig.tar.xz
cp "$work"/*cpp-httplib*/httplib.h "$out/include/"
cp /usr/include/zmq.hpp /usr/include/zmq_addon.hpp "$out/include/"
cp -r /usr/include/nlohmann /usr/include/CLI "$out/include/"
mkdir -p "$out/share/boost-headers"
ln -s /usr/include/boost "$out/share/boost-headers/boost"

# Wine finds a DLL through WINEPATH: the compiler's runtime goes beside
# the libraries'.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$($triple-g++-posix -print-file-name=$dll)" "$out/bin/"
done

echo "$wanted" >"$out/ostrel-sysroot.stamp"
rm -rf "$prefix" "$work"
mv "$out" "$prefix"
step "done: $prefix ($(du -sh "$prefix" | cut -f1))"
