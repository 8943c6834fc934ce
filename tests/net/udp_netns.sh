#!/bin/sh
# Runs a test inside a new user and network namespace, where only loopback
# exists, so multicast never leaves the test. Exits 77 (skipped) where the
# system refuses to make one.
if ! unshare -rn true 2>/dev/null; then
  echo "skipped: cannot create a network namespace here (unshare -rn refused)"
  exit 77
fi
exec unshare -rn "$@"
