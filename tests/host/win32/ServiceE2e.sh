#!/bin/bash
# The real host under Wine's service control manager, from a deployed
# folder: `cmake --install` into a folder whose path holds a blank,
# ostrel-host.exe registered from there with --install-service under a name
# of this run's own, started with `sc start`, asked over HTTP from Linux (the
# signed loopback sample, an in-process plugin), stopped with `sc stop` (the
# host's ordered stop: "stopped", exit code 0) and removed with
# --remove-service. WINEPATH is unset throughout: the manager starts the
# service without the caller's environment anyway.
#
# The service's command line carries paths with blanks, one of them a
# folder ending in a backslash (the case that a quote left unescaped would
# turn into one argument swallowing the next), and the host is shown to
# have read each argument whole: it serves the plugin under those anchors,
# writes its access log at its path and listens at the port given after it.
#
# Found out under Wine 8.0 (docs/windows.md): the manager runs a service as
# the prefix's user whatever its account, and gives it the prefix's default
# environment, not its key's `Environment` value, so the trust anchors are
# passed as --trust-anchors.
#
# Leftovers: services of this test whose run is gone (a killed run, its trap
# never ran) are stopped and removed first; this run's service is stopped
# and removed on every way out.
#
# usage: ServiceE2e.sh BUILD_DIR PKI_DIR LOOPBACK_DLL WINEPREFIX
set -u
build=$1 pki=$2 loopback=$3
export WINEPREFIX=$4 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset WINEPATH DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
name="ostrel-e2e-$$-$RANDOM"
services='HKLM\System\CurrentControlSet\Services'

# Waits up to $2 seconds for service $1 to reach state $3 (RUNNING, STOPPED);
# the last `sc query` output stays in $status. A stopped service ends the
# wait for any state.
wait_state() {
  for _ in $(seq $(($2 * 5))); do
    status=$(wine sc query "$1" 2>&1)
    grep -q "STATE *: *[0-9]* *$3" <<<"$status" && return 0
    grep -q "STATE *: *1 *STOPPED" <<<"$status" && return 1
    sleep 0.2
  done
  return 1
}
# Stops and removes service $1, whatever state it is in.
drop_service() {
  wine sc query "$1" >/dev/null 2>&1 || return 0
  wine sc stop "$1" >/dev/null 2>&1
  wait_state "$1" 60 STOPPED
  wine sc delete "$1" >/dev/null 2>&1
}
cleanup() {
  drop_service "$name"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAILED: $*"
  [ -n "${status:-}" ] && echo "--- last status: $status"
  exit 1
}
winpath() {
  local path=${1//\//\\}
  echo "Z:$path"
}

# Leftovers of runs that are gone: ostrel-e2e-PID-N whose PID is no process.
sweep() {
  wine reg query "$services" 2>/dev/null | tr -d '\r' | sed -n 's/.*\\\(ostrel-e2e-[0-9]*-[0-9]*\)$/\1/p' |
    while read -r old; do
      pid=${old#ostrel-e2e-}
      pid=${pid%%-*}
      kill -0 "$pid" 2>/dev/null || drop_service "$old"
    done
}

prefix="$work/Ostrel Host"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
host="$prefix/bin/ostrel-host.exe"

# A leftover of a run that was killed: registered, its run gone.
(exit 0) &
gone=$!
wait "$gone"
leftover="ostrel-e2e-$gone-0"
wine sc create "$leftover" binPath= "\"$(winpath "$host")\" --service --service-name $leftover" \
  >/dev/null || fail "sc create $leftover"
sweep
wine sc query "$leftover" >/dev/null 2>&1 && fail "the leftover service $leftover is still there"

mkdir -p "$work/plugin dir" "$work/store dir" "$work/anchors dir" "$work/log dir"
cp "$loopback" "$work/plugin dir/"
cp "$pki"/anchors/* "$work/anchors dir/"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"

# Registered from the deployed folder, nothing on PATH.
wine "$host" --install-service --service-name "$name" \
  --trust-anchors "$(winpath "$work/anchors dir")\\" \
  --trusted-list "$(winpath "$pki/trusted-list.json")" \
  --plugin "$(winpath "$work/plugin dir/$(basename "$loopback")")" \
  --registry "$(winpath "$work/store dir/registry.db")" \
  --access-log "$(winpath "$work/log dir/access.log")" \
  --http "127.0.0.1:$port" >"$work/install-service.log" 2>&1 ||
  { cat "$work/install-service.log"; fail "--install-service"; }
grep -q "^Installed the service $name " "$work/install-service.log" ||
  fail "no install line: $(cat "$work/install-service.log")"
image=$(wine reg query "$services\\$name" /v ImagePath | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
expected="\"$(winpath "$host")\" --service --service-name $name --trust-anchors \"$(winpath "$work/anchors dir")\\\\\" "
[ "${image#"$expected"}" != "$image" ] || fail "the service's command line is $image"

wine sc start "$name" >/dev/null || fail "sc start"
wait_state "$name" 90 RUNNING || fail "the service did not run"

body=$(curl -s -m 10 -X POST -H 'Content-Type: text/plain' --data 'through the service' \
  "$url/loopback/echo")
[ "$body" = "through the service" ] || fail "loopback/echo answered '$body'"
body=$(curl -s -m 10 -X POST --data 'abc' "$url/loopback/reverse")
[ "$body" = "cba" ] || fail "loopback/reverse answered '$body'"
grep -q "/loopback/echo" "$work/log dir/access.log" || fail "no access log line"
[ -f "$work/store dir/registry.db" ] || fail "no store at the path given"

wine sc stop "$name" >/dev/null || fail "sc stop"
wait_state "$name" 60 STOPPED || fail "the service did not stop"
grep -q "WIN32_EXIT_CODE *: *0 " <<<"$status" || fail "the service's exit code"
grep -q "SERVICE_EXIT_CODE *: *0 " <<<"$status" || fail "the service's own exit code"
curl -s -m 5 -o /dev/null "$url/loopback/echo" && fail "the gateway answers after the stop"

wine "$host" --remove-service --service-name "$name" >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "--remove-service"; }
grep -q "^Removed the service $name" "$work/remove.log" || fail "no remove line"
wine sc query "$name" >/dev/null 2>&1 && fail "the service is still registered"
echo "PASSED"
