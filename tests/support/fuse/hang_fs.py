#!/usr/bin/python3
"""A file system that passes every call through to a backing folder, and
whose write() and fsync() can be made to hang, as a dead network mount or a
disk that stopped answering does: for tests of what the daemon does when
its own files stop taking writes.

    hang_fs.py BACKING MOUNTPOINT CONTROL

Prints "mounted" once the mount answers. While the file CONTROL/hang exists,
every write and fsync waits; they go on (and fail with EIO) once
CONTROL/release exists, and on their own after a minute at the latest, so a
test that dies never leaves a request held for good. SIGTERM or SIGINT
releases what is held and unmounts.
"""
import errno
import os
import sys
import threading
import time

try:
    import fusepy as fuse
except ImportError:
    import fuse  # the module's older name

MAX_HOLD = 60.0


class HangFS(fuse.Operations):
    def __init__(self, root, control):
        self.root = root
        self.control = control
        self.held = 0
        self.mu = threading.Lock()

    def _full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _released(self):
        return os.path.exists(os.path.join(self.control, "release"))

    def _maybe_hang(self):
        if not os.path.exists(os.path.join(self.control, "hang")):
            return
        with self.mu:
            self.held += 1
        started = time.monotonic()
        try:
            while not self._released() and time.monotonic() - started < MAX_HOLD:
                time.sleep(0.05)
        finally:
            with self.mu:
                self.held -= 1
        raise fuse.FuseOSError(errno.EIO)

    # -- the calls, passed through -------------------------------------------
    def access(self, path, mode):
        if not os.access(self._full(path), mode):
            raise fuse.FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        return os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        return os.chown(self._full(path), uid, gid)

    def create(self, path, mode, fi=None):
        return os.open(self._full(path), os.O_RDWR | os.O_CREAT | os.O_TRUNC, mode)

    def getattr(self, path, fh=None):
        st = os.lstat(self._full(path))
        return {k: getattr(st, k) for k in ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink",
                                            "st_size", "st_uid", "st_ino")}

    def link(self, target, source):
        return os.link(self._full(source), self._full(target))

    def mkdir(self, path, mode):
        return os.mkdir(self._full(path), mode)

    def mknod(self, path, mode, dev):
        return os.mknod(self._full(path), mode, dev)

    def open(self, path, flags):
        return os.open(self._full(path), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def readlink(self, path):
        return os.readlink(self._full(path))

    def release(self, path, fh):
        return os.close(fh)

    def rename(self, old, new):
        return os.rename(self._full(old), self._full(new))

    def rmdir(self, path):
        return os.rmdir(self._full(path))

    def statfs(self, path):
        st = os.statvfs(self._full(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                            "f_files", "f_flag", "f_frsize", "f_namemax")}

    def symlink(self, target, source):
        return os.symlink(source, self._full(target))

    def truncate(self, path, length, fh=None):
        self._maybe_hang()
        if fh is not None:
            return os.ftruncate(fh, length)
        with open(self._full(path), "r+b") as f:
            f.truncate(length)

    def unlink(self, path):
        return os.unlink(self._full(path))

    def utimens(self, path, times=None):
        return os.utime(self._full(path), times)

    def write(self, path, data, offset, fh):
        self._maybe_hang()
        return os.pwrite(fh, data, offset)

    def fsync(self, path, datasync, fh):
        self._maybe_hang()
        return os.fdatasync(fh) if datasync else os.fsync(fh)

    def flush(self, path, fh):
        return 0


class Announce(threading.Thread):
    """Says "mounted" once the mount point is the mount."""

    def __init__(self, mountpoint):
        super().__init__(daemon=True)
        self.mountpoint = mountpoint

    def run(self):
        for _ in range(1000):
            if os.path.ismount(self.mountpoint):
                print("mounted", flush=True)
                return
            time.sleep(0.01)
        print("not mounted", flush=True)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    backing, mountpoint, control = sys.argv[1:]
    Announce(mountpoint).start()
    # Runs until SIGTERM or SIGINT (libfuse's handlers) or an unmount.
    fuse.FUSE(HangFS(backing, control), mountpoint, foreground=True, nothreads=False, allow_other=False,
              default_permissions=False, use_ino=True, direct_io=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
