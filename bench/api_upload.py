#!/usr/bin/env python3
"""The job API's upload against the protocol's: MIB MiB stored once with
"putFile" over a protocol connection and once with a PUT of the same bytes
to /api/files/ (after an anonymous log-in), in turn, RUNS times. Both sides
use the same sender and the same bytes; every stored file is checked by its
digest. The daemon's peak resident memory (VmHWM) is read before and after
the API uploads only.

    api_upload.py --port P --spool DIR --pid PID [--mib M] [--runs R]

Asserts nothing about time; exits non-zero only when an upload fails or a
stored file is not what was sent.
"""
import argparse
import glob
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uploads import MIB, Protocol, connect, expected_digest, file_digest, hwm_kib, send, settle  # noqa: E402


def stored(spool, name, digest):
    found = glob.glob(os.path.join(spool, "*", "track*", name))
    return len(found) == 1 and file_digest(found[0]) == digest


def http_answer(sock, buf=b""):
    """One HTTP answer with a Content-Length body: (status, headers, body, rest)."""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise SystemExit("api_upload.py: the daemon closed the connection")
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    n = int(headers.get("content-length", "0"))
    while len(rest) < n:
        data = sock.recv(65536)
        if not data:
            break
        rest += data
    return status, headers, rest[:n], rest[n:]


def api_request(sock, port, method, uri, body=b"", cookie=""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, uri, port)
    if cookie:
        head += "Cookie: klvtoken=%s\r\n" % cookie
    head += "Content-Length: %d\r\n\r\n" % len(body)
    sock.sendall(head.encode() + body)
    return http_answer(sock)


def api_side(args, seed, digest, index):
    sock = connect(args.port)
    status, headers, body, _ = api_request(sock, args.port, "POST", "/api/login", b'{"anonymous":true}')
    if status != 200:
        raise SystemExit("api_upload.py: log-in refused: %s" % body)
    token = headers["set-cookie"].split(";")[0].split("=", 1)[1]
    status, _, body, _ = api_request(sock, args.port, "POST", "/api/sessions", b"{}", token)
    if status != 201:
        raise SystemExit("api_upload.py: no session: %s" % body)
    name = "api%d.bin" % index
    start = time.monotonic()
    sock.sendall(("PUT /api/files/%s?mode=644&mtime=0 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  "Cookie: klvtoken=%s\r\nContent-Length: %d\r\n\r\n"
                  % (name, args.port, token, args.bytes)).encode())
    send(sock, seed, args.bytes)
    status, _, body, _ = http_answer(sock)
    end = time.monotonic()
    if status != 201 or not stored(args.spool, name, digest):
        raise SystemExit("api_upload.py: API upload failed: %d %s" % (status, body))
    # Logging out ends the virtual connection and its temporary session.
    api_request(sock, args.port, "POST", "/api/logout", b"", token)
    sock.close()
    return end - start


def protocol_side(args, seed, digest, index):
    sock = connect(args.port)
    conn = Protocol(sock)
    sock.sendall(b"KLVP / HTTP/1.0\r\n\r\n")
    ok = conn.reply().startswith("OK")
    sock.sendall(b"newSession\n")
    ok = conn.reply().startswith("OK") and ok
    name = "klvp%d.bin" % index
    start = time.monotonic()
    sock.sendall(("putFile %s %d 644 0\n" % (name, args.bytes)).encode())
    send(sock, seed, args.bytes)
    reply = conn.reply()
    end = time.monotonic()
    if not ok or reply != "OK file stored" or not stored(args.spool, name, digest):
        raise SystemExit("api_upload.py: putFile failed: %s" % reply)
    sock.sendall(b"quit\n")
    conn.reply()
    sock.close()
    return end - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--spool", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    args.bytes = args.mib * MIB
    seed = 7
    digest = expected_digest(seed, args.bytes)
    times = {"putFile": [], "API PUT": []}
    growth = []
    print("%d MiB over loopback, %d runs (each run: both sides, the order alternating)" % (args.mib, args.runs))
    for run in range(args.runs):
        # The order alternates, so that neither side always follows the other's write-back.
        if run % 2 == 0:
            settle()
            t_protocol = protocol_side(args, seed, digest, run)
        settle()
        before = hwm_kib(args.pid)
        t_api = api_side(args, seed, digest, run)
        after = hwm_kib(args.pid)
        if run % 2 == 1:
            settle()
            t_protocol = protocol_side(args, seed, digest, run)
        growth.append(after - before)
        times["putFile"].append(t_protocol)
        times["API PUT"].append(t_api)
        print("  run %d: putFile %.2f s (%.0f MiB/s), API PUT %.2f s (%.0f MiB/s); API/putFile throughput %.2f;"
              " VmHWM %d -> %d KiB" % (run + 1, t_protocol, args.mib / t_protocol, t_api, args.mib / t_api,
                                       t_protocol / t_api, before, after))
    for name, ts in times.items():
        print("  %-8s best %.2f s = %.0f MiB/s, median %.2f s" % (name, min(ts), args.mib / min(ts),
                                                                 statistics.median(ts)))
    ratio = min(times["putFile"]) / min(times["API PUT"])
    print("  throughput ratio API/putFile (best of runs): %.2f   (target >= 0.9)" % ratio)
    print("  peak resident memory growth over an API upload: max %+d KiB   (target <= 2048 KiB)" % max(growth))
    print("RESULT mib=%d putfile_best=%.3f api_best=%.3f ratio=%.3f hwm_growth_kib=%d"
          % (args.mib, min(times["putFile"]), min(times["API PUT"]), ratio, max(growth)))


if __name__ == "__main__":
    main()
