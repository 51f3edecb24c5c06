#!/bin/bash
# Status-page requests per second under 50 concurrent clients, against a
# static file of the same size served by nginx, in the same run. The page
# is taken from the daemon first and written to nginx's document root.
# Both servers are pinned to the same two CPUs (when the machine has at
# least four; the load generator gets the others), every request asks for
# "Connection: close" because the daemon answers one request per connection,
# and nginx runs from a temporary configuration on a loopback port.
#
#   bench/status.sh [BUILD_DIR]      (default: build)
#   SECONDS_EACH=n (default 10), CONNECTIONS=n (default 50)
#
# Needs nginx and wrk: scripts/install-bench-deps.
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
duration=${SECONDS_EACH:-10}
connections=${CONNECTIONS:-50}
for tool in nginx wrk taskset; do
  command -v "$tool" > /dev/null || { echo "status.sh: $tool is missing (scripts/install-bench-deps)" >&2; exit 1; }
done
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2> /dev/null || true
    wait "$nginx_pid" 2> /dev/null || true
  fi
  bench_cleanup
}
trap cleanup EXIT

cpus=$(nproc)
servers=""
client=""
if [ "$cpus" -ge 4 ]; then
  servers="0,1"
  client="2-$((cpus - 1))"
fi
pin_pid() { [ -z "$servers" ] || taskset -a -p -c "$servers" "$1" > /dev/null; }
run_client() { if [ -n "$client" ]; then taskset -c "$client" "$@"; else "$@"; fi; }

bench_instance "$build"
pin_pid "$daemon_pid"
curl_page() {
  python3 - "$1" << 'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
data = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    data += d
sys.stdout.buffer.write(data.split(b"\r\n\r\n", 1)[1])
EOF
}
mkdir -p "$work/www"
curl_page "$port" > "$work/www/status.html"
page_bytes=$(stat -c %s "$work/www/status.html")
chmod 755 "$work" "$work/www"  # nginx's workers run as an unprivileged user
chmod 644 "$work/www/status.html"
grep -q '</html>' "$work/www/status.html" || { echo "status.sh: no status page" >&2; exit 1; }

nginx_port=$(bench_free_port)
cat > "$work/nginx.conf" << EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<> "/dev/tcp/127.0.0.1/$nginx_port") 2> /dev/null && break
  sleep 0.05
done
pin_pid "$nginx_pid"
# The workers were forked before the master was pinned.
for w in $(pgrep -P "$nginx_pid"); do pin_pid "$w"; done

measure() {  # port -> requests per second
  run_client wrk -t 4 -c "$connections" -d "${duration}s" -H "Connection: close" \
    -H "Host: 127.0.0.1" "http://127.0.0.1:$1/status.html" > "$work/wrk.out" 2>&1
  if grep -q "Non-2xx" "$work/wrk.out"; then
    echo "status.sh: error answers from port $1:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/^Requests\/sec/ {print $2}' "$work/wrk.out"
}
rss_before=$(bench_rss_kib)
daemon_rps=$(measure "$port")
errors=$(grep -E "Socket errors" "$work/wrk.out" || true)
rss_after=$(bench_rss_kib)
hwm=$(bench_hwm_kib)
nginx_rps=$(measure "$nginx_port")

echo "status page, $page_bytes bytes, $connections connections for ${duration} s each, servers on CPUs ${servers:-all} of $cpus"
echo "daemon /status.html : $daemon_rps requests/s ${errors:+($errors)}"
echo "nginx static copy   : $nginx_rps requests/s"
echo "ratio               : $(echo "scale=3; $daemon_rps / $nginx_rps" | bc)   (target >= 0.5)"
echo "daemon resident memory: $rss_before KiB before, $rss_after KiB after, peak $hwm KiB"
