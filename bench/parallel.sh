#!/bin/bash
# Several users uploading at once: 1, 4 and 8 clients each send 256 MiB
# with "putFile" at the same moment (one session each), against as many
# splice(2) copiers side by side (socket -> pipe -> file in 1 MiB pieces)
# fed by the same senders in the same run. Every stored file is checked by
# its digest; the daemon's peak resident memory growth is shown per
# connection. Not part of the tests.
#
#   bench/parallel.sh [build-dir] [MiB]    (defaults: build, 256)
#   RUNS=n: runs of each side per client count (default 3), taken in turn.
#   CLIENTS="1 4 8": the client counts.
#
# Needs python3 and about twice 8 x MiB free under $TMPDIR.
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
mib=${2:-256}
counts=${CLIENTS:-1 4 8}

dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-XXXXXX")
cleanup() {
  bench_cleanup
  rm -rf "$dir"
}
trap cleanup EXIT

most=0
for n in $counts; do [ "$n" -gt "$most" ] && most=$n; done
bench_instance "$build" \
  "maxMBytesInSpoolDir = $(((mib + 32) * (most + 1)))" \
  "maxMBytesPerSession = $((mib + 32))" \
  "maxOpenSessions = $most" \
  "maxOpenConnections = $((most + 4))"

for n in $counts; do
  python3 "$bench_dir/uploads.py" --port "$port" --spool "$work/spool" --pid "$daemon_pid" \
    --work "$dir" --clients "$n" --mib "$mib" --runs "${RUNS:-3}"
done
