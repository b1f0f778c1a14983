#!/usr/bin/env python3
"""A loopback Prometheus target for bench/prometheus_daemon/huge_target.sh.

    target_server.py MODE    (prints "listening on http://127.0.0.1:<port>")

MODE is one of
  small    a short exposition of 50 gauges, with its Content-Length;
  length   "Content-Length: 1073741824" and 1 GiB of gauge lines, sent as
           fast as the client reads them;
  chunked  "Transfer-Encoding: chunked" and gauge lines without end;
  grid     1,000 gauge names by the same 1,000 label sets (about 48 MB, the
           shape of bench/prometheus's GridPayload), with its length.
Every connection gets one answer and is then closed; a client that stops
reading ends its answer at the first failed send. One thread a connection.
"""
import socket
import socketserver
import sys

GiB = 1 << 30
# 1 MiB of gauge lines, cut at a line's end and padded with a comment so
# that the piece is exactly 1 MiB.
_lines = b"".join(b"bench_huge_gauge{n=\"%07d\"} %d\n" % (i, i) for i in range(40000))
_cut = _lines[: _lines.rfind(b"\n", 0, (1 << 20) - 64) + 1]
PIECE = _cut + b"#" + b"x" * ((1 << 20) - len(_cut) - 2) + b"\n"
assert len(PIECE) == 1 << 20
_grid = None


def grid():
    global _grid
    if _grid is None:
        _grid = b"".join(
            b"# HELP grid_metric_%d Grid metric %d.\n# TYPE grid_metric_%d gauge\n" % (n, n, n)
            + b"".join(b"grid_metric_%d{pod=\"pod-%d\",namespace=\"ns-%d\"} %d\n" % (n, s, s % 10, (n + s) % 10)
                       for s in range(1000))
            for n in range(1000))
    return _grid


SMALL = b"".join(b"# TYPE bench_small_%d gauge\nbench_small_%d %d\n" % (i, i, i) for i in range(50))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = b""
        while b"\r\n\r\n" not in head:
            b = s.recv(4096)
            if not b:
                return
            head += b
        mode = self.server.mode
        try:
            if mode == "small":
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                          b"Connection: close\r\n\r\n" % len(SMALL) + SMALL)
            elif mode == "grid":
                body = grid()
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                          b"Connection: close\r\n\r\n" % len(body) + body)
            elif mode == "length":
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                          b"Connection: close\r\n\r\n" % GiB)
                for _ in range(GiB // len(PIECE)):
                    s.sendall(PIECE)
            elif mode == "chunked":
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                          b"Connection: close\r\n\r\n")
                chunk = b"%x\r\n" % len(PIECE) + PIECE + b"\r\n"
                while True:
                    s.sendall(chunk)
        except OSError:
            pass  # the client closed its side


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("small", "length", "chunked", "grid"):
        sys.exit("usage: target_server.py small|length|chunked|grid")
    srv = Server(("127.0.0.1", 0), Handler)
    srv.mode = sys.argv[1]
    print("listening on http://127.0.0.1:%d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
