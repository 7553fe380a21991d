#!/usr/bin/env python3
"""The HTTP side and the fleet's life at scale: one dravikd (and, with
--baseline, the build before a change, one after the other over the same
simulated devices) with its HTTP side on a loopback port the system picks.

For each build it measures:
- start-up: from the process's start to the moment every device has been
  polled once, judged from the devices' side (the simulators' arrivals);
- /metrics and the state document: size and the time to fetch each (the
  server builds it on its own thread), /metrics also in gzip and with the
  per-device latency histograms, and the state document asked for one
  device, one line, the failing devices and a page of 100;
- whether fetching /metrics back to back holds the polls: the share of
  slots on time and the late p99 in a window of back-to-back fetches beside
  a quiet window of the same length;
- reloads (SIGHUP): from the signal to dravikd's "reloaded" line (the new
  fleet built aside, then swapped in), for an unchanged file and for one
  with 10 % of the devices changed.

  python3 bench/fleet/http_scale.py --build build [--baseline DIR] [--devices 10000]
"""

import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import dravikd_fleet
import on_time
import pollers
import sims


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build")
    parser.add_argument("--baseline", default="",
                        help="a folder with the dravikd and L-Dravik.so of other code")
    parser.add_argument("--devices", type=int, default=10000)
    parser.add_argument("--registers", type=int, default=10)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--fetches", type=int, default=3, help="fetches of each document")
    parser.add_argument("--window", type=float, default=10.0,
                        help="seconds of each window (back-to-back /metrics, quiet)")
    parser.add_argument("--dravikd-cpus", default="0,1")
    parser.add_argument("--sim-cpus", default="auto")
    parser.add_argument("--json", help="also write the figures as JSON to this file")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    arguments = parser.parse_args()
    if arguments.sim_cpus == "auto":
        cpus = os.cpu_count() or 1
        arguments.sim_cpus = "2-%d" % (cpus - 1) if cpus >= 4 else ""
    return arguments


def wait_for(condition, limit, what, poller=None):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if poller is not None and not poller.running():
            raise RuntimeError("%s ended while waiting for the %s" % (poller.name, what))
        found = condition()
        if found:
            return found
        time.sleep(0.005)
    raise RuntimeError("no %s within %g s" % (what, limit))


def log_lines(path):
    with open(path) as source:
        return source.read().splitlines()


def fetch(url, limit=120, gzip=False):
    """(bytes as sent, seconds): with `gzip`, asked compressed, as Prometheus
    asks (the bytes are then those on the wire)."""
    start = time.monotonic()
    request = urllib.request.Request(url, headers={"Accept-Encoding": "gzip"} if gzip else {})
    with urllib.request.urlopen(request, timeout=limit) as answer:
        body = answer.read()
    return len(body), time.monotonic() - start


def fetch_figure(url, fetches, gzip=False):
    """(bytes, median seconds) over `fetches` fetches."""
    times = []
    size = 0
    for _ in range(fetches):
        size, seconds = fetch(url, gzip=gzip)
        times.append(seconds)
    times.sort()
    return {"bytes": size, "seconds": times[len(times) // 2]}


def fleet_extra(histograms):
    http = {"listen": "127.0.0.1:0"}
    if histograms:
        http["device_latency_histograms"] = True
    return {"http": http}


def write_fleet(devices, path, settings, histograms, changed=0):
    """The benchmark's fleet with the HTTP side on; the first `changed`
    devices get a timeout of their own (a changed device on a reload)."""
    fleet = json.loads(dravikd_fleet.fleet_text(devices, settings.registers, settings.interval,
                                                extra=fleet_extra(histograms)))
    for device in fleet["devices"][:changed]:
        device["timeout_ms"] = 400
    with open(path, "w") as out:
        json.dump(fleet, out, separators=(",", ":"))


def run_build(name, program, module, fleet, work, settings, histograms_ok):
    devices = fleet.devices
    path = os.path.join(work, name + ".fleet.json")
    write_fleet(devices, path, settings, False)
    stats = os.path.join(work, name + ".stats.json")
    command = pollers.pinned(dravikd_fleet.command(program, module, path, stats),
                             settings.dravikd_cpus)
    log_path = os.path.join(work, name + "-0.log")
    started = time.time()
    poller = pollers.Poller(name, [command], work, stop_timeout=30)
    poller.stats_path = stats
    figure = {"build": name, "devices": len(devices)}
    try:
        marker = "status page on http://"
        line = wait_for(lambda: next((l for l in log_lines(log_path) if marker in l), None), 120,
                        "status page address", poller)
        base = "http://" + line.split(marker, 1)[1].split("/", 1)[0]
        phases = pollers.planned_phases(settings, path, devices)
        # Every device polled once: wait until dravikd says so, then judge
        # the moment from the arrivals when the simulators stop.
        wait_for(lambda: all(p >= 1 for p, _ in (poller.own_counters() or {"": (0, 0)}).values()),
                 300, "first poll of every device", poller)
        figure["started"] = started
        time.sleep(3)  # past the first second's connects
        figure["metrics"] = fetch_figure(base + "/metrics", settings.fetches)
        figure["state"] = fetch_figure(base + "/api/v1/state", settings.fetches)
        if histograms_ok:
            figure["metrics_gzip"] = fetch_figure(base + "/metrics", settings.fetches, True)
            with urllib.request.urlopen(base + "/api/v1/state?device=dev00042") as answer:
                line_name = json.load(answer)["devices"][0]["line"]
            for query, key in (("?device=dev00042", "state_device"),
                               ("?line=" + urllib.parse.quote(line_name), "state_line"),
                               ("?failing=1", "state_failing"),
                               ("?limit=100&offset=5000", "state_page")):
                figure[key] = fetch_figure(base + "/api/v1/state" + query, settings.fetches)
        # Back-to-back /metrics, then a quiet window of the same length.
        busy_start = time.time()
        fetched = 0
        while time.time() - busy_start < settings.window:
            fetch(base + "/metrics")
            fetched += 1
        busy_end = time.time()
        time.sleep(settings.window)
        quiet_end = time.time()
        figure["windows"] = {"busy": [busy_start, busy_end], "quiet": [busy_end, quiet_end],
                             "fetches": fetched}
        figure["phases"] = phases
        # Reloads: unchanged, then 10 % of the devices changed.
        figure["reloads"] = []
        for changed in (0, len(devices) // 10):
            write_fleet(devices, path, settings, False, changed)
            before = sum(1 for l in log_lines(log_path) if " reloaded: " in l)
            hup = time.monotonic()
            poller.processes[0][0].send_signal(signal.SIGHUP)
            done = wait_for(lambda: [l for l in log_lines(log_path) if " reloaded: " in l][before:],
                            300, "reload", poller)
            figure["reloads"].append({"changed": changed, "seconds": time.monotonic() - hup,
                                      "line": done[0].split(" reloaded: ", 1)[1]})
            time.sleep(3)
        # The histograms' cost: the same build, the setting on (a reload
        # keeps the HTTP settings: a new process).
    finally:
        figure["exit"] = poller.stop()
    if histograms_ok:
        write_fleet(devices, path, settings, True)
        poller = pollers.Poller(name + "-histograms", [command], work, stop_timeout=30)
        poller.stats_path = stats
        try:
            log_path = os.path.join(work, name + "-histograms-0.log")
            line = wait_for(lambda: next((l for l in log_lines(log_path) if marker in l), None),
                            120, "status page address", poller)
            base = "http://" + line.split(marker, 1)[1].split("/", 1)[0]
            wait_for(lambda: all(p >= 1 for p, _ in
                                 (poller.own_counters() or {"": (0, 0)}).values()),
                     300, "first poll of every device", poller)
            figure["metrics_histograms"] = fetch_figure(base + "/metrics", settings.fetches)
        finally:
            poller.stop()
    return figure


def judge_startup(figure, polls, ports):
    firsts = []
    for port in ports:
        after = [p[0] for p in polls.get(port, []) if p[0] >= figure["started"]]
        firsts.append(min(after) if after else float("inf"))
    figure["startup_seconds"] = max(firsts) - figure["started"]
    for key in ("busy", "quiet"):
        start, end = figure["windows"][key]
        figure["on_time_" + key] = on_time.judge(polls, ports, start, end, 1.0, 0.05,
                                                 figure["phases"])
    del figure["phases"]


def megabytes(n):
    return n / 1e6


def report(figures, out):
    out.write("%-10s %-28s %12s %10s\n" % ("build", "document", "MB", "ms"))
    for f in figures:
        for key in ("metrics", "metrics_gzip", "metrics_histograms", "state", "state_device", "state_line",
                    "state_failing", "state_page"):
            if key in f:
                out.write("%-10s %-28s %12.3f %10.1f\n" % (
                    f["build"], key, megabytes(f[key]["bytes"]), f[key]["seconds"] * 1000))
    out.write("\n")
    for f in figures:
        out.write("%s: start-up to every device polled once %.2f s\n" % (
            f["build"], f["startup_seconds"]))
        for r in f["reloads"]:
            out.write("%s: reload, %d devices changed: %.2f s (%s)\n" % (
                f["build"], r["changed"], r["seconds"], r["line"]))
        for key in ("busy", "quiet"):
            j = f["on_time_" + key]
            out.write("%s: %s window (%s): %.2f %% of %d slots on time, late p99 %.1f ms\n" % (
                f["build"], key, "%d /metrics fetches" % f["windows"]["fetches"]
                if key == "busy" else "no fetches", 100 * j["on_time_share"], j["slots"],
                j["late_p99_ms"]))
    out.write("load average at the end: %.2f %.2f %.2f\n" % os.getloadavg())


def main():
    settings = parse_arguments()
    settings.module = os.path.join(settings.build, "L-Dravik.so")
    settings.dravikd = os.path.join(settings.build, "dravikd", "dravikd")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sys.stdout.write("http scale: %d devices, %d registers each every %g s; load %.2f %.2f %.2f\n"
                     % (settings.devices, settings.registers, settings.interval,
                        *os.getloadavg()))
    work = tempfile.mkdtemp(prefix="dravik-http-scale-")
    figures = []
    failed = True
    fleet = sims.SimFleet(os.path.join(settings.build, "dravik-sim"), work, settings.devices, 0.0,
                          settings.sim_cpus or None)
    try:
        builds = []
        if settings.baseline:
            builds.append(("base", os.path.join(settings.baseline, "dravikd"),
                           os.path.join(settings.baseline, "L-Dravik.so"), False))
        builds.append(("this", settings.dravikd, settings.module, True))
        for name, program, module, new in builds:
            figures.append(run_build(name, program, module, fleet, work, settings, new))
            fleet.check_alive()
            sys.stdout.write("  %s: done\n" % name)
            sys.stdout.flush()
        failed = False
    finally:
        fleet.stop()
        if settings.keep or failed:
            sys.stdout.write("work folder kept: %s\n" % work)
    polls = on_time.read_arrivals(fleet.arrival_files())
    ports = [d.port for d in fleet.devices]
    for figure in figures:
        judge_startup(figure, polls, ports)
    if not settings.keep:
        shutil.rmtree(work, ignore_errors=True)
    report(figures, sys.stdout)
    if settings.json:
        with open(settings.json, "w") as out:
            json.dump(figures, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
