#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback up, so that tests may listen on
# the unit's fixed ports and nothing they do can reach another network. Used as the launcher of the link
# tests (and of their discovery).
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
exec unshare $flags sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
