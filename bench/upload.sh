#!/bin/bash
# Upload throughput of the daemon: one 1 GiB "putFile" over loopback,
# compared in the same run with a splice(2) copier (socket -> pipe -> file
# in 1 MiB pieces) and with socat receiving the same bytes from the same
# sender; every stored file is checked by its digest, and the daemon's peak
# resident memory is read before and after. Not part of the tests.
#
#   bench/upload.sh [build-dir] [MiB]      (defaults: build, 1024)
#   RUNS=n: runs of each side (default 3), taken in turn.
#
# Needs python3 and socat (scripts/install-deps installs them) and about
# twice the upload size free under $TMPDIR.
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
mib=${2:-1024}
command -v socat >/dev/null || { echo "socat is missing (scripts/install-deps)" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-XXXXXX")  # the plain receivers' files
cleanup() {
  bench_cleanup
  rm -rf "$dir"
}
trap cleanup EXIT

bench_instance "$build" \
  "maxMBytesInSpoolDir = $((mib * 2 + 64))" \
  "maxMBytesPerSession = $((mib + 32))" \
  "maxOpenSessions = 1"

python3 "$bench_dir/uploads.py" --port "$port" --spool "$work/spool" --pid "$daemon_pid" \
  --work "$dir" --clients 1 --mib "$mib" --runs "${RUNS:-3}" --socat
