"""The daemon's command protocol for the benchmarks: a connection that skips
the first-byte wait with a "KLVP" request and reads each reply up to its
final "OK" or "ERR" line."""
import sys


class Connection:
    def __init__(self, sock, script=None):
        """script: the benchmark's name, to end it when the daemon closes
        the connection; without one a closed connection replies "<eof>"."""
        self.sock, self.script, self.buf = sock, script, b""

    def reply(self):
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                line = line.decode(errors="replace").rstrip("\r")
                if line in ("OK", "ERR") or line.startswith(("OK ", "ERR ")):
                    return line
            data = self.sock.recv(65536)
            if not data:
                if self.script:
                    sys.exit("%s: the daemon closed the connection" % self.script)
                return "<eof>"
            self.buf += data

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self.reply()

    def hello(self):
        """The "KLVP" request; returns the greeting's final line."""
        self.sock.sendall(b"KLVP / HTTP/1.0\r\n\r\n")
        return self.reply()
