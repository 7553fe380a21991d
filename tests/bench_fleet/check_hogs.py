#!/usr/bin/env python3
"""The fleet benchmark's hogs (bench/fleet/hogs.py): every one pinned to the
CPUs asked for and bounded by its figure's time; the disk hog within its
rate and its file's size, its file gone when it is ended; the memory and CPU
hogs ended by the same signal."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, sys.argv[1])
import hogs  # noqa: E402

MIB = 1024 * 1024


def check_commands():
    failures = []
    settings = types.SimpleNamespace(warmup=2, seconds=3, hog=2, memory_hog=1, memory_hog_mib=8,
                                     disk_hog=1, disk_hog_mib=4, disk_hog_mib_per_s=2,
                                     dravikd_cpus="0,1")
    started = []
    real_popen = subprocess.Popen
    subprocess.Popen = lambda command: started.append(command)  # noqa: E731
    try:
        hogs.start(settings, "/nowhere")
    finally:
        subprocess.Popen = real_popen
    kinds = [c[c.index(sys.executable) + 2] for c in started]
    if kinds != ["cpu", "cpu", "memory", "disk"]:
        failures.append("hogs started: %s" % kinds)
    for command in started:
        # taskset -c CPUS timeout SECONDS ...: pinned, then bounded.
        if command[:3] != ["taskset", "-c", "0,1"] or command[3] != "timeout" or \
                int(command[4]) < settings.warmup + settings.seconds:
            failures.append("not pinned and bounded: %s" % command)
    disk = started[-1]
    if disk[disk.index("--folder") + 1] != "/nowhere" or disk[disk.index("--mib-per-s") + 1] != "2":
        failures.append("disk hog's folder or rate: %s" % disk)
    return failures


def check_disk_hog():
    """At 4 MiB/s in files of 3 MiB: never more than the rate allows (one
    block ahead), never a file above its size, nothing left behind."""
    failures = []
    folder = tempfile.mkdtemp(prefix="hogs-")
    path = os.path.join(folder, "disk-hog-0")
    hog = subprocess.Popen([sys.executable, hogs.__file__, "disk", "--folder", folder,
                            "--name", "disk-hog-0", "--mib", "3", "--sync-mib", "1",
                            "--mib-per-s", "4"])
    begun = time.monotonic()
    largest = 0
    try:
        while time.monotonic() - begun < 1.5:
            if os.path.exists(path):
                largest = max(largest, os.path.getsize(path))
            time.sleep(0.01)
    finally:
        hog.send_signal(signal.SIGTERM)
        hog.wait(timeout=10)
    if largest == 0:
        failures.append("the disk hog wrote nothing")
    if largest > 3 * MIB:
        failures.append("the disk hog's file grew to %d bytes, above its 3 MiB" % largest)
    if os.path.exists(path):
        failures.append("the disk hog left its file behind")
    if hog.returncode != 0:
        failures.append("the disk hog ended with %s on SIGTERM" % hog.returncode)
    shutil.rmtree(folder, ignore_errors=True)
    return failures


def check_disk_rate():
    """A file larger than the run writes: its size is what was written."""
    failures = []
    folder = tempfile.mkdtemp(prefix="hogs-")
    path = os.path.join(folder, "disk-hog-0")
    hog = subprocess.Popen([sys.executable, hogs.__file__, "disk", "--folder", folder,
                            "--name", "disk-hog-0", "--mib", "64", "--mib-per-s", "2"])
    begun = time.monotonic()
    worst = 0.0
    try:
        while time.monotonic() - begun < 1.5:
            if os.path.exists(path):
                size = os.path.getsize(path)
                allowed = (2 * (time.monotonic() - begun) + 1) * MIB
                worst = max(worst, size / allowed)
            time.sleep(0.01)
    finally:
        hog.send_signal(signal.SIGTERM)
        hog.wait(timeout=10)
    if worst > 1.0:
        failures.append("the disk hog wrote %.2f times what 2 MiB/s allows" % worst)
    shutil.rmtree(folder, ignore_errors=True)
    return failures


def check_ended(kind):
    hog = subprocess.Popen([sys.executable, hogs.__file__, kind, "--mib", "4"])
    time.sleep(0.3)
    hog.send_signal(signal.SIGTERM)
    try:
        hog.wait(timeout=10)
    except subprocess.TimeoutExpired:
        hog.kill()
        hog.wait()
        return ["the %s hog outlived SIGTERM" % kind]
    return []


def main():
    failures = check_commands() + check_disk_hog() + check_disk_rate() + check_ended("cpu") + \
        check_ended("memory")
    for failure in failures:
        print("FAIL " + failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
