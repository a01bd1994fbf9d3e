#!/usr/bin/env bash
# The end-to-end demo: makes a demo PKI, signs the loopback sample plugin
# and the sample out-of-process servicer with it, starts ostrel-host on a
# free port and the servicer next to it, sends both kinds of capability a
# few requests with curl, prints each exchange, shows a servicer signed by a
# signer that is not pinned being refused, stops both with SIGTERM and checks
# that they exited 0. `make demo` builds first and then runs
# `scripts/demo.sh build`.
#
# The host admits only servicers that run as services (in no login
# session). Where the demo itself runs inside a login session (a desktop
# shell), it starts the servicer with systemd-run when it may, and otherwise
# starts the host with its development switch
# --dev-admit-login-session-servicers, which the host warns about and shows
# on its status page.
#
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
host="$build/host/service/ostrel-host"
codesign="$build/tools/codesign/ostrel-codesign"
plugin="$build/samples/loopback/libostrel-loopback.so"
wsclient="$build/tools/wsclient/ostrel-wsclient"
servicer="$build/samples/servicer/ostrel-sample-servicer"
registry_tool="$build/tools/registry/ostrel-registry"
for file in "$host" "$codesign" "$plugin" "$wsclient" "$servicer" "$registry_tool"; do
  if [[ ! -x "$file" && ! -f "$file" ]]; then
    echo "demo: $file is missing; run 'make demo' (it builds first)" >&2
    exit 1
  fi
done
command -v curl >/dev/null || { echo "demo: curl is missing (make deps installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo.XXXXXX")
host_pid=
servicer_pid=
refused_pid=
cleanup() {
  local pid
  for pid in "$refused_pid" "$servicer_pid" "$host_pid"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "A demo PKI (root, intermediate, signing certificates, trusted list)"
"$source_dir/scripts/make-test-pki.sh" "$work/pki" >/dev/null
echo "made in $work/pki: anchors/ and trusted-list.json"

step "Signing the loopback sample with the demo signer"
mkdir -p "$work/plugins"
"$codesign" sign --resign --key "$work/pki/trusted.key" --cert "$work/pki/trusted.pem" \
  --chain "$work/pki/trusted-chain.pem" "$plugin" -o "$work/plugins/libostrel-loopback.so"
"$codesign" verify --anchors "$work/pki/anchors" --trusted-list "$work/pki/trusted-list.json" \
  "$work/plugins/libostrel-loopback.so"

step "Signing the sample servicer with the demo signer, and a copy with an unpinned one"
mkdir -p "$work/servicers" "$work/unpinned"
"$codesign" sign --resign --key "$work/pki/trusted.key" --cert "$work/pki/trusted.pem" \
  --chain "$work/pki/trusted-chain.pem" "$servicer" -o "$work/servicers/ostrel-sample-servicer"
"$codesign" sign --resign --key "$work/pki/unpinned.key" --cert "$work/pki/unpinned.pem" \
  --chain "$work/pki/unpinned-chain.pem" "$servicer" -o "$work/unpinned/ostrel-sample-servicer"
chmod 755 "$work/servicers/ostrel-sample-servicer" "$work/unpinned/ostrel-sample-servicer"
echo "signed: $work/servicers/ostrel-sample-servicer (pinned signer)"
echo "signed: $work/unpinned/ostrel-sample-servicer (valid chain, signer not in the trusted list)"

# How the servicer is started: as a service where this shell is one already
# or systemd-run may start one, else with the host's development switch.
in_login_session() {
  local id
  id=$(cat /proc/self/sessionid 2>/dev/null || echo 4294967295)
  [[ "$id" != 4294967295 ]] || grep -q '/session-[^/]*\.scope' /proc/self/cgroup 2>/dev/null
}
run_as_service=()
dev_switch=()
if ! in_login_session; then
  how="this shell is in no login session, so a program it starts counts as a service"
elif [[ -d /run/systemd/system ]] && command -v systemd-run >/dev/null &&
     { [[ $(id -u) -eq 0 ]] || sudo -n true 2>/dev/null; }; then
  run_as_service=(systemd-run --quiet --collect --pipe --uid="$(id -u)" --gid="$(id -g)"
                  --unit="ostrel-demo-servicer-$$")
  [[ $(id -u) -eq 0 ]] || run_as_service=(sudo -n "${run_as_service[@]}")
  how="this shell is in a login session; the servicer is started as a service with systemd-run"
else
  dev_switch=(--dev-admit-login-session-servicers)
  how="this shell is in a login session and systemd-run is not available to it; the host runs"
  how+=" with its development switch --dev-admit-login-session-servicers"
fi

step "Granting the servicer's account the names it registers"
# An account's servicers may register only the names the operator grants.
# The servicer runs under this shell's account, the host's own: it needs no
# entry in the socket's access list, only the names.
grant=("$registry_tool" --registry "$work/registry.db" servicers grant "$(id -un)" --names 'sample/*')
echo "\$ ${grant[*]}"
"${grant[@]}"
"$registry_tool" --registry "$work/registry.db" servicers list | sed 's/^/registry: /'

step "Starting ostrel-host"
token="demo-token-$RANDOM$RANDOM"
servicer_token="servicer-token-$RANDOM$RANDOM"
mkfifo "$work/stdout"
OSTREL_TRUST_ANCHORS="$work/pki/anchors" LOOPBACK_TOKEN="$token" \
  "$host" --plugins "$work/plugins" --trusted-list "$work/pki/trusted-list.json" \
  --http 127.0.0.1:0 --registry "$work/registry.db" --servicer-socket-dir "$work/run" \
  "${dev_switch[@]}" >"$work/stdout" 2>"$work/host.log" &
host_pid=$!
exec 3<"$work/stdout"
base=
while IFS= read -r -t 30 line <&3; do
  echo "host: $line"
  if [[ "$line" == "listening on http://"* ]]; then
    base=${line#listening on }
    break
  fi
done
if [[ -z "$base" ]]; then
  echo "demo: the host did not start; its log:" >&2
  cat "$work/host.log" >&2
  exit 1
fi
# Keep reading the host's output in the background, so it never blocks.
cat <&3 >"$work/stdout.rest" &
if [[ ${#dev_switch[@]} -gt 0 ]]; then
  grep -F 'Development switch' "$work/host.log" | sed 's/^/host log: /'
fi

# show DESCRIPTION CURL-ARGS...: prints the request and the answer.
show() {
  local what=$1
  shift
  step "$what"
  local arg shown="> curl"
  for arg in "$@"; do
    if [[ "$arg" =~ ^[A-Za-z0-9_./:?=@%+-]+$ ]]; then shown+=" $arg"; else shown+=" '$arg'"; fi
  done
  echo "$shown"
  local out status
  out=$(curl -sS -o "$work/body" -w '%{http_code} %{content_type}' "$@") || {
    echo "demo: curl failed" >&2
    exit 1
  }
  status=${out%% *}
  echo "< HTTP $status (${out#* })"
  if [[ "$out" == *json* ]] && command -v python3 >/dev/null; then
    python3 -m json.tool "$work/body" | sed 's/^/< /'
  else
    echo "< $(head -c 400 "$work/body")"
  fi
  echo
  last_status=$status
}
expect() {
  if [[ "$last_status" != "$1" ]]; then
    echo "demo: expected HTTP $1, got $last_status" >&2
    exit 1
  fi
}

show "Echo: the body comes back with its content type" \
  -X POST -H 'Content-Type: text/plain' --data-binary 'hello, plugin' "$base/loopback/echo"
expect 200
show "Reverse" -X POST --data-binary 'stressed' "$base/loopback/reverse"
expect 200
show "Status mapping: 303 is passed on" "$base/loopback/status?code=303"
expect 303
show "Status mapping: 201 is not an allowed status, so it becomes 400" \
  "$base/loopback/status?code=201"
expect 400
show "Token-protected capability, with the token" \
  -H "Authorization: Bearer $token" "$base/loopback/secure"
expect 200
show "Token-protected capability, without a token" "$base/loopback/secure"
expect 403
show "A capability nobody registered" "$base/nobody/home"
expect 404

step "Starting the sample servicer next to the host"
echo "$how"
mkfifo "$work/servicer.out"
# The servicer finds the host's socket through the settings store.
"${run_as_service[@]}" env SAMPLE_SERVICER_TOKEN="$servicer_token" \
  "$work/servicers/ostrel-sample-servicer" --registry "$work/registry.db" \
  >"$work/servicer.out" 2>"$work/servicer.log" &
servicer_pid=$!
exec 4<"$work/servicer.out"
registered=0
while IFS= read -r -t 30 line <&4; do
  echo "servicer: $line"
  [[ "$line" != "registered "* ]] || registered=$((registered + 1))
  [[ $registered -lt 3 ]] || break
done
if [[ $registered -lt 3 ]]; then
  echo "demo: the servicer did not register its capabilities; the host's log:" >&2
  grep -E 'UnixCSSecurityEnforcer|UnixCSM' "$work/host.log" >&2 || cat "$work/host.log" >&2
  exit 1
fi
cat <&4 >"$work/servicer.rest" &

show "Out of process: the time, answered by a worker thread of the servicer" "$base/sample/time"
expect 200
show "Out of process: echo" \
  -X POST -H 'Content-Type: text/plain' --data-binary 'hello, servicer' "$base/sample/echo"
expect 200
show "Out of process, token-guarded: with the token" \
  -H "Authorization: Bearer $servicer_token" "$base/sample/secure"
expect 200
show "Out of process, token-guarded: without a token" "$base/sample/secure"
expect 403
show "Out of process, token-guarded: the servicer revokes the token with the host" \
  -X POST --data-binary "" -H "Authorization: Bearer $servicer_token" "$base/sample/secure/revoke"
expect 200
show "Out of process, token-guarded: the revoked token is refused" \
  -H "Authorization: Bearer $servicer_token" "$base/sample/secure"
expect 403

step "A servicer signed by a signer that is not pinned is refused"
"$work/unpinned/ostrel-sample-servicer" --registry "$work/registry.db" \
  >"$work/refused.out" 2>"$work/refused.log" &
refused_pid=$!
# Bounded wait for the host's refusal line.
refusal=$(timeout 30 grep -m1 -F 'File certificate is not trusted.' \
  <(tail -n +1 -f "$work/host.log") || true)
kill -TERM "$refused_pid" 2>/dev/null || true
wait "$refused_pid" 2>/dev/null || true
refused_pid=
if [[ -z "$refusal" ]]; then
  echo "demo: the host did not refuse the unpinned servicer; its log:" >&2
  cat "$work/host.log" >&2
  exit 1
fi
echo "the host's log:"
grep -E 'Refused the process|not trusted|whitelist' "$work/host.log" | sed 's/^/host log: /'

show "The status page: both kinds of capability, the connected servicer, the refusal" \
  "$base/_ostrel/status"
expect 200

step "A WAMP session over WebSocket with loopback/wamp, which echoes every message"
ws_base="ws://${base#http://}"
echo "> ostrel-wsclient --subprotocol wamp.2.json $ws_base/loopback/wamp '[1,\"realm1\",{}]'"
ws_ok=1
"$wsclient" --timeout 2 --subprotocol wamp.2.json "$ws_base/loopback/wamp" \
  '[1,"realm1",{}]' >"$work/ws.out" 2>&1 || ws_ok=
sed 's/^/  /' "$work/ws.out"
if [[ -z "$ws_ok" ]]; then
  echo "demo: the WebSocket exchange failed" >&2
  exit 1
fi

step "Stopping the servicer and the host with SIGTERM"
if [[ ${#run_as_service[@]} -gt 0 ]]; then
  as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo -n)
  "${as_root[@]}" systemctl kill --signal=TERM "ostrel-demo-servicer-$$.service"
else
  kill -TERM "$servicer_pid"
fi
servicer_status=0
wait "$servicer_pid" || servicer_status=$?
servicer_pid=
kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=
wait || true
sed 's/^/servicer: /' "$work/servicer.rest"
sed 's/^/host: /' "$work/stdout.rest"
if [[ $servicer_status -ne 0 ]]; then
  echo "demo: the servicer exited with $servicer_status; its log:" >&2
  cat "$work/servicer.log" >&2
  exit 1
fi
echo "the servicer exited 0"
if [[ $status -ne 0 ]]; then
  echo "demo: the host exited with $status; its log:" >&2
  cat "$work/host.log" >&2
  exit 1
fi
echo "the host exited 0"
step "Demo complete"
