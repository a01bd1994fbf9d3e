#!/usr/bin/env bash
# The end-to-end demo: makes a demo PKI, signs the loopback sample plugin
# with it, starts ostrel-host on a free port, sends it a few requests with
# curl, prints each exchange, stops the host with SIGTERM and checks that it
# exited 0. `make demo` builds first and then runs `scripts/demo.sh build`.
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
for file in "$host" "$codesign" "$plugin" "$wsclient"; do
  if [[ ! -x "$file" && ! -f "$file" ]]; then
    echo "demo: $file is missing; run 'make demo' (it builds first)" >&2
    exit 1
  fi
done
command -v curl >/dev/null || { echo "demo: curl is missing (make deps installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo.XXXXXX")
host_pid=
cleanup() {
  if [[ -n "$host_pid" ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill -KILL "$host_pid" 2>/dev/null || true
  fi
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

step "Starting ostrel-host"
token="demo-token-$RANDOM$RANDOM"
mkfifo "$work/stdout"
OSTREL_TRUST_ANCHORS="$work/pki/anchors" LOOPBACK_TOKEN="$token" \
  "$host" --plugins "$work/plugins" --trusted-list "$work/pki/trusted-list.json" \
  --http 127.0.0.1:0 --registry "$work/registry.db" \
  >"$work/stdout" 2>"$work/host.log" &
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
show "The status page" "$base/_ostrel/status"
expect 200

step "A WAMP session over WebSocket with loopback/wamp, which echoes every message"
ws_base="ws://${base#http://}"
echo "> ostrel-wsclient --subprotocol wamp.2.json $ws_base/loopback/wamp '[1,\"realm1\",{}]'"
# The plugin manager may hand a session's first message to one listener
# thread before another has recorded the session's opening; the library's
# answer is then lost. A new session is tried then, at most three times.
ws_ok=
for attempt in 1 2 3; do
  if "$wsclient" --timeout 2 --subprotocol wamp.2.json "$ws_base/loopback/wamp" \
    '[1,"realm1",{}]' >"$work/ws.out" 2>&1; then
    ws_ok=1
    break
  fi
  echo "(session $attempt: $(tail -n 1 "$work/ws.out"); trying a new session)"
done
sed 's/^/  /' "$work/ws.out"
if [[ -z "$ws_ok" ]]; then
  echo "demo: the WebSocket exchange failed" >&2
  exit 1
fi

step "Stopping the host with SIGTERM"
kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=
wait || true
sed 's/^/host: /' "$work/stdout.rest"
if [[ $status -ne 0 ]]; then
  echo "demo: the host exited with $status; its log:" >&2
  cat "$work/host.log" >&2
  exit 1
fi
echo "the host exited 0"
step "Demo complete"
