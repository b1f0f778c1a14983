#!/usr/bin/env python3
"""Start-up figures of the quorvand executable.

  startup.py [--runs N] [--binary PATH]... [--only version|monitor] [--instructions]

`version`: wall time from exec to exit, the child's CPU time and its page
faults.
`monitor`: wall time from exec to the first 200 answer of /healthz, the CPU
the daemon used until then (the whole process's in clock ticks, so coarse;
the main thread's from the scheduler, to the microsecond) and its page
faults, all threads and the main thread's alone (the start runs there;
other tasks run beside it), then SIGTERM and the wait for its exit; once on a new data
path (the state database is created) and once more on the same one (a
restart). On this virtual machine a page fault costs tens of microseconds
when it is busy, so the fault counts compare builds where the wall times
cannot.
Medians with the range of N runs; the load average is printed beside them,
since the machine is shared.

Given --binary more than once, the runs alternate between the binaries
(one run of each in turn, in the order given), so that a change of the
machine's pace during the measurement falls on all of them alike; each
binary's figures are printed under its name. `exec floor` is /bin/true
started and waited for the same way as `version`, in the same alternation:
what any program costs here at the moment, so that figures taken at
different times can be compared by what lies above it.

Before the runs each binary is dropped from the page cache and started once
unmeasured. How many page faults the same code takes depends on how its file
sits in the page cache: the kernel maps the pages around a fault in blocks
of the cache, and a file just written by the linker or cp is cached in other
blocks than one read back in by exec (the same binary took 195 and 223
faults for `version`), so binaries built or copied at different moments are
otherwise not comparable.
"""
import argparse, os, resource, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def healthz(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def stat_fields(path):
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()

def cpu_ms(pid):
    try:
        parts = stat_fields(f"/proc/{pid}/stat")
        return (int(parts[11]) + int(parts[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")
    except OSError:
        return float("nan")

def main_cpu_ms(pid):
    """CPU time of the main thread so far, as the scheduler counts it."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e6
    except OSError:
        return float("nan")

def faults(pid):
    """Minor page faults so far: the whole process's and its main thread's."""
    try:
        return int(stat_fields(f"/proc/{pid}/stat")[7]), int(stat_fields(f"/proc/{pid}/task/{pid}/stat")[7])
    except OSError:
        return float("nan"), float("nan")

def fig(xs, unit="ms"):
    return f"median {statistics.median(xs):7.1f} {unit}  [{min(xs):.1f} .. {max(xs):.1f}]"

def settle(exe):
    """Drops exe from the page cache and reads it back in by starting it once."""
    fd = os.open(exe, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    subprocess.run([exe, "version"], stdout=subprocess.DEVNULL, check=True)

def version_once(exe):
    """Wall time, CPU time and page faults of one `exe version`."""
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run([exe, "version"], stdout=subprocess.DEVNULL, check=True)
    wall = (time.perf_counter() - t) * 1000
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = ((r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)) * 1000
    return wall, cpu, r1.ru_minflt - r0.ru_minflt

def monitor_once(exe, figs):
    """One start on a new data path and one restart on it, added to figs."""
    work = tempfile.mkdtemp(prefix="quorvand-startup-")
    os.mkdir(os.path.join(work, "data"))
    # The first start creates the state database; the restart finds it.
    for kind in ("first", "restart"):
        walls, cpus, maincpus, stops, flts, mainflts = figs[kind]
        port = free_port()
        conf = os.path.join(work, "quorvand.conf")
        with open(conf, "w") as f:
            f.write(f"[general]\nenvironment = linux\nlogLevel = warn\ndataPath = {work}/data\n"
                    f"defaultOutput = devnull\nhttpServerBinding = 127.0.0.1:{port}\n")
        with open(os.path.join(work, "out.txt"), "w") as out:
            t = time.perf_counter()
            p = subprocess.Popen([exe, "monitor", "--conf", conf], stdout=out, stderr=subprocess.STDOUT)
            while not healthz(port):
                if p.poll() is not None:
                    sys.exit("the daemon ended before /healthz answered:\n" + open(out.name).read())
                if time.perf_counter() - t > 30:
                    p.kill(); sys.exit("/healthz did not answer within 30 s")
                time.sleep(0.0005)
            walls.append((time.perf_counter() - t) * 1000)
            cpus.append(cpu_ms(p.pid))
            maincpus.append(main_cpu_ms(p.pid))
            flt, mainflt = faults(p.pid)
            flts.append(flt)
            mainflts.append(mainflt)
            t = time.perf_counter()
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
            stops.append((time.perf_counter() - t) * 1000)
    shutil.rmtree(work, ignore_errors=True)

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--binary", action="append", default=None,
                    help="the executable (repeat to measure several in alternation)")
    ap.add_argument("--only", choices=["version", "monitor"], default=None)
    ap.add_argument("--instructions", action="store_true",
                    help="also count the instructions of `version` under callgrind (steady on a loaded machine)")
    a = ap.parse_args()
    exes = [os.path.abspath(b) for b in (a.binary or [os.path.join(here, "..", "..", "build", "quorvand")])]
    load = os.getloadavg()
    print(f"binaries {' '.join(exes)}; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    for exe in exes:
        settle(exe)

    if a.only in (None, "version"):
        floor = "/bin/true"
        vfigs = {exe: ([], [], []) for exe in exes + [floor]}
        for _ in range(a.runs):
            for exe in exes + [floor]:
                for xs, x in zip(vfigs[exe], version_once(exe)):
                    xs.append(x)
        for exe in exes:
            walls, cpus, flts = vfigs[exe]
            if len(exes) > 1:
                print(exe)
            print(f"version   wall {fig(walls)}   cpu {fig(cpus)}   page faults {fig(flts, '')}")
            if a.instructions:
                r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", exe, "version"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                got = [l.split()[-1] for l in r.stderr.splitlines() if "Collected" in l]
                print(f"version   instructions {got[0] if got else '(valgrind failed)'} (loader and static initialisers included)")
        walls, _, flts = vfigs[floor]
        print(f"exec floor ({floor}) wall {fig(walls)}   page faults {fig(flts, '')}")

    if a.only in (None, "monitor"):
        mfigs = {exe: {kind: ([], [], [], [], [], []) for kind in ("first", "restart")} for exe in exes}
        for _ in range(a.runs):
            for exe in exes:
                monitor_once(exe, mfigs[exe])
        for exe in exes:
            if len(exes) > 1:
                print(exe)
            for kind, label in (("first", "new data path"), ("restart", "restart")):
                walls, cpus, maincpus, stops, flts, mainflts = mfigs[exe][kind]
                print(f"/healthz ({label:13}) wall {fig(walls)}   cpu {fig(cpus)} (clock ticks)"
                      f"   main thread {fig(maincpus)}")
                print(f"/healthz ({label:13}) page faults {fig(flts, '')}   main thread {fig(mainflts, '')}")
                print(f"SIGTERM to exit ({label:13}) {fig(stops)}")
    print(f"load average after {os.getloadavg()[0]:.2f}")

if __name__ == "__main__":
    main()
