#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs `systemd-analyze verify`
# on the installed units: the host's, and an instance of the servicer
# template. The prefix is a real folder (no DESTDIR), so the programs the
# units name exist where the units say. verify exits 0 even for unknown keys
# or bad values, so any output at all fails the check. Then the sysusers.d
# and tmpfiles.d entries are applied to an empty scratch root: the account
# must come out as a system account without a login shell, and the state
# folder owned by it with the mode the unit expects. The units' keys that a
# safe first start and the servicers' confinement rest on are checked too.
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
  # verify looks up the units' Documentation=man: pages with man(1): the
  # installed ones.
  out=$(MANPATH="$work/prefix/share/man" systemd-analyze verify "$unit" 2>&1) || status=1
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

# What a safe first start and the servicers' confinement rest on.
host_unit="$units/ostrel-host.service"
servicer_unit="$units/ostrel-servicer@.service"
for line in '^Type=notify$' '^NotifyAccess=main$' '^ExecReload=/bin/kill -HUP \$MAINPID$' \
    '^ExecStart=.* --trusted-list /etc/ostrel/trusted-list\.json( |$)' '^StateDirectoryMode=0750$'; do
  grep -Eq "$line" "$host_unit" || { echo "ostrel-host.service lacks $line" >&2; status=1; }
done
if grep -Eq '^(SupplementaryGroups=.*ostrel|ReadWritePaths=.*/var/lib/ostrel)' "$servicer_unit"; then
  echo "ostrel-servicer@.service gives servicers access to the host's store" >&2
  status=1
fi

root="$work/root"
mkdir -p "$root/etc"
systemd-sysusers --root="$root" "$work/prefix/lib/sysusers.d/ostrel.conf" >/dev/null 2>&1 || {
  echo "systemd-sysusers refused the sysusers.d entry" >&2
  status=1
}
IFS=: read -r name _ uid _ _ _ shell < <(grep '^ostrel:' "$root/etc/passwd" || true)
if [[ "$name" != ostrel || "$shell" != /usr/sbin/nologin || -z "$uid" || "$uid" -ge 1000 ]]; then
  echo "account ostrel not created as a system account with a non-login shell" >&2
  status=1
fi
systemd-tmpfiles --create --root="$root" "$work/prefix/lib/tmpfiles.d/ostrel.conf" >/dev/null 2>&1 || {
  echo "systemd-tmpfiles refused the tmpfiles.d entry" >&2
  status=1
}
state=$(stat -c '%a %u' "$root/var/lib/ostrel" 2>/dev/null || true)
[[ "$state" == "750 $uid" ]] || { echo "/var/lib/ostrel is '$state', not '750 $uid'" >&2; status=1; }
echo "applied the sysusers.d and tmpfiles.d entries to a scratch root"
exit $status
