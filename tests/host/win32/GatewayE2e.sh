#!/bin/bash
# The Windows host end to end under Wine: ostrel-host.exe with its HTTP
# gateway on 127.0.0.1 and its named-pipe listener, the signed sample
# servicer connected over the pipe through the servicer library, requests
# sent with curl from Linux. Then an unsigned servicer and one signed by a
# signer outside the trusted list are refused with their lines, and the host is restarted on a new
# pipe: the servicer finds it in the settings store, registers again and
# serves again.
#
# Wine runs every program in session 1 as one user, so the host admits
# servicers outside session 0 (--dev-admit-login-session-servicers) and
# the servicer's account is that user; the pipe's access list and the
# session 0 rule are what Wine does not enforce (docs/windows.md).
#
# usage: GatewayE2e.sh BIN_DIR PKI_DIR UNPINNED_SERVICER UNSIGNED_SERVICER WINEPREFIX WINEPATH
set -u
bin=$1 pki=$2 unpinned=$3 unsigned=$4
# The project's DLLs too: the unpinned and unsigned copies live in folders
# of their own.
export WINEPREFIX=$5 WINEPATH="$6;Z:$bin" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# The host's and the servicers' lines on their standard error, into the logs.
export GLOG_logtostderr=1
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for log in "$work"/*.log; do echo "--- $log"; tail -n 30 "$log"; done
  exit 1
}
# Waits up to 30 s for a line matching $2 in file $1.
wait_line() {
  for _ in $(seq 300); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
store="Z:$work/registry.db"
account=$(id -un)

start_host() {
  OSTREL_TRUST_ANCHORS="Z:$pki/anchors" wine "$bin/ostrel-host.exe" --http 127.0.0.1:0 \
    --registry "$store" --trusted-list "Z:$pki/trusted-list.json" \
    --dev-admit-login-session-servicers >"$work/$1.log" 2>&1 &
  pids+=($!)
  host_pid=$!
  wait_line "$work/$1.log" "listening on http://" || fail "the host did not start"
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/$1.log" | head -n 1)
}

# The servicer's account may register the sample's names.
wine "$bin/ostrel-registry.exe" --registry "$store" servicers add "$account" --names 'sample/*' \
  >"$work/registry.log" 2>&1 || fail "ostrel-registry servicers add"

start_host host
wine "$bin/ostrel-sample-servicer.exe" --registry "$store" --host-account "$account" \
  >"$work/servicer.log" 2>&1 &
pids+=($!)
for name in sample/echo sample/time sample/secure; do
  wait_line "$work/servicer.log" "^registered $name" || fail "$name was not registered"
done

body=$(curl -s -m 10 -X POST -H 'Content-Type: text/plain' --data 'over the pipe' "$url/sample/echo")
[ "$body" = "over the pipe" ] || fail "sample/echo answered '$body'"
curl -s -m 10 "$url/sample/time" | grep -q '"answeredBy":"worker thread"' || fail "sample/time"
status=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$url/sample/secure")
[ "$status" = 403 ] || fail "sample/secure without a token answered $status"
status=$(curl -s -m 10 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer sample-demo-token' \
  "$url/sample/secure")
[ "$status" = 200 ] || fail "sample/secure with the token answered $status"

# Signed, but not by a signer of the trusted list: refused before an agent.
wine "$unpinned" --registry "$store" --host-account "$account" >"$work/unpinned.log" 2>&1 &
pids+=($!)
wait_line "$work/host.log" "File certificate is not trusted." || fail "the unpinned servicer"
grep -q "^registered" "$work/unpinned.log" && fail "the unpinned servicer registered"
wine "$unsigned" --registry "$store" --host-account "$account" >"$work/unsigned.log" 2>&1 &
pids+=($!)
wait_line "$work/host.log" "File certificate is not signed by a trusted root." ||
  fail "the unsigned servicer"
grep -q "^registered" "$work/unsigned.log" && fail "the unsigned servicer registered"

# The host goes; a new one makes a new pipe, and the servicer comes back.
kill "$host_pid"
wait "$host_pid" 2>/dev/null
first=$(grep -c '^connected to' "$work/servicer.log")
start_host host2
for _ in $(seq 300); do
  [ "$(grep -c '^connected to' "$work/servicer.log")" -gt "$first" ] && break
  sleep 0.1
done
wait_line "$work/host2.log" "Register source: sample/echo complete" || fail "no registration again"
body=$(curl -s -m 10 -X POST --data 'again' "$url/sample/echo")
[ "$body" = "again" ] || fail "sample/echo after the restart answered '$body'"
echo "PASSED"
