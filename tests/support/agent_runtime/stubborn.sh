#!/usr/bin/env bash
# Ignores SIGTERM, starts a child in a session of its own and one in its
# group, and never ends by itself. The sleeps' lengths are the marks that
# tests look for in the process list; each test runs a copy with lengths of
# its own.
trap '' TERM
setsid sleep 777.25 </dev/null >/dev/null 2>&1 &
sleep 777.5 &
echo "stubborn: running"
wait
