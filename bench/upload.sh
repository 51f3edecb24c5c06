#!/bin/bash
# Upload throughput of the daemon: one 1 GiB "putFile" over loopback,
# compared with a plain loopback socket-to-file copy (socat) of the same
# bytes measured in the same run, and the daemon's resident memory before
# and after. Not part of the tests.
#
#   bench/upload.sh [build-dir] [MiB]      (defaults: build, 1024)
#   RUNS=n: runs of each side (default 3); the best of each is compared.
#
# Needs socat (scripts/install-deps installs it) and about twice the upload
# size free under $TMPDIR. The kernel counts resident memory per CPU and
# approximately, so changes of a few hundred KiB are noise.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mib=${2:-1024}
bytes=$((mib * 1024 * 1024))
command -v socat >/dev/null || { echo "socat is missing (scripts/install-deps)" >&2; exit 1; }
[ -x "$build/kelvane" ] || { echo "no $build/kelvane: build first" >&2; exit 1; }

# shellcheck source=bench/daemon.sh
source "$here/bench/daemon.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-XXXXXX")  # the plain copy's file
cleanup() {
  bench_cleanup
  rm -rf "$dir"
}
trap cleanup EXIT

# --- the plain copy: socat from a socket into a file ---------------------------
plainCopy() {
  local port
  port=$(bench_free_port)
  socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "CREATE:$dir/plain.bin" &
  local listener=$!
  sleep 0.3  # no probe: the listener takes one connection only
  local start
  start=$(now)
  head -c "$bytes" /dev/zero | socat -u - "TCP:127.0.0.1:$port"
  wait "$listener"
  echo "$(now) - $start" | bc -l
  [ "$(stat -c %s "$dir/plain.bin")" = "$bytes" ] || { echo "plain copy incomplete" >&2; exit 1; }
  rm -f "$dir/plain.bin"
}

# --- the daemon ------------------------------------------------------------------
bench_instance "$build" \
  "maxMBytesInSpoolDir = $((mib * 2 + 64))" \
  "maxMBytesPerSession = $((mib + 32))" \
  "maxOpenSessions = 1"

# One client: skip the first-byte wait with "KLVP", open a session, upload
# the bytes with putFile and quit once the reply has come.
upload() {
  local n=$1 name=$2
  { printf 'KLVP / HTTP/1.0\r\n\r\nnewSession\nputFile %s %d 644 0\n' "$name" "$n"
    head -c "$n" /dev/zero
    printf 'quit\n'
  } | socat -t 600 - "TCP:127.0.0.1:$port"
}

# Both sides write through the page cache; its write-back of the previous
# run must not be charged to the next one.
settle() { sync; sleep 1; }


upload 1048576 warmup >"$dir/warmup.out"
grep -q '^OK file stored' "$dir/warmup.out" || { echo "warm-up upload failed:" >&2; cat "$dir/warmup.out" >&2; exit 1; }
before=$(bench_hwm_kib)
runs=${RUNS:-3}
plains=() uploads=()
for _ in $(seq "$runs"); do
  settle
  plains+=("$(plainCopy)")
  settle
  start=$(now)
  upload "$bytes" big >"$dir/upload.out"
  uploads+=("$(echo "$(now) - $start" | bc -l)")
  grep -q '^OK file stored' "$dir/upload.out" || { echo "upload failed:" >&2; cat "$dir/upload.out" >&2; exit 1; }
done
after=$(bench_hwm_kib)
plain=$(best "${plains[@]}")
elapsed=$(best "${uploads[@]}")

printf 'upload of %d MiB over loopback, best of %d runs each\n' "$mib" "$runs"
printf '  plain runs (s): %s\n  daemon runs (s): %s\n' "${plains[*]}" "${uploads[*]}"
printf '  plain socket-to-file copy: %6.2f s  %8.1f MiB/s\n' "$plain" "$(echo "$mib / $plain" | bc -l)"
printf '  daemon putFile:            %6.2f s  %8.1f MiB/s\n' "$elapsed" "$(echo "$mib / $elapsed" | bc -l)"
printf '  ratio (daemon / plain):    %6.2f\n' "$(echo "$plain / $elapsed" | bc -l)"
printf '  daemon peak resident memory (VmHWM): %d KiB before, %d KiB after (change %d KiB)\n' \
  "$before" "$after" "$((after - before))"
