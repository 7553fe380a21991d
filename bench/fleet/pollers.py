"""Starting and stopping the pollers under test: collectd (as many processes
as the fleet needs) and dravikd (one process)."""

import json
import os
import signal
import subprocess
import time

import collectd_conf
import dravikd_fleet


class Poller:
    """Processes of one poller, started together and stopped together."""

    def __init__(self, name, commands, work, stop_timeout):
        self.name = name
        self.stop_timeout = stop_timeout
        self.processes = []
        self.stats_path = None  # dravikd: its counters, written on SIGUSR1
        # Where the poller means each device's slots: {port: phase in seconds}
        # (dravikd, the floor), or groups of ports due together (collectd).
        self.phases = None
        self.groups = None
        for index, command in enumerate(commands):
            log = open(os.path.join(work, "%s-%d.log" % (name, index)), "w")
            self.processes.append((subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                                    stdin=subprocess.DEVNULL), log))

    @property
    def pids(self):
        return [process.pid for process, _ in self.processes]

    def own_counters(self, timeout=10.0):
        """dravikd's own counters: {device: (polls, on time)} after a SIGUSR1
        (None for other pollers, or when the file does not come)."""
        if not self.stats_path:
            return None
        before = os.stat(self.stats_path).st_mtime_ns if os.path.exists(self.stats_path) else 0
        self.processes[0][0].send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.stats_path) and os.stat(self.stats_path).st_mtime_ns != before:
                try:
                    with open(self.stats_path) as source:
                        stats = json.load(source)
                except (OSError, ValueError):
                    time.sleep(0.05)  # caught while it was being replaced
                    continue
                return {d["name"]: (d["polls"], d["on_time"]) for d in stats["devices"]}
            time.sleep(0.05)
        return None

    def running(self):
        return all(process.poll() is None for process, _ in self.processes)

    def stop(self):
        """SIGTERM, then SIGKILL after the timeout; returns the exit statuses."""
        for process, _ in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        statuses = []
        for process, log in self.processes:
            try:
                process.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            statuses.append(process.returncode)
            log.close()
        return statuses


def pinned(command, cpus):
    return (["taskset", "-c", cpus] + command) if cpus else command


def start_collectd(devices, work, settings):
    folder = os.path.join(work, "collectd")
    configs = collectd_conf.write_configs(devices, folder, settings.registers, settings.interval,
                                          settings.collectd_read_threads)
    commands = [pinned([settings.collectd, "-f", "-C", path], settings.collectd_cpus)
                for path, _ in configs]
    poller = Poller("collectd", commands, work, stop_timeout=20)
    poller.groups = [[d.port for d in mine] for _, mine in configs]
    return poller


def start_dravikd(devices, work, settings, split=False, engine=None, base=False):
    """`engine`: dravikd's --engine (None: its default). `base`: the dravikd
    and module of --baseline (the code before a change), same settings."""
    name = ("base-" if base else "") + "dravikd" + ("-" + engine if engine else "") + \
        ("-split" if split else "")
    path = os.path.join(work, name + ".fleet.json")
    dravikd_fleet.write_fleet(devices, path, settings.registers, settings.interval,
                              split=split, extra=json.loads(settings.dravikd_fleet_json))
    stats = os.path.join(work, name + ".stats.json")
    program = os.path.join(settings.baseline, "dravikd") if base else settings.dravikd
    module = os.path.join(settings.baseline, "L-Dravik.so") if base else settings.module
    command = pinned(dravikd_fleet.command(program, module, path, stats,
                                           settings.dravikd_options.split()),
                     settings.dravikd_cpus)
    if engine:
        command[command.index(program) + 1:command.index(program) + 1] = ["--engine", engine]
    poller = Poller(name, [command], work, stop_timeout=20)
    poller.stats_path = stats
    poller.phases = planned_phases(program, module, path, devices)
    return poller


def planned_phases(program, module, fleet_path, devices):
    """Every device's phase as this dravikd plans it (--check --json): a
    baseline's own, which may differ from this build's."""
    plan = json.loads(subprocess.run(
        [program, "--module", module, "--check", "--json", fleet_path],
        check=True, capture_output=True, text=True).stdout)
    by_name = {}
    for line in plan["lines"]:
        for device in line["devices"]:
            by_name[device["name"]] = device["phase_ms"] / 1000.0
    return {d.port: by_name[d.name] for d in devices if d.name in by_name}


def start_floor(devices, work, settings, mode):
    """The raw client: the floor of a thread per device or of one event loop;
    "threads-split" makes one request per value, one after the other."""
    split = mode == "threads-split"
    command = [settings.floor, "--mode", "threads" if split else mode, "--interval-ms",
               str(int(round(settings.interval * 1000))),
               "--registers", "1" if split else str(settings.registers),
               "--requests", str(settings.registers) if split else "1",
               "--tick-ms", str(settings.floor_tick_ms)]
    command += [str(d.port) for d in devices]
    poller = Poller("floor-" + mode, [pinned(command, settings.dravikd_cpus)], work,
                    stop_timeout=20)
    # Device i of n is due at i / n of the interval (dravik-bench-fleet-floor).
    poller.phases = {d.port: i * settings.interval / len(devices) for i, d in enumerate(devices)}
    return poller
