#!/bin/bash
# The job API's upload against the protocol's putFile: 1 GiB each, in turn,
# on one daemon instance of its own; the ratio of their throughputs and the
# daemon's peak resident memory growth over an API upload. Not part of the
# tests.
#
#   bench/api-upload.sh [build-dir] [MiB]      (defaults: build, 1024)
#   RUNS=n: runs of each side (default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mib=${2:-1024}
[ -x "$build/kelvane" ] || { echo "no $build/kelvane: build first" >&2; exit 1; }

# shellcheck source=bench/daemon.sh
source "$here/bench/daemon.sh"
trap bench_cleanup EXIT

bench_instance "$build" \
  "maxMBytesInSpoolDir = $((mib * 3 + 64))" \
  "maxMBytesPerSession = $((mib + 32))" \
  "maxOpenSessions = 2"

python3 "$here/bench/api_upload.py" --port "$port" --spool "$work/spool" --pid "$daemon_pid" \
  --mib "$mib" --runs "${RUNS:-3}"
