#!/usr/bin/env python3
"""A loopback Prometheus target for bench/prometheus_daemon/huge_target.sh.

    target_server.py MODE    (prints "listening on http://127.0.0.1:<port>")

MODE is one of
  small    a short exposition of 50 gauges, with its Content-Length;
  length   "Content-Length: 1073741824" and 1 GiB of gauge lines, sent as
           fast as the client reads them;
  chunked  "Transfer-Encoding: chunked" and gauge lines without end;
  grid     1,000 gauge names by the same 1,000 label sets (about 48 MB, the
           shape of bench/prometheus's GridPayload), with its length;
  names    6,000,000 distinct names without labels, HELP or TYPE lines
           ("m1a2b 1", about 59 MB, bench/prometheus's
           UnlabelledNamesPayload), with its length;
  series   1,000,000 gauge series of their own label set in families of
           1000 (about 20 MB, bench/prometheus's SeriesPayload);
  wide     one sample of 100,000 labels written in reverse name order
           (about 1.2 MB);
  wider    one sample of 1,000,000 labels (about 11 MB);
  counters 6,000,000 distinct counters after one "# TYPE c counter" line
           (about 59 MB);
  value    one sample whose label value is 50 MiB of base64 text;
  normal   5,000 series: 50 families of 100 series, a counter, a gauge and
           a histogram of 5 buckets among them (about 400 KB).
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


_names = None
_series = None


def names():
    global _names
    if _names is None:
        _names = b"".join(b"m%x 1\n" % n for n in range(6000000))
    return _names


def series():
    global _series
    if _series is None:
        _series = b"".join(
            b"# HELP s%d Series group %d.\n# TYPE s%d gauge\n" % (f, f, f)
            + b"".join(b"s%d{id=\"%d\"} %d\n" % (f, i, i % 10) for i in range(f * 1000, (f + 1) * 1000))
            for f in range(1000))
    return _series


_built = {}


def built(mode):
    if mode not in _built:
        if mode == "wide":
            body = b"wide{" + b",".join(b"l%06d=\"v\"" % i for i in range(99999, -1, -1)) + b"} 1\n"
        elif mode == "wider":
            body = b"wider{" + b",".join(b"l%07d=\"v\"" % i for i in range(1000000)) + b"} 1\n"
        elif mode == "counters":
            body = b"# TYPE c counter\n" + b"".join(b"c%x 1\n" % n for n in range(6000000))
        elif mode == "value":
            import base64, os
            body = b"big{v=\"" + base64.b64encode(os.urandom(50 * 1024 * 1024 * 3 // 4)) + b"\"} 1\nafter 2\n"
        elif mode == "normal":
            parts = []
            for f in range(50):
                kind = ("counter", "gauge", "histogram")[f % 3]
                parts.append(b"# HELP n%d Normal family %d.\n# TYPE n%d %s\n" % (f, f, f, kind.encode()))
                per = 100 if kind != "histogram" else 14
                for i in range(per):
                    labels = b'pod="pod-%d",namespace="ns-%d"' % (i, i % 7)
                    if kind == "histogram":
                        for le in (b"0.1", b"1", b"10", b"100", b"+Inf"):
                            parts.append(b"n%d_bucket{%s,le=\"%s\"} %d\n" % (f, labels, le, i))
                        parts.append(b"n%d_sum{%s} %d\nn%d_count{%s} %d\n" % (f, labels, i, f, labels, i))
                    else:
                        parts.append(b"n%d{%s} %d\n" % (f, labels, i))
            body = b"".join(parts)
        _built[mode] = body
    return _built[mode]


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
            elif mode in ("grid", "names", "series") or mode in MADE:
                body = built(mode) if mode in MADE else {"grid": grid, "names": names, "series": series}[mode]()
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


MADE = ("wide", "wider", "counters", "value", "normal")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # many targets' scrapes connect at once


def main():
    modes = ("small", "length", "chunked", "grid", "names", "series") + MADE
    if len(sys.argv) != 2 or sys.argv[1] not in modes:
        sys.exit("usage: target_server.py " + "|".join(modes))
    srv = Server(("127.0.0.1", 0), Handler)
    srv.mode = sys.argv[1]
    if srv.mode in MADE:
        built(srv.mode)  # before the first request, which it would delay
    elif srv.mode in ("grid", "names", "series"):
        {"grid": grid, "names": names, "series": series}[srv.mode]()
    print("listening on http://127.0.0.1:%d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
