#!/usr/bin/env bash
# Writes to both streams, with an empty error line among them, and fails.
echo "Cloning into hermes-agent"
echo first >&2
echo >&2
echo second >&2
echo third >&2
exit 2
