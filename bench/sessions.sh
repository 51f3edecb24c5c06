#!/bin/bash
# Session slots against writers: four clients at once each open a session,
# upload an ISO image of SIZE MiB (default 300) and burn it, on four
# simulated writers in their fastest mode, with the default spool (1600 MB,
# 800 MB per session). Measured twice in the same run: with two session
# slots (what maxOpenSessions = auto gave such a machine before every writer
# got a session of its own: 1600 / 800) and with auto; each time also one
# client alone. The figure is how much longer four take than one.
#
#   bench/sessions.sh [BUILD_DIR]     (default: build)
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
size=${SIZE:-300}
runs=${RUNS:-3}
vdir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-vdrive-XXXXXX")
images=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-images-XXXXXX")
trap 'bench_cleanup; rm -rf "$vdir" "$images"' EXIT

mkdir -p "$images/tree"
head -c "$((size * 1024 * 1024))" /dev/urandom > "$images/tree/data.bin"
mkisofs -quiet -R -o "$images/image.iso" "$images/tree" 2> /dev/null || genisoimage -quiet -R -o "$images/image.iso" "$images/tree"
rm -rf "$images/tree"

# The seconds CLIENTS clients take, started together, from their first
# command to the last burn's end.
burn_at_once() {
  PYTHONPATH="$bench_dir" python3 - "$port" "$1" "$images/image.iso" << 'EOF'
import os, socket, sys, threading, time
from klvp import Connection
port, clients, image = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
size = os.path.getsize(image)
failures = []
start = threading.Barrier(clients + 1)

def client(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    daemon = Connection(s, "sessions.sh")
    daemon.hello()
    start.wait()
    for line, want in (("newSession s%d" % i, "OK"),):
        r = daemon.command(line)
        if not r.startswith(want):
            failures.append(r)
            return
    s.sendall(b"putTrack iso %d\n" % size)
    with open(image, "rb") as f:
        while True:
            piece = f.read(1 << 20)
            if not piece:
                break
            s.sendall(piece)
    r = daemon.reply()
    if not r.startswith("OK"):
        failures.append(r)
        return
    r = daemon.command("burnSession")
    if r != "OK cdrecord success":
        failures.append(r)
    daemon.command("quit")
    s.close()

threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
for t in threads:
    t.start()
start.wait()
began = time.monotonic()
for t in threads:
    t.join()
if failures:
    sys.exit("sessions.sh: " + " | ".join(failures[:5]))
print("%.3f" % (time.monotonic() - began))
EOF
}

measure() {
  local label=$1 sessions=$2 one four
  local ones=() fours=()
  rm -rf "$vdir" && mkdir -p "$vdir"
  "$build/kelvane-vdrive" --dir "$vdir" reset --writers 4 > /dev/null
  "$build/kelvane-vdrive" --dir "$vdir" speed fast > /dev/null
  "$build/kelvane-vdrive" --dir "$vdir" autofeed cd-r --delay 0 > /dev/null
  BENCH_VDRIVE=$vdir bench_instance "$build" "ejectOnDone = on" "ejectOnReservation = off" "waitForCD = 2" \
    "maxOpenSessions = $sessions" "maxMBytesInSpoolDir = 1600" "maxMBytesPerSession = 800"
  sleep 1
  for _ in $(seq "$runs"); do
    ones+=("$(burn_at_once 1)")
    fours+=("$(burn_at_once 4)")
  done
  one=$(best "${ones[@]}")
  four=$(best "${fours[@]}")
  slots=$(python3 -c 'import json, sys, urllib.request
print(json.load(urllib.request.urlopen("http://127.0.0.1:%s/status.json" % sys.argv[1]))["sessions"]["slots"])' "$port")
  bench_cleanup
  printf '%-28s one %6.2f s   four at once %6.2f s   ratio %5.2f   (%s)\n' "$label" "$one" "$four" \
    "$(echo "$four / $one" | bc -l)" "$slots slots"
}

echo "four clients burning a $size MiB image each on four simulated writers, best of $runs"
measure "two slots (before)" 2
measure "auto (every writer a slot)" auto
