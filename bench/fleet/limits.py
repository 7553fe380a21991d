"""Whether a figure's processes fit the machine's limits on tasks and
descriptors, before it starts: a poller or simulator that cannot make a
thread or open a socket fails in the middle of a figure, and its lost polls
would be counted against whichever poller ran then.

Tasks are counted against kernel.pid_max (every thread takes a pid of the
machine's, whatever namespace it is in) and threads-max; descriptors against
the open-files limit that every process started here inherits."""

import math
import resource
import signal
import sys

# dravik-sim serves each listening port with a thread of its own and every
# connection with another.
SIM_TASKS_PER_DEVICE = 2
# Threads and descriptors a poller needs beside one per device.
SPARE = 64


def _read_int(path):
    with open(path) as source:
        return int(source.read().split()[0])


def tasks_now():
    """Every task (thread) on the machine now: /proc/loadavg's fourth field."""
    with open("/proc/loadavg") as source:
        return int(source.read().split()[3].split("/")[1])


def task_limit():
    return min(_read_int("/proc/sys/kernel/pid_max"), _read_int("/proc/sys/kernel/threads-max"))


def poller_tasks(kind, devices, collectd_read_threads):
    """Tasks a poller needs at a fleet of `devices` (one line per device);
    dravikd without a named engine counts as the larger, threads."""
    engine = "events" if "-events" in kind else "threads" if "-threads" in kind else None
    if kind == "collectd":
        return math.ceil(devices / 1000) * (collectd_read_threads + 8)
    if kind.startswith("floor-"):
        return devices + SPARE if kind.startswith("floor-threads") else SPARE
    if engine != "events":
        return devices + SPARE
    return SPARE


def check_figure(kind, devices, collectd_read_threads):
    """None when the figure fits, else why not (the simulators are running
    already, so only the poller's own tasks are asked for)."""
    need = poller_tasks(kind, devices, collectd_read_threads)
    free = task_limit() - tasks_now()
    if need > free:
        return ("%s at %d devices needs about %d tasks, the machine has %d free of "
                "kernel.pid_max %d (threads now %d)" % (
                    kind, devices, need, free, task_limit(), tasks_now()))
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if kind != "collectd" and devices + SPARE > files:
        return "%s at %d devices needs %d descriptors, the limit is %d" % (
            kind, devices, devices + SPARE, files)
    return None


def check_fleet(devices):
    """None when the simulators of a fleet of `devices` fit, else why not."""
    need = SIM_TASKS_PER_DEVICE * devices
    free = task_limit() - tasks_now()
    if need > free:
        return ("the simulators of %d devices need about %d tasks, the machine has %d free "
                "of kernel.pid_max %d" % (devices, need, free, task_limit()))
    return None


def raise_pid_max(wanted):
    """--pid-max N: kernel.pid_max raised to N for the run (a setting of the
    whole machine: every thread takes a pid of the machine's, and the
    simulators' two threads per device and the thread engine's one per line
    pass 32,768 at 15,000 devices). Returns what puts it back as it was."""
    path = "/proc/sys/kernel/pid_max"
    before = _read_int(path)
    if not wanted or wanted <= before:
        return lambda: None

    def write(value):
        with open(path, "w") as out:
            out.write("%d\n" % value)

    write(wanted)
    # A SIGTERM (timeout, a stopped job) ends the run through its finally
    # clauses, which put the limit back, instead of leaving it raised.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    return lambda: write(before)
