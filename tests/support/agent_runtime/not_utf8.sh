#!/usr/bin/env bash
# Output that is not UTF-8 in the middle of the error stream, more written
# to that stream after it, and a last line without its line end.
echo "before"
printf 'err before\n' >&2
printf 'bad \377 bytes\n' >&2
sleep 0.2
printf 'after the bad line\n' >&2
printf 'last line without end'
