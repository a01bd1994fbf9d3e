#!/bin/bash
# The Windows install is self-contained: `cmake --install` of the build into
# a folder whose path holds a blank, then, with WINEPATH unset and the
# current folder elsewhere, every program in its bin folder answers --help
# and every DLL there loads with its imports looked for beside it only. A
# missing import makes Wine refuse the program (exit code 53) and the DLL
# (error 126). The same folder with one dependency taken away must fail
# both ways, so the check is shown to see a missing DLL.
#
# usage: DeployedFolder.sh BUILD_DIR LOAD_LIBRARIES_EXE WINEPREFIX
set -u
build=$1 loader=$2
export WINEPREFIX=$3 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset WINEPATH DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAILED: $*"
  exit 1
}
prefix="$work/Ostrel Host"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
bin="$prefix/bin"
cd "$work" || fail "cd $work"

# What the programs need, by name: the project's, the sysroot's and the
# compiler's runtime DLLs; nothing of the tests.
for file in ostrel-host.exe ostrel-registry.exe ostrel-codesign.exe libpluginmanager.dll \
  libostrelcommon.dll libostrel_servicer.dll libcrypto-3-x64.dll libsqlite3.dll libzmq.dll \
  libglog.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  [ -f "$bin/$file" ] || fail "$file is not in the installed bin folder"
done
ls "$bin" | grep -i test && fail "test programs in the installed bin folder"
for header in PluginManager.h Servicer.h ServicerC.h CapabilityLibrary.h; do
  [ -f "$prefix/include/ostrel/$header" ] || fail "include/ostrel/$header is not installed"
done
[ -f "$prefix/lib/libostrel_servicer.dll.a" ] || fail "the servicer library's import library"

# Runs every program of folder $1 with --help; prints the failures.
programs_fail() {
  for exe in "$1"/*.exe; do
    wine "$exe" --help >"$work/help.log" 2>&1
    rc=$?
    [ "$rc" = 0 ] || echo "$(basename "$exe") exit code $rc"
  done
}
# Loads every DLL of folder $1.
dlls_load() {
  local dlls=()
  for dll in "$1"/*.dll; do dlls+=("Z:$dll"); done
  wine "$loader" "${dlls[@]}"
}

failures=$(programs_fail "$bin")
[ -z "$failures" ] || fail "programs that do not start from the folder: $failures"
loaded=$(dlls_load "$bin") || fail "DLLs that do not load from the folder: $loaded"
echo "$loaded"
[ "$(grep -c '^loaded ' <<<"$loaded")" = "$(ls "$bin"/*.dll | wc -l)" ] || fail "not every DLL reported"

# Without ZeroMQ's DLL neither the host nor the plugin manager loads.
broken="$work/broken"
cp -r "$bin" "$broken" && rm "$broken/libzmq.dll"
failures=$(programs_fail "$broken")
grep -q "^ostrel-host.exe exit code" <<<"$failures" || fail "the host started without libzmq.dll"
loaded=$(dlls_load "$broken") && fail "every DLL loaded without libzmq.dll"
grep -q "^not loaded .*libpluginmanager.dll: error 126" <<<"$loaded" ||
  fail "the plugin manager loaded without libzmq.dll: $loaded"
echo "PASSED"
