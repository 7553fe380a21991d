"""Real parts for the dravikd tests: dravik-sim devices, a mosquitto broker
and subscriber on loopback, and dravikd itself, each started and stopped by
the test. Paths come from the environment (set by CTest):
DRAVIKD, DRAVIK_SIM, DRAVIK_MODULE."""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

DRAVIKD = os.environ.get("DRAVIKD", "dravikd")
# The engine every dravikd of the tests runs with (unset: dravikd's default).
ENGINE_ARGS = ["--engine", os.environ["DRAVIKD_ENGINE"]] if os.environ.get("DRAVIKD_ENGINE") \
    else []
SIM = os.environ.get("DRAVIK_SIM", "dravik-sim")
MODULE = os.environ.get("DRAVIK_MODULE", "")

# Generous bounds: a loaded two-core machine must not fail a test by time.
WAIT = 20.0


def wait_for(predicate, timeout=WAIT, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Sim:
    """One simulated device on a port of its own, with its control channel
    and (with verbose) its request log."""

    def __init__(self, workdir, *args, verbose=False, pty=False):
        self.log_path = os.path.join(workdir, "sim-%d.log" % id(self))
        cmd = [SIM, "--pty" if pty else "-l", *([] if pty else ["127.0.0.1:0"]), "--control"] + \
            list(args)
        if verbose:
            cmd.append("-v")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        if pty:
            if not line.startswith("pty "):
                raise AssertionError("dravik-sim did not start: " + line)
            self.path = line.split(" ", 1)[1].strip()
        else:
            if not line.startswith("listening on "):
                raise AssertionError("dravik-sim did not start: " + line)
            self.port = int(line.strip().rsplit(":", 1)[1])
            self.endpoint = "127.0.0.1:%d" % self.port
        self.lock = threading.Lock()

    def control(self, command):
        with self.lock:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline().strip()
        if answer.startswith("error"):
            raise AssertionError("dravik-sim refused %r: %s" % (command, answer))
        return answer

    def log_text(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def connections(self):
        return self.log_text().count(": connected")

    def requests(self):
        return self.log_text().count(" < tid ")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def server_port():
    """A port for a server that cannot report the one it was given (mosquitto
    takes no port 0): drawn at random below the ephemeral range (32768 and
    up), so that no outgoing connection holds it meanwhile. Whoever starts
    the server checks that it is the one listening there."""
    return random.randint(10000, 32000)


class Broker:
    """mosquitto on a loopback port with a configuration of its own: a port
    another process took meanwhile shows as a mosquitto that did not start,
    and (unless the port was given) another is drawn."""

    def __init__(self, workdir, port=None):
        for attempt in range(5):
            self.port = port or server_port()
            if self.start(workdir):
                return
            if port is not None:
                break
        raise AssertionError("mosquitto did not start on port %d" % self.port)

    def start(self, workdir):
        conf = os.path.join(workdir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    % self.port)
        log_path = os.path.join(workdir, "mosquitto.log")
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        opened = "Opening ipv4 listen socket on port %d." % self.port

        def up_or_gone():
            if self.proc.poll() is not None:
                return True
            with open(log_path) as f:
                return opened in f.read()
        wait_for(up_or_gone, what="mosquitto to listen")
        if self.proc.poll() is None:
            return True
        self.log.close()
        return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


class Subscriber:
    """mosquitto_sub on a topic filter, collecting (topic, retained, payload)."""

    def __init__(self, broker, topic="#", count=None):
        cmd = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic,
               "-F", "%r %t %p", "-q", "1"]
        if count is not None:
            cmd += ["-C", str(count), "-W", str(int(WAIT))]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.messages = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            retained, topic, payload = line.rstrip("\n").split(" ", 2)
            with self.lock:
                self.messages.append((topic, retained == "1", payload))

    def on(self, topic):
        with self.lock:
            return [(r, p) for t, r, p in self.messages if t == topic]

    def last(self, topic):
        got = self.on(topic)
        return got[-1][1] if got else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.reader.join(5)


# libfaketime (its variant for threaded programs), which the tests preload
# into dravikd to step its wall clock.
FAKETIME_LIB = "/usr/lib/%s/faketime/libfaketimeMT.so.1" % (
    subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                   text=True).stdout.strip() or "x86_64-linux-gnu")


class SteppedClock:
    """dravikd's wall clock, stepped by the test at will (libfaketime with a
    timestamp file read at every call); the monotonic clock stays real."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "clock-offset")
        self.step(0)

    def step(self, seconds):
        with open(self.path + ".tmp", "w") as f:
            f.write("%+d\n" % seconds)
        os.replace(self.path + ".tmp", self.path)

    def env(self):
        # A sanitizer build wants its runtime first among the libraries;
        # preloaded ahead of it, libfaketime only wraps the clock calls.
        asan = os.environ.get("ASAN_OPTIONS", "")
        return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE": self.path,
                "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


class Dravikd:
    def __init__(self, workdir, fleet, *args, stdout=None, env=None, preexec_fn=None,
                 wrap=(), engine_args=None):
        """`engine_args`: instead of the suite's ENGINE_ARGS ([]: dravikd's
        default engine)."""
        self.workdir = workdir
        self.fleet_path = os.path.join(workdir, "fleet.json")
        self.write_fleet(fleet)
        self.stats_path = os.path.join(workdir, "stats.json")
        self.err_path = os.path.join(workdir, "dravikd.err")
        self.err = open(self.err_path, "w")
        engine = ENGINE_ARGS if engine_args is None else engine_args
        cmd = list(wrap) + [DRAVIKD, "--module", MODULE, "--stats", self.stats_path] + engine + \
            list(args) + [self.fleet_path]
        self.proc = subprocess.Popen(cmd, stdout=stdout or subprocess.DEVNULL, stderr=self.err,
                                     env=dict(os.environ, **env) if env else None,
                                     preexec_fn=preexec_fn)
        if "--once" not in args:
            # Signals before dravikd has its handlers would end it.
            wait_for(lambda: "polling " in self.stderr() or self.proc.poll() is not None,
                     what="dravikd to start")

    def write_fleet(self, fleet):
        tmp = self.fleet_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(fleet, f)
        os.replace(tmp, self.fleet_path)

    def stats(self):
        """Every device's counters, written by dravikd on SIGUSR1."""
        if os.path.exists(self.stats_path):
            os.unlink(self.stats_path)
        self.proc.send_signal(signal.SIGUSR1)
        wait_for(lambda: os.path.exists(self.stats_path), what="the stats file")
        with open(self.stats_path) as f:
            data = json.load(f)
        return {d["name"]: d for d in data["devices"]}, data

    def device(self, name):
        return self.stats()[0][name]

    def stderr(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(WAIT)
        finally:
            self.err.close()


def measured_memory_env():
    """The environment for a dravikd whose resident memory a test bounds.
    Under AddressSanitizer freed blocks wait in a quarantine (256 MB by
    default) and every thread's frames live on a fake stack of their own
    (detect_stack_use_after_return): both grow RSS with the length of the run
    and the threads started, not with what dravikd keeps, the more so on a
    slow machine. With a 16 MB quarantine and no fake stacks the bound is
    again about dravikd's own memory; the other suites keep both."""
    asan = os.environ.get("ASAN_OPTIONS")
    if asan is None:
        return {}
    return {"ASAN_OPTIONS": asan + ":quarantine_size_mb=16:detect_stack_use_after_return=0"}


def rss_kib(pid):
    """A process's resident memory, KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def run_dravikd(*args, timeout=WAIT, engine_args=None):
    """`engine_args`: instead of the suite's ENGINE_ARGS ([]: dravikd's
    default engine)."""
    engine = ENGINE_ARGS if engine_args is None else engine_args
    return subprocess.run([DRAVIKD] + engine + list(args), capture_output=True, text=True,
                          timeout=timeout)


class Workdir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="dravikd-test-")
        self.parts = []

    def add(self, part):
        self.parts.append(part)
        return part

    def close(self):
        for part in reversed(self.parts):
            try:
                part.stop()
            except Exception:  # noqa: BLE001 - tearing down, the test has spoken
                pass
        shutil.rmtree(self.path, ignore_errors=True)
