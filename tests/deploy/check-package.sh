#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack, unpacks it into
# a scratch root with `dpkg -x` and checks what it holds: the host, the
# tools, the libraries (the servicer library among them), the headers and
# CMake package, the units under /usr naming /usr programs, the
# sysusers.d/tmpfiles.d entries, and maintainer scripts that create the
# host's account.
#
#   check-package.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check-package.sh BUILD_DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
shopt -s nullglob
debs=("$work"/out/ostrel_*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
  echo "expected one ostrel_*.deb, found: ${debs[*]:-none}" >&2
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

status=0
fail() { echo "$*" >&2; status=1; }

expected=(
  usr/bin/ostrel-host usr/bin/ostrel-codesign usr/bin/ostrel-registry
  usr/lib/systemd/system/ostrel-host.service usr/lib/systemd/system/ostrel-servicer@.service
  usr/lib/sysusers.d/ostrel.conf usr/lib/tmpfiles.d/ostrel.conf
  usr/include/ostrel/CmfFrame.h usr/include/ostrel/DevKeyReader.h
  usr/include/ostrel/Servicer.h usr/include/ostrel/ServicerC.h
  usr/share/doc/ostrel/operator-guide.md
)
for file in "${expected[@]}"; do
  [[ -f "$work/root/$file" ]] || fail "missing /$file"
done
for dir in usr/lib/ostrel/plugins usr/lib/ostrel/servicers; do
  [[ -d "$work/root/$dir" ]] || fail "missing folder /$dir"
done
for lib in libpluginmanager libostrelcommon libostrel_servicer; do
  found=("$work"/root/usr/lib/*/"$lib".so.* "$work"/root/usr/lib/"$lib".so.*)
  [[ ${#found[@]} -gt 0 ]] || fail "missing $lib.so.*"
done
[[ -n $(find "$work/root" -name OstrelConfig.cmake) ]] || fail "missing OstrelConfig.cmake"
[[ -x "$work/root/usr/bin/ostrel-host" ]] || fail "/usr/bin/ostrel-host is not executable"
# Nothing of the build tree or a test leaks into the package.
leaked=$(find "$work/root" \( -name '*test*' -o -name '*.a' -o -path '*test-pki*' \) -print)
[[ -z "$leaked" ]] || fail "files that do not belong in the package: $leaked"

# Every absolute program a unit starts is in the package.
for unit in "$work"/root/usr/lib/systemd/system/*.service; do
  while IFS= read -r program; do
    case "$program" in
      */%i) program="${program%/%i}" ; [[ -d "$work/root$program" ]] || fail "$unit: no $program/" ;;
      *) [[ -x "$work/root$program" ]] || fail "$(basename "$unit") starts $program, not in the package" ;;
    esac
  done < <(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
done
grep -q '^u ostrel ' "$work/root/usr/lib/sysusers.d/ostrel.conf" || fail "sysusers.d entry has no user ostrel"

for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || { fail "no executable $script"; continue; }
  sh -n "$work/control/$script" || fail "$script: syntax error"
done
grep -q 'systemd-sysusers ostrel.conf' "$work/control/postinst" || fail "postinst creates no account"
grep -q '^Depends:.*libc6' "$work/control/control" || fail "control has no shared-library dependencies"
exit $status
