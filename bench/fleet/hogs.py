#!/usr/bin/env python3
"""Load on dravikd's CPUs beside a figure, for cadence on a loaded machine
(run_fleet.py --hog, --memory-hog, --disk-hog). Each hog is a process of its
own, pinned to dravikd's CPUs and ended by `timeout` after the figure's time
at the latest; each is bounded in what it holds:

- cpu: a busy loop.
- memory: copies one buffer onto another over and over (memcpy of
  `--mib` MiB in all, twice the machine's last-level cache by default), so
  that the CPU's caches hold nothing of anyone else's and the memory bus is
  busy; it holds `--mib` MiB.
- disk: writes 1 MiB blocks to a file of its own in `--folder`, syncing
  every `--sync-mib` MiB (fsync: the block layer's and the journal's work,
  and the writer blocked on it), starting the file over at `--mib` MiB, at
  most `--mib-per-s` MiB a second (unbounded, one hog took 2.3 GB/s of this
  machine's shared disk); the file is removed at the end.
"""

import argparse
import math
import os
import signal
import subprocess
import sys
import time

KINDS = ("cpu", "memory", "disk")


def commands(kind, count, cpus, seconds, folder, mib, rate=0):
    """The command lines of `count` hogs of `kind`, each bounded by `seconds`."""
    out = []
    for index in range(count):
        command = ["timeout", "%d" % math.ceil(seconds), sys.executable,
                   os.path.abspath(__file__), kind, "--mib", str(mib)]
        if kind == "disk":
            command += ["--folder", folder, "--name", "disk-hog-%d" % index,
                        "--mib-per-s", str(rate)]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        out.append(command)
    return out


def start(settings, folder):
    """Every hog the settings ask for (--hog, --memory-hog, --disk-hog)."""
    seconds = settings.warmup + settings.seconds + 30
    asked = (("cpu", settings.hog, 0), ("memory", settings.memory_hog, settings.memory_hog_mib),
             ("disk", settings.disk_hog, settings.disk_hog_mib))
    return [subprocess.Popen(command) for kind, count, mib in asked
            for command in commands(kind, count, settings.dravikd_cpus, seconds, folder, mib,
                                    settings.disk_hog_mib_per_s)]


def stop(hogs):
    for hog in hogs:
        hog.terminate()
    for hog in hogs:
        hog.wait(timeout=10)


def busy():
    while True:
        pass


def copy(mib):
    half = max(1, mib // 2) * 1024 * 1024
    source = bytearray(b"\x5a" * half)
    target = memoryview(bytearray(half))
    while True:
        target[:] = source


def write(folder, name, mib, sync_mib, mib_per_s):
    path = os.path.join(folder, name)
    begun = time.monotonic()
    total = 0
    block = os.urandom(1024 * 1024)
    # The file goes on SIGTERM (timeout's, or stop()'s) as at any other end.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        written = 0
        while True:
            os.write(fd, block)
            written += 1
            total += 1
            ahead = total / mib_per_s - (time.monotonic() - begun)
            if ahead > 0:
                time.sleep(ahead)
            if written % sync_mib == 0:
                os.fsync(fd)
            if written >= mib:
                os.ftruncate(fd, 0)
                os.lseek(fd, 0, os.SEEK_SET)
                written = 0
    finally:
        os.close(fd)
        os.unlink(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=KINDS)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--folder", default=".")
    parser.add_argument("--name", default="disk-hog")
    parser.add_argument("--sync-mib", type=int, default=8)
    parser.add_argument("--mib-per-s", type=float, default=64)
    arguments = parser.parse_args()
    if arguments.kind == "cpu":
        busy()
    elif arguments.kind == "memory":
        copy(arguments.mib)
    else:
        write(arguments.folder, arguments.name, max(1, arguments.mib), max(1, arguments.sync_mib),
              max(1.0, arguments.mib_per_s))


if __name__ == "__main__":
    main()
