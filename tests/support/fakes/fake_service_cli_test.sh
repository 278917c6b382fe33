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
echo ok
