#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs `systemd-analyze verify`
# on the installed units: the host's, and an instance of the servicer
# template. The prefix is a real folder (no DESTDIR), so the programs the
# units name exist where the units say. verify exits 0 even for unknown keys
# or bad values, so any output at all fails the check.
#
#   verify-units.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: verify-units.sh BUILD_DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-units.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
units="$work/prefix/lib/systemd/system"
# A stand-in program for the instance `sample` of the template.
printf '#!/bin/sh\nexit 0\n' >"$work/prefix/lib/ostrel/servicers/sample"
chmod 755 "$work/prefix/lib/ostrel/servicers/sample"
mkdir "$work/instance"
ln -s "$units/ostrel-servicer@.service" "$work/instance/ostrel-servicer@sample.service"

status=0
for unit in "$units/ostrel-host.service" "$work/instance/ostrel-servicer@sample.service"; do
  out=$(systemd-analyze verify "$unit" 2>&1) || status=1
  if [[ -n "$out" ]]; then
    echo "$out" >&2
    status=1
  fi
  echo "verified $(basename "$unit")"
done
# The units name the installed programs, not the build tree.
grep -qx "ExecStart=$work/prefix/bin/ostrel-host .*" "$units/ostrel-host.service" || {
  echo "ostrel-host.service does not start $work/prefix/bin/ostrel-host" >&2
  status=1
}
exit $status
