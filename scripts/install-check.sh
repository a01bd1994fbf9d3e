#!/bin/sh
# Installs the build into a temporary prefix, builds a small host program
# against the installed package, with CMake (find_package(Ostrel)) and with
# its pkg-config files, and runs both on the signed sample native plugin,
# copied outside the source and build trees.
#
#   scripts/install-check.sh <build dir>
set -eu

build=${1:?usage: install-check.sh <build dir>}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)

env_file="$build/install-check.env"
[ -f "$env_file" ] || { echo "install-check: $env_file missing (no test PKI in this build)" >&2; exit 1; }
OSTREL_SAMPLE_PLUGIN=$(sed -n 's/^OSTREL_SAMPLE_PLUGIN=//p' "$env_file")
OSTREL_TEST_PKI_DIR=$(sed -n 's/^OSTREL_TEST_PKI_DIR=//p' "$env_file")

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install-check-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/tests/install" -B "$work/host" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/host" >/dev/null

mkdir "$work/plugins"
cp "$OSTREL_SAMPLE_PLUGIN" "$work/plugins/sample_native.so"

OSTREL_TRUST_ANCHORS="$OSTREL_TEST_PKI_DIR/anchors/" \
  "$work/host/install_check_host" "$work/plugins/sample_native.so" \
  "$OSTREL_TEST_PKI_DIR/trusted-list.json"
"$work/host/install_check_servicer"

# The same host and C servicer from plain compiler lines and pkg-config.
libdir=$(cd "$work/prefix" && find . -name ostrel.pc -printf '%h\n' | head -1)
export PKG_CONFIG_PATH="$work/prefix/$libdir"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/pc-host" "$source_dir/tests/install/InstallCheckHost.cpp" \
  $(pkg-config --cflags --libs ostrel) -Wl,-rpath,"$work/prefix/$libdir/.."
# shellcheck disable=SC2046
cc -o "$work/pc-servicer" "$source_dir/tests/install/InstallCheckServicer.c" \
  $(pkg-config --cflags --libs ostrel-servicer) -Wl,-rpath,"$work/prefix/$libdir/.."
OSTREL_TRUST_ANCHORS="$OSTREL_TEST_PKI_DIR/anchors/" \
  "$work/pc-host" "$work/plugins/sample_native.so" "$OSTREL_TEST_PKI_DIR/trusted-list.json"
"$work/pc-servicer"
