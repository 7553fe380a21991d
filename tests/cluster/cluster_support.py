"""Real parts for the cluster scenarios: a three-member etcd on loopback, one
dravik-sim process serving every line of a fleet (its --arrivals log says
when each poll reached which line), and which dravikd instance held each
device connection, read from /proc while the scenario runs."""

import base64
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dravikd"))
import dravikd_support as ds  # noqa: E402

ETCD = shutil.which("etcd") or "etcd"


def etcd_call(endpoint, path, body, timeout=1.0):
    request = urllib.request.Request(endpoint + "/v3/" + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read())


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Etcd:
    """Three etcd members on loopback ports below the ephemeral range (so no
    outgoing connection holds one meanwhile), data in memory, a fresh folder
    per attempt; a member that cannot bind its port fails the attempt."""

    def __init__(self, workdir, members=3):
        base = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.root = tempfile.mkdtemp(prefix="dravik-etcd-", dir=base)
        self.members = members
        self.procs = [None] * members
        for attempt in range(5):
            self.attempt = attempt
            if self._start_all():
                return
            self.kill_all()  # the folder stays: the next attempt's data and logs go there
        self.stop()
        raise AssertionError("etcd did not come up in five attempts")

    def _start_all(self):
        rng = random.SystemRandom()
        self.client = [rng.randint(10000, 32000) for _ in range(self.members)]
        self.peer = [rng.randint(10000, 32000) for _ in range(self.members)]
        self.endpoints = ["http://127.0.0.1:%d" % p for p in self.client]
        self.initial = ",".join("m%d=http://127.0.0.1:%d" % (m, self.peer[m])
                                for m in range(self.members))
        for m in range(self.members):
            self.start(m)
        end = time.monotonic() + 15
        while time.monotonic() < end:
            if all(self.healthy(m) for m in range(self.members)):
                return True
            if any(p.poll() is not None for p in self.procs):
                return False
            time.sleep(0.1)
        return False

    def start(self, m):
        name = "m%d" % m
        data = os.path.join(self.root, "%d-%s" % (self.attempt, name))
        log = open(data + ".log", "a")
        self.procs[m] = subprocess.Popen(
            [ETCD, "--name=" + name, "--data-dir=" + data,
             "--listen-client-urls=" + self.endpoints[m],
             "--advertise-client-urls=" + self.endpoints[m],
             "--listen-peer-urls=http://127.0.0.1:%d" % self.peer[m],
             "--initial-advertise-peer-urls=http://127.0.0.1:%d" % self.peer[m],
             "--initial-cluster=" + self.initial, "--initial-cluster-state=new",
             "--initial-cluster-token=" + os.path.basename(self.root) + str(self.attempt),
             "--heartbeat-interval=100", "--election-timeout=1000"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

    def healthy(self, m):
        try:
            etcd_call(self.endpoints[m], "kv/range", {"key": b64("/probe")})
            return True
        except (OSError, ValueError):
            return False

    def pause(self, m):
        """SIGSTOP: the member holds its connections and answers nothing."""
        self.procs[m].send_signal(signal.SIGSTOP)

    def resume(self, m):
        self.procs[m].send_signal(signal.SIGCONT)

    def kill(self, m):
        if self.procs[m] is not None and self.procs[m].poll() is None:
            self.procs[m].send_signal(signal.SIGCONT)  # a paused member too
            self.procs[m].kill()
            self.procs[m].wait()

    def range(self, prefix):
        """{key: (value, lease)} under prefix, from any member that answers."""
        end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
        for endpoint in self.endpoints:
            try:
                answer = etcd_call(endpoint, "kv/range", {"key": b64(prefix), "range_end": b64(end)})
            except (OSError, ValueError):
                continue
            return {base64.b64decode(kv["key"]).decode():
                    (base64.b64decode(kv.get("value", "")).decode(), kv.get("lease", "0"))
                    for kv in answer.get("kvs", [])}
        raise AssertionError("no etcd member answers")

    def kill_all(self):
        for m in range(self.members):
            if self.procs[m] is not None:
                self.kill(m)

    def stop(self):
        self.kill_all()
        shutil.rmtree(self.root, ignore_errors=True)


# mosquitto on a loopback port below the ephemeral range, drawn anew when
# another process took it meanwhile.
Broker = ds.Broker


class Lines:
    """One dravik-sim listening once per line, logging arrivals, on a
    loopback address of its own (127.X.Y.Z, not 127.0.0.1): a poller of
    another test on the machine that still dials a port its own simulator
    had never reaches this one, whose arrival log would count its polls."""

    def __init__(self, workdir, count, delay_ms=0, max_connections=1024, extra=()):
        rng = random.SystemRandom()
        self.host = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))
        self.arrivals = os.path.join(workdir, "arrivals.log")
        args = [ds.SIM, "--arrivals", self.arrivals, "--arrivals-gap", "100",
                "--idle-timeout", "0", "--max-connections", str(max_connections), *extra]
        if delay_ms:
            args += ["--fault", "delay:%d" % delay_ms]
        for _ in range(count):
            args += ["-l", self.host + ":0"]
        self.err = open(os.path.join(workdir, "sim.err"), "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        self.ports = []
        for _ in range(count):
            line = self.proc.stdout.readline()
            if not line.startswith("listening on "):
                raise AssertionError("dravik-sim did not start: " + line)
            self.ports.append(int(line.strip().rsplit(":", 1)[1]))

    def stop(self):
        """Ends the simulator: connections still open get their lines."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(ds.WAIT)
        self.err.close()

    def polls(self):
        """[(line port, peer port, time, registers)] of every poll."""
        out = []
        with open(self.arrivals) as f:
            for row in f:
                fields = row.split()
                local, peer, rest = fields[0], fields[1], fields[2:]
                for i in range(0, len(rest), 3):
                    out.append((int(local.rsplit(":", 1)[1]), int(peer.rsplit(":", 1)[1]),
                                float(rest[i]), int(rest[i + 2])))
        return out


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def wait_stopped(pid, timeout=5.0):
    """Until every thread of `pid` is stopped (a SIGSTOP is delivered
    asynchronously, each thread when next scheduled)."""
    def stopped():
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t", "Z", "X"):
                        return False
        except OSError:
            return True  # gone
        return True
    ds.wait_for(stopped, timeout=timeout, what="process %d to stop" % pid)


class Connections:
    """Which instance held each local port of a connection to a line, and
    when: every 10 ms, the connections to the simulator's address (ss, which
    the kernel filters: reading all of /proc/net/tcp takes a quarter of a
    second on a machine holding tens of thousands of sockets, and a
    connection that lives shorter went unseen; /proc/net/tcp only when no
    process can be started), matched to the instances' sockets in /proc (a
    line keeps its connections for as long as it polls)."""

    def __init__(self, host, line_ports):
        self.host = host
        self.line_ports = set(line_ports)
        self.instances = {}  # name -> pid
        self.seen = {}  # (local port, line port) -> [(name, first, last)]
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def watch(self, name, pid):
        with self.lock:
            self.instances[name] = pid

    def sample(self):
        now = time.time()
        by_inode = {}
        with self.lock:
            instances = dict(self.instances)
        for name, pid in instances.items():
            for inode in socket_inodes(pid):
                by_inode[inode] = name
        for local, line, inode in self.listed():
            if inode not in by_inode or line not in self.line_ports:
                continue
            # One local port may carry connections to several lines.
            port = (local, line)
            name = by_inode[inode]
            with self.lock:
                spans = self.seen.setdefault(port, [])
                if spans and spans[-1][0] == name:
                    spans[-1] = (name, spans[-1][1], now)
                else:
                    spans.append((name, now, now))

    def listed(self):
        """[(local port, remote port, inode)] of the connections to the
        simulator's address."""
        try:
            # "ESTAB 0 0 127.0.0.1:56494 127.9.8.7:57509 ino:12958317 sk:1 ..."
            text = subprocess.run(["ss", "-tnHe", "dst", self.host], capture_output=True,
                                  text=True, timeout=ds.WAIT).stdout
        except (OSError, subprocess.SubprocessError):
            return self.listed_from_proc()  # no process to be had now (EAGAIN): the slow way
        out = []
        for row in text.splitlines():
            fields = row.split()
            inode = next((f[4:] for f in fields if f.startswith("ino:")), None)
            if len(fields) >= 5 and inode is not None:
                out.append((int(fields[3].rsplit(":", 1)[1]), int(fields[4].rsplit(":", 1)[1]),
                            inode))
        return out

    def listed_from_proc(self):
        # Addresses as the kernel's hex of the address in memory (little-endian).
        wanted = "".join("%02X" % int(b) for b in reversed(self.host.split(".")))
        out = []
        with open("/proc/net/tcp") as f:
            next(f)
            for row in f:
                fields = row.split()
                local, remote, inode = fields[1], fields[2], fields[9]
                address, port = remote.split(":")
                if address == wanted:
                    out.append((int(local.split(":")[1], 16), int(port, 16), inode))
        return out

    def _run(self):
        while not self.stopping:
            self.sample()
            time.sleep(0.01)

    def stop(self):
        self.stopping = True
        self.thread.join()

    def owner(self, port, line, t):
        """The instance whose connection from local `port` to `line` was
        open nearest to time t (a port may serve another instance later)."""
        with self.lock:
            spans = list(self.seen.get((port, line), []))
        best, distance = None, None
        for name, first, last in spans:
            d = max(first - t, t - last, 0.0)
            if distance is None or d < distance:
                best, distance = name, d
        return best if distance is not None and distance < 2.0 else None
