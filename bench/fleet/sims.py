"""The simulated devices of a fleet: dravik-sim processes on 127.0.0.1, each
serving up to 1,000 devices, every device on a listening port of its own (so
that every poller gives it a TCP connection of its own): ports the system
picks (port 0), or in a network namespace of the benchmark's own fixed ports
from `first_port` up, below the clients' ephemeral range (netns.py).

Devices come in two groups of processes: the healthy ones, and those that can
be made silent (they keep their connections open and answer nothing) through
each simulator's control channel, so one set of processes serves the healthy
figures and the figures with silent devices alike. Every simulator records
when each poll arrived (--arrivals), which is how the benchmark judges every
poller the same way.
"""

import os
import subprocess
import time

PORTS_PER_SIM = 1000


class Device:
    def __init__(self, name, port, silent_group):
        self.name = name
        self.port = port
        self.silent_group = silent_group


class Sim:
    def __init__(self, sim_path, work, label, ports, cpus, first_port=None):
        self.label = label
        # Every simulator of a run has files of its own.
        serial = 0
        while os.path.exists(os.path.join(work, "arrivals-%s-%d.txt" % (label, serial))):
            serial += 1
        self.arrivals = os.path.join(work, "arrivals-%s-%d.txt" % (label, serial))
        self.err_path = os.path.join(work, "sim-%s-%d.err" % (label, serial))
        command = [sim_path, "--control", "--arrivals", self.arrivals]
        if first_port is None:
            command += ["--listen=127.0.0.1:0"] * ports
        else:
            command += ["--listen=127.0.0.1:%d" % (first_port + i) for i in range(ports)]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.err, text=True, bufsize=1)
        self.ports = []
        while len(self.ports) < ports:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("simulator %s did not start: %s" % (label, self.error_text()))
            prefix = "listening on 127.0.0.1:"
            if line.startswith(prefix):
                self.ports.append(int(line[len(prefix):]))

    @property
    def pid(self):
        return self.process.pid

    def error_text(self):
        self.err.flush()
        with open(self.err_path) as source:
            return source.read()[-2000:]

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        if reply != "ok":
            raise RuntimeError("simulator %s: %r answered %r" % (self.label, text, reply))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.err.close()


class SimFleet:
    """`devices` simulated devices, of which `silent_share` can be silenced."""

    def __init__(self, sim_path, work, devices, silent_share, cpus=None, first_port=None):
        silent = int(round(devices * silent_share))
        healthy = devices - silent
        self.sims = []
        self.healthy_sims = []
        self.silent_sims = []
        self.devices = []
        for group, count, into in (("h", healthy, self.healthy_sims),
                                   ("s", silent, self.silent_sims)):
            index = 0
            while count > 0:
                ports = min(count, PORTS_PER_SIM)
                try:
                    sim = Sim(sim_path, work, "%s%d" % (group, index), ports, cpus,
                              None if first_port is None else first_port + len(self.devices))
                except RuntimeError:
                    # The simulators started so far are stopped, not left
                    # behind holding their ports and threads.
                    self.stop()
                    raise
                self.sims.append(sim)
                into.append(sim)
                for port in sim.ports:
                    self.devices.append(Device("dev%05d" % len(self.devices), port, group == "s"))
                count -= ports
                index += 1
        self.silent = False

    def set_silent(self, silent):
        if silent == self.silent:
            return
        for sim in self.silent_sims:
            sim.command("fault silence" if silent else "clear-faults")
        self.silent = silent

    def pids(self):
        return [sim.pid for sim in self.sims]

    def check_alive(self):
        for sim in self.sims:
            if sim.process.poll() is not None:
                raise RuntimeError("simulator %s ended (exit %s): %s" % (
                    sim.label, sim.process.returncode, sim.error_text()))

    def stop(self):
        for sim in self.sims:
            sim.stop()

    def arrival_files(self):
        return [sim.arrivals for sim in self.sims]


def wait_quiet(paths, quiet=1.0, limit=30.0):
    """Waits until none of the files has grown for `quiet` seconds."""
    deadline = time.monotonic() + limit
    sizes = None
    still_since = time.monotonic()
    while time.monotonic() < deadline:
        now = [os.path.getsize(p) if os.path.exists(p) else 0 for p in paths]
        if now != sizes:
            sizes = now
            still_since = time.monotonic()
        elif time.monotonic() - still_since >= quiet:
            return
        time.sleep(0.2)
