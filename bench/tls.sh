#!/bin/bash
# TLS on the daemon's port: a 1 GiB upload through TLS against the same
# upload in plain, in the same run and to the same daemon (tls_upload.py),
# and the daemon's idle resident memory with TLS configured against an
# instance without it. Not part of the tests.
#
#   bench/tls.sh [build-dir] [MiB]      (defaults: build, 1024)
#   RUNS=n: runs of each side (default 3), taken in turn.
#
# Needs python3 and openssl (scripts/install-deps installs them) and about
# twice the upload size free under $TMPDIR.
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
mib=${2:-1024}

certs=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-tls-XXXXXX")
cleanup() {
  bench_cleanup
  rm -rf "$certs"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$certs/key.pem" -out "$certs/cert.pem" 2> /dev/null
chmod 600 "$certs/key.pem"

# Idle memory: the same instance without and with TLS, each given time to
# settle; resident in all, and of it the process's own (anonymous) pages and
# the pages of files (the program and the shared libraries, shared with
# every other process that maps them).
idle_rss() {
  bench_instance "$build" "$@"
  sleep 2
  awk '/^(VmRSS|RssAnon|RssFile)/ {printf "%s %s ", $1, $2}' "/proc/$daemon_pid/status"
  bench_cleanup
}
plain=$(idle_rss)
tls=$(idle_rss "TLScertificateFile = $certs/cert.pem" "TLSkeyFile = $certs/key.pem")
echo "idle, KiB: plain:          $plain"
echo "idle, KiB: TLS configured: $tls  (target: within 8 MiB = 8192 KiB)"

bench_instance "$build" \
  "TLScertificateFile = $certs/cert.pem" "TLSkeyFile = $certs/key.pem" \
  "maxMBytesInSpoolDir = $((mib * 2 + 64))" \
  "maxMBytesPerSession = $((mib + 32))" \
  "maxOpenSessions = 1"
python3 "$bench_dir/tls_upload.py" --port "$port" --spool "$work/spool" --pid "$daemon_pid" \
  --ca "$certs/cert.pem" --mib "$mib" --runs "${RUNS:-3}"
echo "after the uploads: resident $(bench_rss_kib) KiB, peak $(bench_hwm_kib) KiB"
