#!/usr/bin/env python3
"""The fleet benchmark: dravikd and collectd's modbus plugin polling the same
fleet of simulated devices on 127.0.0.1, one figure after the other in one
run, judged the same way from the devices' side. See docs/performance.md
("Fleet polling") and scripts/bench-fleet.sh."""

import argparse
import json
import math
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hogs  # noqa: E402
import limits  # noqa: E402
import netns  # noqa: E402
import on_time  # noqa: E402
import pollers  # noqa: E402
import proc_stats  # noqa: E402
import sims  # noqa: E402

POLLERS = ("dravikd", "dravikd-split", "dravikd-events", "dravikd-events-split",
           "dravikd-threads", "base-dravikd", "base-dravikd-events", "collectd",
           "floor-threads", "floor-threads-split", "floor-loop")
# "dravikd" is dravikd's default engine (events); the other by name beside it.
DEFAULT_POLLERS = ("dravikd", "dravikd-threads", "dravikd-split", "collectd", "floor-loop")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build", help="build folder (dravik-sim, dravikd)")
    parser.add_argument("--sizes", default="100,1000,10000", help="fleet sizes, comma separated")
    parser.add_argument("--seconds", type=float, default=60, help="measured seconds per figure")
    parser.add_argument("--warmup", type=float, default=10,
                        help="seconds between a poller's start and the measured window")
    parser.add_argument("--quick", action="store_true",
                        help="sizes 100 and 1000, 10 s per figure, 4 s warm-up")
    parser.add_argument("--silent-share", type=float, default=0.1,
                        help="share of the devices silent in the second figure of each size "
                             "(0: no such figures)")
    parser.add_argument("--pollers", default=",".join(DEFAULT_POLLERS),
                        help="which pollers, comma separated: " + ", ".join(POLLERS))
    parser.add_argument("--registers", type=int, default=10)
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    parser.add_argument("--tolerance-ms", type=float, default=50)
    parser.add_argument("--dravikd-cpus", default="0,1", help="taskset list for dravikd ('' free)")
    parser.add_argument("--collectd-cpus", default="", help="taskset list for collectd ('' free)")
    parser.add_argument("--sim-cpus", default="auto",
                        help="taskset list for the simulators (auto: every CPU but 0 and 1, "
                             "where dravikd runs, on machines of 4 or more; '' free)")
    parser.add_argument("--collectd-read-threads", type=int, default=128,
                        help="collectd's ReadThreads per process (its own default is 5)")
    parser.add_argument("--hog", type=int, default=0,
                        help="CPU hogs (busy loops, each bounded by the figure's time) pinned to "
                             "dravikd's CPUs for every figure: cadence on a loaded machine")
    parser.add_argument("--memory-hog", type=int, default=0,
                        help="memory hogs (each copying --memory-hog-mib MiB over and over: "
                             "the caches and the memory bus busy) pinned to dravikd's CPUs for "
                             "every figure, each bounded by the figure's time (hogs.py)")
    parser.add_argument("--memory-hog-mib", type=int, default=64,
                        help="what each memory hog copies (default: twice a 32 MiB L3)")
    parser.add_argument("--disk-hog", type=int, default=0,
                        help="disk hogs (each writing a file of its own in the work folder, "
                             "1 MiB a write, fsync every 8 MiB, started over at --disk-hog-mib, "
                             "at most --disk-hog-mib-per-s) "
                             "pinned to dravikd's CPUs for every figure, each bounded by the "
                             "figure's time (hogs.py)")
    parser.add_argument("--disk-hog-mib", type=int, default=256,
                        help="how large each disk hog's file grows before it starts over")
    parser.add_argument("--disk-hog-mib-per-s", type=float, default=64,
                        help="how fast each disk hog writes at most (the disk is the machine's)")
    parser.add_argument("--floor-tick-ms", type=int, default=1,
                        help="floor-loop: milliseconds between its wake-ups")
    parser.add_argument("--collectd", default="/usr/sbin/collectd")
    parser.add_argument("--dravikd", help="the dravikd program (default: found in the build)")
    parser.add_argument("--baseline", default="",
                        help="a folder with a dravikd and an L-Dravik.so built from other code "
                             "(the code before a change): the pollers base-dravikd and "
                             "base-dravikd-events run them, side by side with this build's")
    parser.add_argument("--dravikd-options", default="",
                        help="more options for dravikd, e.g. '--stack-kib 64'")
    parser.add_argument("--dravikd-fleet-json", default="{}",
                        help="top-level members added to dravikd's fleet file, as JSON, "
                             "e.g. '{\"history\": 10}'")
    parser.add_argument("--no-own-count", action="store_true",
                        help="do not ask dravikd for its counters (SIGUSR1) around the window")
    parser.add_argument("--netns", choices=("auto", "on", "off"), default="auto",
                        help="every case in a network namespace of its own (its loopback, its "
                             "port range, fixed listening ports): auto (when this process can "
                             "make one, as root), on (or fail), off (the machine's namespace)")
    parser.add_argument("--pid-max", type=int, default=0,
                        help="raise kernel.pid_max (the whole machine's) to this for the run "
                             "and put it back at the end: the simulators' two threads per "
                             "device and the thread engine's one per line need more than "
                             "32,768 at 15,000 devices")
    parser.add_argument("--json", help="also write every figure as JSON to this file")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every poller polled every healthy device")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.sizes = "100,1000"
        arguments.seconds = 10
        arguments.warmup = 4
    if arguments.sim_cpus == "auto":
        cpus = os.cpu_count() or 1
        arguments.sim_cpus = "2-%d" % (cpus - 1) if cpus >= 4 else ""
    arguments.sim = os.path.join(arguments.build, "dravik-sim")
    arguments.module = os.path.join(arguments.build, "L-Dravik.so")
    arguments.floor = os.path.join(arguments.build, "dravik-bench-fleet-floor")
    if not arguments.dravikd:
        arguments.dravikd = os.path.join(arguments.build, "dravikd", "dravikd")
    return arguments


def raise_open_files():
    """The soft limit of open files up to the hard one (inherited by every
    process started here); returns (before, after, hard)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return soft, hard, hard


def machine():
    model = "?"
    with open("/proc/cpuinfo") as source:
        for line in source:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    debian = "?"
    if os.path.exists("/etc/debian_version"):
        with open("/etc/debian_version") as source:
            debian = source.read().strip()
    return {"cpus": os.cpu_count(), "model": model, "kernel": platform.release(),
            "debian": debian, "load": os.getloadavg()}


def run_figure(kind, fleet, work, settings):
    """Runs one poller over the fleet (with --hog, --memory-hog or
    --disk-hog, beside the hogs)."""
    running = hogs.start(settings, work)
    try:
        return run_figure_alone(kind, fleet, work, settings)
    finally:
        hogs.stop(running)


def run_figure_alone(kind, fleet, work, settings):
    """Runs one poller over the fleet; returns its measurements and window.
    A failure on the way (the harness out of threads, say) stops the poller
    rather than leaving it running."""
    poller = start_poller(kind, fleet, work, settings)
    try:
        return measure_figure(kind, poller, fleet, work, settings)
    except BaseException:
        poller.stop()  # every process of it, whether or not one has ended
        raise


def start_poller(kind, fleet, work, settings):
    devices = fleet.devices
    if kind == "collectd":
        poller = pollers.start_collectd(devices, work, settings)
    elif kind.startswith("floor-"):
        poller = pollers.start_floor(devices, work, settings, kind[len("floor-"):])
    else:
        engine = "events" if "-events" in kind else "threads" if "-threads" in kind else None
        poller = pollers.start_dravikd(devices, work, settings, split=kind.endswith("-split"),
                                       engine=engine, base=kind.startswith("base-"))
    return poller


def measure_figure(kind, poller, fleet, work, settings):
    time.sleep(settings.warmup)
    if not poller.running():
        statuses = poller.stop()
        raise RuntimeError("%s ended during the warm-up (exit %s); see %s" % (kind, statuses, work))
    sim_pids = fleet.pids()
    own_start = None if settings.no_own_count else poller.own_counters()
    peaks = proc_stats.PeakSampler(poller.pids)
    load_start = os.getloadavg()[0]
    start = time.time()
    cpu_start = proc_stats.CpuMark(poller.pids)
    sim_start = proc_stats.CpuMark(sim_pids)
    time.sleep(settings.seconds)
    end = time.time()
    load_end = os.getloadavg()[0]
    cpu_end = proc_stats.CpuMark(poller.pids)
    sim_end = proc_stats.CpuMark(sim_pids)
    alive = poller.running()
    peaks.stop()
    own_end = poller.own_counters() if own_start is not None else None
    statuses = poller.stop()
    user, system = cpu_end.since(cpu_start)
    sim_user, sim_system = sim_end.since(sim_start)
    return {
        "poller": kind,
        "processes": len(poller.pids),
        "alive_at_end": alive,
        "exit": statuses,
        "window": [start, end],
        "load": [load_start, load_end],  # the machine's 1-minute load average
        "user_s": user,
        "system_s": system,
        "sim_cpu_s": sim_user + sim_system,
        "rss_kib": peaks.rss_kib,
        "threads": peaks.threads,
        "fds": peaks.fds,
        "own": [own_start, own_end] if own_end is not None else None,
        "phases": poller.phases,
        "groups": poller.groups,
    }


def judge_figures(figures, fleet, settings):
    polls = on_time.read_arrivals(fleet.arrival_files())
    for figure in figures:
        start, end = figure["window"]
        seconds = end - start
        ports = [d.port for d in fleet.devices if not (figure["silent"] and d.silent_group)]
        silent_ports = [d.port for d in fleet.devices if figure["silent"] and d.silent_group]
        tolerance = settings.tolerance_ms / 1000
        phases = figure.pop("phases")
        groups = figure.pop("groups")
        if phases is None and groups is not None:
            healthy = set(ports)
            phases = on_time.group_phases(polls, [[p for p in g if p in healthy] for g in groups],
                                          start, end, settings.interval)
        judged = on_time.judge(polls, ports, start, end, settings.interval, tolerance)
        figure.update(judged)
        strict = on_time.judge(polls, ports, start, end, settings.interval, tolerance, phases)
        figure["slot_on_time_share"] = strict["on_time_share"]
        figure["slot_late_p99_ms"] = strict["late_p99_ms"]
        figure["slot_late_by_second"] = strict["late_by_second"]
        figure.pop("late_by_second", None)
        figure["silent_requests"] = on_time.count_requests(polls, silent_ports, start, end)
        all_requests = judged["requests"] + figure["silent_requests"]
        cpu = figure["user_s"] + figure["system_s"]
        figure["seconds"] = seconds
        figure["polls_per_s"] = judged["polls"] / seconds
        figure["expected_polls_per_s"] = len(ports) / settings.interval
        figure["requests_per_s"] = all_requests / seconds
        figure["cores"] = cpu / seconds
        figure["sim_cores"] = figure["sim_cpu_s"] / seconds
        figure["cpu_per_1000_polls"] = 1000 * cpu / judged["polls"] if judged["polls"] else math.nan
        figure["cpu_per_1000_values"] = (1000 * cpu / judged["registers"]
                                         if judged["registers"] else math.nan)
        figure["us_per_request"] = 1e6 * cpu / all_requests if all_requests else math.nan
        figure["kib_per_device"] = figure["rss_kib"] / len(fleet.devices)
        figure["own_on_time_share"] = own_share(figure.pop("own"), fleet, figure["silent"])


def own_share(own, fleet, silent):
    """dravikd's own count of polls on time over the window, healthy devices."""
    if not own:
        return None
    start, end = own
    polls = on_time_polls = 0
    for device in fleet.devices:
        if silent and device.silent_group:
            continue
        a = start.get(device.name, (0, 0))
        b = end.get(device.name, (0, 0))
        polls += b[0] - a[0]
        on_time_polls += b[1] - a[1]
    return on_time_polls / polls if polls else None


def print_table(figures, out):
    out.write("| Poller | Devices | Silent | Proc. | Polls/s (healthy) | On time (slot) "
              "| Late p99 (slot) | On time (own grid) | Late p99 (own grid) | dravikd's count "
              "| Requests/s |\n")
    out.write("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    for f in figures:
        own = f.get("own_on_time_share")
        out.write("| %s | %d | %s | %d | %.0f of %.0f | %.2f %% | %s | %.2f %% | %s | %s | %.0f |\n"
                  % (f["poller"], f["fleet"], silent_text(f), f["processes"], f["polls_per_s"],
                     f["expected_polls_per_s"], 100 * f["slot_on_time_share"],
                     milliseconds(f["slot_late_p99_ms"]), 100 * f["on_time_share"],
                     milliseconds(f["late_p99_ms"]),
                     "-" if own is None else "%.2f %%" % (100 * own), f["requests_per_s"]))
    out.write("\n")
    out.write("| Poller | Devices | Silent | CPU s / 1,000 polls | CPU s / 1,000 values "
              "| µs CPU / request | Cores | RSS MiB | KiB / device | Threads | FDs "
              "| Simulators' cores |\n")
    out.write("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    for f in figures:
        out.write("| %s | %d | %s | %.3f | %.4f | %.1f | %.3f | %.1f | %.1f | %d | %d | %.3f |\n"
                  % (f["poller"], f["fleet"], silent_text(f), f["cpu_per_1000_polls"],
                     f["cpu_per_1000_values"], f["us_per_request"], f["cores"],
                     f["rss_kib"] / 1024, f["kib_per_device"], f["threads"], f["fds"],
                     f["sim_cores"]))
    out.write("\n")
    by_case = {}
    for f in figures:
        by_case.setdefault((f["fleet"], f["silent"]), {})[f["poller"]] = f
    rows = []
    for (size, silent), case in sorted(by_case.items()):
        peer = case.get("collectd")
        for kind in POLLERS:
            if kind == "collectd":
                continue
            mine = case.get(kind)
            if not (peer and mine):
                continue
            rows.append("| %s / collectd | %d | %s | %.3f | %.3f | %.3f |" % (
                kind, size, silent_text(mine),
                ratio(mine["us_per_request"], peer["us_per_request"]),
                ratio(mine["cpu_per_1000_values"], peer["cpu_per_1000_values"]),
                ratio(mine["cpu_per_1000_polls"], peer["cpu_per_1000_polls"])))
    if rows:
        out.write("| CPU ratio | Devices | Silent | per request | per value | per poll |\n")
        out.write("|---|---:|---:|---:|---:|---:|\n")
        out.write("\n".join(rows) + "\n\n")


def print_late_seconds(figures, out):
    """For each figure that lost slots, how many were not on time in each
    interval of its window: one stall, or a loss spread over the window."""
    for f in figures:
        series = f.get("slot_late_by_second") or []
        if sum(series):
            out.write("%s, %d devices, %s silent: slots not on time per interval: %s\n" % (
                f["poller"], f["fleet"], silent_text(f), " ".join(str(n) for n in series)))
    out.write("\n")


# The goals of the engines' work, each as a ratio or a figure beside the
# floor and collectd of the same case: (what, the figure's key, the goal,
# whether the goal is a ratio to floor-loop).
GOALS = (
    ("CPU per request / floor-loop", "us_per_request", 1.25, True),
    ("late p99 (slot), ms", "slot_late_p99_ms", 1.0, False),
    ("KiB per device", "kib_per_device", 16.0, False),
    ("on time (slot), %", "slot_on_time_share", None, False),
)


def print_goals(figures, out):
    """Each goal per case for every dravikd poller of the run, beside
    floor-loop and collectd of the same case."""
    by_case = {}
    for f in figures:
        by_case.setdefault((f["fleet"], f["silent"]), {})[f["poller"]] = f
    rows = []
    for (size, silent), case in sorted(by_case.items()):
        floor = case.get("floor-loop")
        peer = case.get("collectd")
        for kind in POLLERS:
            mine = case.get(kind)
            if not kind.startswith(("dravikd", "base-dravikd")) or mine is None:
                continue
            for what, key, goal, to_floor in GOALS:
                value = mine[key]
                floor_value = floor[key] if floor else math.nan
                peer_value = peer[key] if peer else math.nan
                if key == "slot_on_time_share":
                    value, floor_value, peer_value = (100 * v for v in
                                                      (value, floor_value, peer_value))
                if to_floor:
                    shown = ratio(value, floor_value)
                    # The floor's CPU at a small fleet can be below /proc's
                    # clock tick: no ratio then.
                    met = "-" if math.isnan(shown) else "yes" if shown <= goal else "no"
                    goal_text = "≤ %.2f" % goal
                    rows.append("| %s | %d | %s | %s | %.3f (%.1f µs) | %.1f µs | %.1f µs "
                                "(%.3f) | %s | %s |" % (
                                    kind, size, silent_text(mine), what, shown, value,
                                    floor_value, peer_value, ratio(value, peer_value),
                                    goal_text, met))
                    continue
                goal_text = "-" if goal is None else "≤ %g" % goal
                met = "-" if goal is None else ("yes" if value <= goal else "no")
                rows.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s |" % (
                    kind, size, silent_text(mine), what, number(value), number(floor_value),
                    number(peer_value), goal_text, met))
    if rows:
        out.write("| Goal | Devices | Silent | Figure | dravikd | floor-loop | collectd "
                  "| Goal | Met |\n")
        out.write("|---|---:|---:|---|---:|---:|---:|---:|---|\n")
        out.write("\n".join(rows) + "\n\n")


def number(value):
    if isinstance(value, float) and math.isnan(value):
        return "-"
    return "∞" if math.isinf(value) else "%.2f" % value


def silent_text(figure):
    return "%d %%" % round(100 * figure["silent_share"]) if figure["silent"] else "0"


def milliseconds(value):
    return "∞" if math.isinf(value) else "%.1f ms" % value


def ratio(a, b):
    return a / b if b and not math.isnan(b) else math.nan


def main():
    settings = parse_arguments()
    kinds = [k for k in settings.pollers.split(",") if k]
    for kind in kinds:
        if kind not in POLLERS:
            sys.exit("bench-fleet: unknown poller %r" % kind)
    if any(k.startswith("dravikd") for k in kinds) and not os.access(settings.dravikd, os.X_OK):
        sys.exit("bench-fleet: %s is not built" % settings.dravikd)
    if any(k.startswith("base-") for k in kinds) and not os.access(
            os.path.join(settings.baseline, "dravikd"), os.X_OK):
        sys.exit("bench-fleet: the base- pollers need --baseline DIR with a dravikd in it")
    if "collectd" in kinds and not os.access(settings.collectd, os.X_OK):
        sys.exit("bench-fleet: %s is missing (Debian: collectd-core)" % settings.collectd)
    before, after, hard = raise_open_files()
    info = machine()
    sys.stdout.write("fleet benchmark: %d CPUs, %s, Linux %s, Debian %s, load %.2f %.2f %.2f\n" % (
        info["cpus"], info["model"], info["kernel"], info["debian"], *info["load"]))
    sys.stdout.write("open files: soft limit %d raised to the hard limit %d\n" % (before, after))
    sys.stdout.write("%g s per figure after %g s warm-up; %d registers per device every %g s; "
                     "dravikd on CPUs %s, collectd on %s (%d read threads, 1,000 devices per "
                     "process), simulators on %s\n" % (
                         settings.seconds, settings.warmup, settings.registers, settings.interval,
                         settings.dravikd_cpus or "any", settings.collectd_cpus or "any",
                         settings.collectd_read_threads, settings.sim_cpus or "any"))
    sys.stdout.write("hogs on dravikd's CPUs with every figure: %d cpu, %d memory (%d MiB each), "
                     "%d disk (%d MiB files, %g MiB/s each)\n\n" % (
                         settings.hog, settings.memory_hog, settings.memory_hog_mib,
                         settings.disk_hog, settings.disk_hog_mib, settings.disk_hog_mib_per_s))
    sys.stdout.flush()
    work = tempfile.mkdtemp(prefix="dravik-fleet-")
    figures = []
    failed = False
    namespaces = netns.CaseNamespaces(settings.netns, sys.stdout)
    put_back_pid_max = limits.raise_pid_max(settings.pid_max)
    try:
        for size in [int(s) for s in settings.sizes.split(",") if s]:
            cases = [False] + ([True] if round(size * settings.silent_share) > 0 else [])
            for silent in cases:
                # Fresh simulators for every case: what one poller's churn
                # (collectd reconnects to silent devices twice a second)
                # leaves behind never meets the next case.
                first_port = namespaces.enter(size)
                short = limits.check_fleet(size)
                if short:
                    sys.stdout.write("  %d devices skipped: %s\n" % (size, short))
                    continue
                fleet = sims.SimFleet(settings.sim, work, size, settings.silent_share,
                                      settings.sim_cpus or None, first_port)
                # Each case's pollers keep their logs, fleet files and
                # counters apart (--keep: read after the run).
                case_work = os.path.join(work, "%d%s" % (size, "-silent" if silent else ""))
                os.makedirs(case_work, exist_ok=True)
                mine = []
                try:
                    fleet.set_silent(silent)
                    for kind in kinds:
                        short = limits.check_figure(kind, size, settings.collectd_read_threads)
                        if short:
                            sys.stdout.write("  %s skipped: %s\n" % (kind, short))
                            continue
                        figure = run_figure(kind, fleet, case_work, settings)
                        figure.update({"fleet": size, "silent": silent,
                                       "silent_share": settings.silent_share})
                        mine.append(figure)
                        try:
                            fleet.check_alive()
                        except RuntimeError as failure:
                            # The figure is lost, not the run: say so, go on.
                            figure["failed"] = str(failure)
                            sys.stdout.write("  %s: %s\n" % (kind, failure))
                            failed = True
                            break
                        sys.stdout.write("  %s, %d devices%s: done (load %.1f to %.1f)\n" % (
                            kind, size, ", %d %% silent" % round(100 * settings.silent_share)
                            if silent else "", *figure["load"]))
                        sys.stdout.flush()
                finally:
                    fleet.stop()
                judge_figures(mine, fleet, settings)
                figures += [f for f in mine if "failed" not in f]
            sys.stdout.write("\n")
            print_table([f for f in figures if f["fleet"] == size], sys.stdout)
            print_late_seconds([f for f in figures if f["fleet"] == size], sys.stdout)
            sys.stdout.flush()
    except BaseException:
        failed = True
        raise
    finally:
        put_back_pid_max()
        if settings.keep or failed:
            sys.stdout.write("work folder kept: %s\n" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.stdout.write("all figures:\n\n")
    print_table(figures, sys.stdout)
    sys.stdout.write("the goals (docs/performance.md), beside floor-loop and collectd:\n\n")
    print_goals(figures, sys.stdout)
    if settings.json:
        with open(settings.json, "w") as out:
            json.dump({"machine": info, "open_files": [before, hard], "figures": figures}, out,
                      indent=1, default=str)
    if settings.check:
        bad = [f for f in figures if f["polls"] < f["devices"] or not f["alive_at_end"]]
        if failed:
            sys.stdout.write("check failed: a simulator ended during the run\n")
            return 1
        for f in bad:
            sys.stdout.write("check failed: %s at %d devices polled %d times in the window "
                             "(%d devices), alive at the end: %s\n" % (
                                 f["poller"], f["fleet"], f["polls"], f["devices"],
                                 f["alive_at_end"]))
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
