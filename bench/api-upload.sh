#!/bin/bash
# The job API's upload against the protocol's putFile: 1 GiB each, in turn,
# on one daemon instance of its own; the ratio of their throughputs and the
# daemon's peak resident memory growth over an API upload. Not part of the
# tests.
#
#   bench/api-upload.sh [build-dir] [MiB]      (defaults: build, 1024)
#   RUNS=n: runs of each side (default 3).
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
mib=${2:-1024}

trap bench_cleanup EXIT

bench_instance "$build" \
  "maxMBytesInSpoolDir = $((mib * 3 + 64))" \
  "maxMBytesPerSession = $((mib + 32))" \
  "maxOpenSessions = 2"

python3 "$bench_dir/api_upload.py" --port "$port" --spool "$work/spool" --pid "$daemon_pid" \
  --mib "$mib" --runs "${RUNS:-3}"
