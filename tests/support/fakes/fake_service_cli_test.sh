#!/usr/bin/env bash
# The standalone fake as shell-driven tests use it: start, script, call, inspect.
set -euo pipefail
fake=$1
coproc FAKE { exec "$fake" hosted; }
trap 'kill "$FAKE_PID" 2>/dev/null || true' EXIT
read -r port <&"${FAKE[0]}"
base="http://127.0.0.1:$port"

curl -sf -X POST "$base/__fake/routes" \
  -d '{"method":"GET","target":"/api/v1/apps","status":201,"body":"{\"items\":[]}","headers":{"X-Fake":"yes"}}' >/dev/null
answer=$(curl -s -D - -H 'authorization: Bearer t' "$base/api/v1/apps?limit=200&offset=0")
grep -q '^HTTP/1.1 201' <<<"$answer"
grep -qi '^X-Fake: yes' <<<"$answer"
grep -q '{"items":\[\]}' <<<"$answer"

recorded=$(curl -sf "$base/__fake/requests")
grep -q '"target":"/api/v1/apps?limit=200&offset=0"' <<<"$recorded"
grep -q '\["authorization","Bearer t"\]' <<<"$recorded"

# The model provider double lists its models and answers a chat completion.
coproc PROVIDER { exec "$fake" provider --model llama3 --model qwen; }
trap 'kill "$FAKE_PID" "$PROVIDER_PID" 2>/dev/null || true' EXIT
read -r provider_port <&"${PROVIDER[0]}"
provider="http://127.0.0.1:$provider_port"
models=$(curl -sf "$provider/v1/models")
grep -q '"id":"llama3"' <<<"$models"
grep -q '"id":"qwen"' <<<"$models"
completion=$(curl -sf -H 'content-type: application/json' -d '{"model":"qwen","messages":[]}' "$provider/v1/chat/completions")
grep -q '"model":"qwen"' <<<"$completion"

# The pairing double: a pair session, a pairing, and a heartbeat signed with
# the issued secret is accepted while a wrongly signed one is not.
coproc PAIRING { exec "$fake" pairing; }
trap 'kill "$FAKE_PID" "$PROVIDER_PID" "$PAIRING_PID" 2>/dev/null || true' EXIT
read -r pairing_port <&"${PAIRING[0]}"
pairing="http://127.0.0.1:$pairing_port/api/v1"
session=$(curl -sf -H 'authorization: Bearer t' -H 'content-type: application/json' -d '{"deviceId":"d1"}' \
  "$pairing/connect/pair-session" | sed -n 's/.*"pairSessionToken":"\([^"]*\)".*/\1/p')
[ -n "$session" ]
paired=$(curl -sf -H 'authorization: Bearer t' -H 'content-type: application/json' \
  -d "{\"deviceId\":\"d1\",\"deviceName\":\"Desk\",\"models\":[\"m\"],\"pairSessionToken\":\"$session\",\"tunnelUrl\":null}" \
  "$pairing/connect/pair")
secret=$(sed -n 's/.*"tunnelSecret":"\([^"]*\)".*/\1/p' <<<"$paired")
[ -n "$secret" ]
body='{"deviceId":"d1","status":"online"}'
timestamp=1700000000000
signature=$(printf '%s.%s' "$timestamp" "$body" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')
heartbeat() {
  curl -s -o /dev/null -w '%{http_code}' -H 'content-type: application/json' -H "x-brelna-timestamp: $timestamp" \
    -H "x-brelna-signature: $1" -d "$body" "$pairing/internal/ollama/heartbeat"
}
[ "$(heartbeat "$signature")" = 200 ]
[ "$(heartbeat "0$signature")" = 401 ]
beats=$(curl -sf "http://127.0.0.1:$pairing_port/__fake/heartbeats")
grep -q '"accepted":true' <<<"$beats"
grep -q '"accepted":false' <<<"$beats"
# The sign-in double: a password grant's token names its user on the user
# route, and the same token with another signature does not.
coproc SIGNIN { exec "$fake" signin --user ada@example.com pw user-ada; }
trap 'kill "$FAKE_PID" "$PROVIDER_PID" "$PAIRING_PID" "$SIGNIN_PID" 2>/dev/null || true' EXIT
read -r signin_port <&"${SIGNIN[0]}"
signin="http://127.0.0.1:$signin_port/auth/v1"
granted=$(curl -sf -H 'apikey: fake-anon-key' -H 'content-type: application/json' \
  -d '{"email":"ada@example.com","password":"pw"}' "$signin/token?grant_type=password")
access=$(sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p' <<<"$granted")
[ -n "$access" ]
user=$(curl -sf -H 'apikey: fake-anon-key' -H "authorization: Bearer $access" "$signin/user")
grep -q '"id":"user-ada"' <<<"$user"
grep -q '"email":"ada@example.com"' <<<"$user"
user_status() {
  curl -s -o /dev/null -w '%{http_code}' -H 'apikey: fake-anon-key' -H "authorization: Bearer $1" "$signin/user"
}
[ "$(user_status "${access%.*}.c2lnbmF0dXJl")" = 403 ]
echo ok
