"""A file system in memory whose writes can be made to hang, as on an NFS
server that went away: a line "hang" on standard input makes every write
from then on wait, a line "go on" lets them go on. Mounted with FUSE at the
path given, in the foreground; prints "mounted" once the mount answers.
Runs with Debian's python3-fusepy.

    python3 hung_fs.py MOUNTPOINT"""

import errno
import os
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

# A write held longer than this returns an error: the file system never
# holds a caller for ever, even when the test that hung it is gone.
HOLD_S = 120


class HungFs(Operations):
    def __init__(self):
        self.files = {}
        self.lock = threading.Lock()
        self.hung = threading.Event()
        self.go_on = threading.Event()

    def control(self):
        # Not signals: FUSE's loop holds the main thread, where Python runs
        # its signal handlers.
        for line in sys.stdin:
            if line.strip() == "hang":
                self.go_on.clear()
                self.hung.set()
            elif line.strip() == "go on":
                self.hung.clear()
                self.go_on.set()

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        with self.lock:
            if path not in self.files:
                raise FuseOSError(errno.ENOENT)
            size = len(self.files[path])
        now = time.time()
        return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": size,
                "st_mtime": now, "st_ctime": now, "st_atime": now}

    def readdir(self, path, fh):
        with self.lock:
            return [".", ".."] + [p[1:] for p in self.files]

    def create(self, path, mode, fi=None):
        with self.lock:
            self.files[path] = bytearray()
        return 0

    def open(self, path, flags):
        if path not in self.files:
            raise FuseOSError(errno.ENOENT)
        return 0

    def truncate(self, path, length, fh=None):
        with self.lock:
            del self.files[path][length:]

    def write(self, path, data, offset, fh):
        if self.hung.is_set() and not self.go_on.wait(HOLD_S):
            raise FuseOSError(errno.EIO)
        with self.lock:
            f = self.files[path]
            f[offset:offset + len(data)] = data
        return len(data)

    def read(self, path, size, offset, fh):
        with self.lock:
            return bytes(self.files[path][offset:offset + size])


def announce(mountpoint):
    for _ in range(200):
        if os.path.ismount(mountpoint):
            print("mounted", flush=True)
            return
        time.sleep(0.05)


if __name__ == "__main__":
    fs = HungFs()
    threading.Thread(target=announce, args=(sys.argv[1],), daemon=True).start()
    threading.Thread(target=fs.control, daemon=True).start()
    FUSE(fs, sys.argv[1], foreground=True, nothreads=False, direct_io=True)
