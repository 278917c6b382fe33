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
echo ok
