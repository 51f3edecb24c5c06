#!/bin/bash
# The daemon's resident memory idle and under load: CLIENTS clients at once
# (default 20) each upload MIB MiB (default 8) in 16 KiB-sized pieces and
# burn them on the fly on four simulated writers in their fastest mode,
# while a browser loads the status page. The resident set is sampled every
# 50 ms; the kernel's own peak (VmHWM) is shown beside it (the kernel counts
# resident pages per CPU and approximately, so the two may differ a little).
#
#   bench/memory.sh [BUILD_DIR]     (default: build)
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
clients=${CLIENTS:-20}
mib=${MIB:-8}
trap bench_cleanup EXIT

vdir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-vdrive-XXXXXX")
trap 'bench_cleanup; rm -rf "$vdir"' EXIT
"$build/kelvane-vdrive" --dir "$vdir" reset --writers 4 > /dev/null
"$build/kelvane-vdrive" --dir "$vdir" speed fast > /dev/null
"$build/kelvane-vdrive" --dir "$vdir" autofeed cd-r --delay 0 > /dev/null
BENCH_VDRIVE=$vdir bench_instance "$build" "ejectOnDone = on" "waitForCD = 2" \
  "maxOpenConnections = $((clients + 10))" "maxOpenSessions = $((clients + 5))" \
  "maxMBytesPerSession = $((mib + 8))" "maxMBytesInSpoolDir = $(((mib + 8) * clients + 64))"
sleep 1
idle=$(bench_rss_kib)

PYTHONPATH="$bench_dir" python3 - "$port" "$clients" "$mib" > "$work/load.out" << 'EOF' &
import socket, sys, threading, time
from klvp import Connection
port, clients, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
done = threading.Event()
failures = []

def client(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    daemon = Connection(s)
    reply = daemon.reply
    daemon.hello()
    s.sendall(b"newSession m%d\n" % i)
    reply()
    data = bytes((i * 7 + k) & 255 for k in range(65536)) * (mib * 16)
    s.sendall(b"putFile big.bin %d 644 0\n" % len(data) + data)
    r = reply()
    if r != "OK file stored":
        failures.append(r)
    s.sendall(b"burnSession\n")
    r = reply()
    if r != "OK cdrecord success":
        failures.append(r)
    s.close()

def browser():
    while not done.is_set():
        try:
            b = socket.create_connection(("127.0.0.1", port), timeout=30)
            b.sendall(b"GET /status.html HTTP/1.0\r\n\r\n")
            while b.recv(65536):
                pass
            b.close()
        except OSError as e:
            failures.append(str(e))
        time.sleep(0.02)

threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
web = threading.Thread(target=browser)
web.start()
for t in threads:
    t.start()
for t in threads:
    t.join()
done.set()
web.join()
print("failures: %d %s" % (len(failures), " | ".join(failures[:5])))
EOF
load=$!
peak=0
while kill -0 "$load" 2> /dev/null; do
  r=$(bench_rss_kib)
  [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.05
done
wait "$load"
sleep 2
after=$(bench_rss_kib)
hwm=$(bench_hwm_kib)

echo "resident memory of the daemon, $clients clients uploading $mib MiB each and burning on 4 writers"
echo "idle                  : $idle KiB"
echo "under load (sampled)  : $peak KiB at most"
echo "peak (VmHWM)          : $hwm KiB"
echo "after the load        : $after KiB"
echo "load: $(cat "$work/load.out")"
