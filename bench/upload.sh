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

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mib=${2:-1024}
command -v socat >/dev/null || { echo "socat is missing (scripts/install-deps)" >&2; exit 1; }
[ -x "$build/kelvane" ] || { echo "no $build/kelvane: build first" >&2; exit 1; }

# shellcheck source=bench/daemon.sh
source "$here/bench/daemon.sh"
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

python3 "$here/bench/uploads.py" --port "$port" --spool "$work/spool" --pid "$daemon_pid" \
  --work "$dir" --clients 1 --mib "$mib" --runs "${RUNS:-3}" --socat
