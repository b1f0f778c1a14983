#!/usr/bin/env python3
"""Starts the daemon and times it until it has read SIZE bytes.

  watch.py PORT SIZE -- COMMAND...

Polls the daemon's "file_input_read_bytes" every 5 ms over one short
loopback request from this process, so that the figure does not carry the
start of a curl, awk and sleep process per poll (tens of milliseconds each
on a busy machine, which made a poll every 100-200 ms and the end of the
run late by up to that much). The clock starts just before the exec.

Each poll costs the daemon about a quarter of a millisecond of CPU (the
metrics page is rendered whole), which its CPU figure would carry: once
a twentieth of the file has been read, the watcher sleeps through a third
of the time the rate since its last poll says is left (at most 40 ms at a
time), and polls every 5 ms again from 60 ms before the end. A rate that
rises is met later by at most a third of the time left at the old rate; it
never ends a run early. WATCH_POLL=steady polls every 5 ms throughout, as
before; WATCH_TRACE=1 writes each poll's time and count to standard error.
Then SIGTERM, and the wait for the daemon's exit. Prints shell
assignments for run.sh:

  pid=...        the daemon's process id
  daemon_s=...   exec to the poll that saw SIZE bytes, seconds
  first_s=...    exec to the first poll that saw bytes read
  firstbytes=... the bytes read at that poll
  read_cpu=...   the daemon's CPU seconds (user + system) at that poll
  peak_kb=...    its VmHWM then
  maxrss_kb=...  its peak RSS over the whole run (from wait4)
  polls=...      the requests made to the daemon
  ok=1           or ok=0 when the daemon ended first (its status in status=)
"""
import os, resource, signal, socket, subprocess, sys, time


def read_bytes(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.sendall(b"GET /metrics/prometheus HTTP/1.0\r\nHost: x\r\n\r\n")
            chunks = []
            while True:
                b = c.recv(65536)
                if not b:
                    break
                chunks.append(b)
    except OSError:
        return None
    for line in b"".join(chunks).split(b"\n"):
        if line.startswith(b"file_input_read_bytes "):
            return int(float(line.split()[1]))
    return None


def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def main():
    port, size = int(sys.argv[1]), int(sys.argv[2])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    out = open(os.environ.get("WATCH_OUT", os.devnull), "wb")
    err = open(os.environ.get("WATCH_ERR", os.devnull), "wb")
    hz = os.sysconf("SC_CLK_TCK")
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=out, stderr=err)
    first = None
    firstbytes = 0
    ok = 0
    cpu = 0.0
    hwm = 0
    sparse = os.environ.get("WATCH_POLL", "sparse") != "steady"
    polls = 0
    last = None  # (time, bytes) of the last poll that saw bytes
    while True:
        n = read_bytes(port)
        polls += 1
        t = time.monotonic()
        if os.environ.get("WATCH_TRACE"):
            print(f"# {t - t0:.4f} {n}", file=sys.stderr)
        if n and first is None:
            first, firstbytes = t, n
        # The rate is the one since the last poll, once a twentieth of the
        # file was read since the first bytes (the start of a read is slower
        # while its buffer grows): an average since the start would put the
        # end later than it comes, and the sleep would then miss it.
        if sparse and n and n < size and last and n - firstbytes >= size / 20 and n > last[1]:
            left = (size - n) * (t - last[0]) / (n - last[1])
            if left >= 0.06:
                last = (t, n)
                time.sleep(min(left / 3, 0.04))
                continue
        if n:
            last = (t, n)
        if n == size:
            s = stat(p.pid)
            cpu = (int(s[11]) + int(s[12])) / hz
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        hwm = int(line.split()[1])
            ok = 1
            break
        if p.poll() is not None:
            break
        time.sleep(0.005)
    done = t
    status = 0
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        _, status, ru = os.wait4(p.pid, 0)
    else:
        status, ru = p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN)
    if first is None:
        first = done
    print(f"pid={p.pid}")
    print(f"daemon_s={done - t0:.6f}")
    print(f"first_s={first - t0:.6f}")
    print(f"firstbytes={firstbytes}")
    print(f"read_cpu={cpu:.2f}")
    print(f"peak_kb={hwm}")
    print(f"maxrss_kb={ru.ru_maxrss}")
    print(f"polls={polls}")
    print(f"ok={ok}")
    print(f"status={status}")


if __name__ == "__main__":
    main()
