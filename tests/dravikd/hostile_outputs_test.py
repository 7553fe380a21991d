"""dravikd's outputs under attack, as one table: a full disk, a pipe that
stops reading, a broker that is down, one that never reads, one stopped in
the middle of the stream, log rotation by the real logrotate, and hostile
topics and values. The rows that run dravikd are judged the same way:
it stays up and stops within its bound, its memory stays bounded, the
healthy devices keep their cadence (overruns and failures do not move), the
next normal reading is written, and every reading is accounted for: written
+ counted as lost = produced, per output, with what was written read back
by the consumer."""

import csv
import fcntl
import glob
import gzip
import io
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dravikd_support import (MODULE, Broker, Dravikd, Sim, Subscriber, Workdir,  # noqa: E402
                             measured_memory_env, rss_kib, run_dravikd, wait_for, WAIT)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What a stop may take whatever an output does (systemd allows 90 s).
STOP_BOUND = 10.0
# Growth of dravikd's resident memory an attack may cause: the bounded
# queues (4 MiB waiting per file output, the MQTT queue set small here).
RSS_GROWTH_KIB = 32 * 1024
POINTS = [{"name": "a", "address": 0}, {"name": "b", "address": 1, "unit": "V"}]
HEALTHY = ("h0", "h1")


def device(name, endpoint, points=POINTS, **extra):
    d = {"name": name, "tcp": endpoint, "points": points, "interval_ms": 50, "timeout_ms": 500}
    d.update(extra)
    return d


class Gate:
    """A loopback port held for the whole test (bound to port 0, never
    closed and reused): closed (bound, not listening: connections are
    refused), deaf (listening, never accepting or reading), or forwarding
    every connection to a broker."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.pairs = []
        self.lock = threading.Lock()

    def deaf(self):
        self.sock.listen(16)

    def forward(self, port):
        self.target = port
        self.sock.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                return
            with self.lock:
                self.pairs.append((client, upstream))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._copy, args=(a, b), daemon=True).start()

    @staticmethod
    def _copy(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        """Ends every forwarded connection, as a broker restart would."""
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.cut()


class SmallDisk:
    """A tmpfs of `kib` KiB at `path`, mounted in a mount namespace of its
    own (and a user namespace when not root) that a holder process keeps;
    dravikd runs inside it through `wrap`, the test sees it through `view`."""

    def __init__(self, path, kib):
        os.makedirs(path)
        user = [] if os.geteuid() == 0 else ["-r"]
        self.proc = subprocess.Popen(
            ["unshare", *user, "-m", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=%dk tmpfs "$0" && echo mounted && exec sleep 3600' % kib,
             path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.mounted = self.proc.stdout.readline().strip() == "mounted"
        self.wrap = ["nsenter", "-t", str(self.proc.pid), "-m"] + \
            ([] if not user else ["-U", "--preserve-credentials"])
        self.view = "/proc/%d/root%s" % (self.proc.pid, path)

    def fill(self):
        """Writes a file until the disk is full."""
        with open(os.path.join(self.view, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass

    def free(self):
        os.unlink(os.path.join(self.view, "filler"))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def main_thread_ended(pid):
    """The process is gone, or its main thread is (a zombie leader whose
    other threads the kernel still holds)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


class HungFileSystem:
    """A FUSE file system at `path` whose writes can be made to hang (as on
    an NFS server gone away), mounted in a mount namespace of its own;
    dravikd runs inside it through `wrap`, the test sees it through `view`.
    `mounted` is false where FUSE or Debian's python3-fusepy is missing."""

    def __init__(self, path):
        os.makedirs(path)
        fs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hung_fs.py")
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "/usr/bin/python3", fs, path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.mounted = self.proc.stdout.readline().strip() == "mounted"
        self.wrap = ["nsenter", "-t", str(self.proc.pid), "-m"]
        self.view = "/proc/%d/root%s" % (self.proc.pid, path)

    def say(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()

    def hang(self):
        self.say("hang")

    def stop(self):
        self.say("go on")
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Hostile(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)

    def path(self, name):
        return os.path.join(self.work.path, name)

    # ---- the parts every row has ------------------------------------------

    def start(self, outputs, *args, extra_devices=(), **kwargs):
        self.sims = [self.work.add(Sim(self.work.path, "--holding=0=%d,%d" % (10 + i, 20 + i)))
                     for i in range(len(HEALTHY))]
        devices = [device(n, s.endpoint) for n, s in zip(HEALTHY, self.sims)]
        devices += list(extra_devices)
        self.fleet = {"outputs": outputs, "devices": devices}
        kwargs["env"] = dict(measured_memory_env(), **(kwargs.get("env") or {}))
        d = self.work.add(Dravikd(self.work.path, self.fleet, *args, **kwargs))
        wait_for(lambda: all(d.device(n)["polls"] >= 3 for n in HEALTHY), what="first polls")
        return d

    @staticmethod
    def metrics(d):
        """/metrics, checked by promtool, as {(name, labels): value}."""
        url = re.search(r"status page on (http://\S+/)", d.stderr()).group(1)
        with urllib.request.urlopen(url + "metrics", timeout=WAIT) as r:
            text = r.read().decode()
        subprocess.run(["promtool", "check", "metrics"], input=text, text=True, check=True,
                       capture_output=True, timeout=WAIT)
        out = {}
        for line in text.splitlines():
            m = re.match(r"^(dravikd_output_\w+)\{([^}]*)\} (\S+)$", line)
            if m:
                labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(2))))
                out[(m.group(1), labels)] = float(m.group(3))
        return out

    @staticmethod
    def output(d, name):
        return {o["name"]: o for o in d.stats()[1]["outputs"]}[name]

    def attack_begins(self, d):
        return d.stats()[0], rss_kib(d.proc.pid)

    def judge_attack(self, d, begun):
        """While the attack lasts: up, memory bounded, cadence kept."""
        before, rss = begun
        time.sleep(1.0)
        self.assertIsNone(d.proc.poll(), "dravikd ended under the attack")
        after = d.stats()[0]
        for name in HEALTHY:
            with self.subTest(device=name):
                self.assertGreater(after[name]["polls"], before[name]["polls"] + 5)
                self.assertEqual(after[name]["overruns"], before[name]["overruns"])
                self.assertEqual(after[name]["failures"], before[name]["failures"])
        self.assertLess(rss_kib(d.proc.pid) - rss, RSS_GROWTH_KIB)

    @staticmethod
    def text(path):
        with open(path) as f:
            return f.read()

    def next_value(self, seen, what):
        """A new value set on a device now reaches the output."""
        self.sims[0].control("holding 0=4321")
        wait_for(seen, what="the next reading in " + what)

    def judge_stop(self, d):
        """SIGTERM ends dravikd within the bound; every output accounts for
        every reading produced. Returns the outputs' counters by name."""
        t0 = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(STOP_BOUND + WAIT), 0)
        self.assertLess(time.monotonic() - t0, STOP_BOUND)
        with open(d.stats_path) as f:
            stats = json.load(f)
        produced = sum(dev["polls"] for dev in stats["devices"]) * len(POINTS)
        outputs = {o["name"]: o for o in stats["outputs"]}
        for name, o in outputs.items():
            with self.subTest(output=name):
                lost = sum(stats["readings_lost"][name].values())
                self.assertEqual(o["lost"], lost)
                self.assertEqual(o["queued"], 0)
                self.assertEqual(o["readings"], produced)  # every device answers every poll
                self.assertEqual(o["written"] + lost, produced)
        return outputs

    def jsonl(self, path):
        with open(path) as f:
            text = f.read()
        self.assertTrue(text == "" or text.endswith("\n"), "a record cut at the end")
        return [json.loads(line) for line in text.splitlines()]

    # ---- the rows ---------------------------------------------------------

    def test_full_disk(self):
        jsonl, csv_path = self.path("out.jsonl"), self.path("out.csv")

        def ignore_sigxfsz():  # a write past RLIMIT_FSIZE fails with EFBIG instead
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        d = self.start({"jsonl": jsonl, "csv": csv_path}, "--http", "127.0.0.1:0",
                       preexec_fn=ignore_sigxfsz)
        wait_for(lambda: os.path.getsize(csv_path) > 8000, what="some readings written")
        begun = self.attack_begins(d)
        # The disk fills: the next write of the JSON lines stops in the middle
        # of a record, later writes of both files fail.
        limit = os.path.getsize(jsonl) + 37
        resource.prlimit(d.proc.pid, resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        wait_for(lambda: all(self.output(d, n)["lost"] >= 20 for n in ("jsonl", "csv")),
                 what="readings lost to the full disk")
        self.judge_attack(d, begun)
        for name in ("jsonl", "csv"):
            o = self.output(d, name)
            self.assertEqual(list(d.stats()[1]["readings_lost"][name]), ["File too large"])
            self.assertLessEqual(o["written"] + o["lost"], o["readings"])  # the rest waits
            # Said once: at most one warning a minute, with the count.
            warnings = [line for line in d.stderr().splitlines()
                        if "%s output %s:" % (name, jsonl if name == "jsonl" else csv_path) in line
                        and "not written" in line]
            self.assertEqual(len(warnings), 1, warnings)
            self.assertIn("File too large", warnings[0])
        lost = self.metrics(d)[("dravikd_output_readings_lost_total",
                                (("output", "jsonl"), ("reason", "File too large"),
                                 ("target", jsonl)))]
        self.assertGreaterEqual(lost, 20)
        self.assertLessEqual(os.path.getsize(jsonl), limit)
        self.jsonl(jsonl)  # whole records only: the one cut was cut back off
        # Space again: writing resumes by itself.
        resource.prlimit(d.proc.pid, resource.RLIMIT_FSIZE,
                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        self.next_value(lambda: any(r["device"] == "h0" and r["point"] == "a" and
                                    r["value"] == 4321 for r in self.jsonl(jsonl)), "the file")
        wait_for(lambda: "h0,a,4321," in self.text(csv_path), what="the next CSV row")
        self.assertIn("jsonl output %s: writing again" % jsonl, d.stderr())
        outputs = self.judge_stop(d)
        self.assertEqual(len(self.jsonl(jsonl)), outputs["jsonl"]["written"])
        with open(csv_path, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["time", "device", "point", "value", "unit", "status"])
        self.assertEqual(len(rows) - 1, outputs["csv"]["written"])
        self.assertTrue(all(len(r) == 6 for r in rows), "a CSV row cut short")

    def test_full_tmpfs(self):
        # A real full file system: ENOSPC, and space that comes back.
        disk = self.work.add(SmallDisk(self.path("disk"), 256))
        if not disk.mounted:
            self.skipTest("no tmpfs can be mounted here")
        inside = self.path("disk")
        d = self.start({"jsonl": inside + "/out.jsonl", "csv": inside + "/out.csv"},
                       wrap=disk.wrap)
        jsonl = os.path.join(disk.view, "out.jsonl")
        wait_for(lambda: os.path.getsize(jsonl) > 4000, what="some readings written")
        begun = self.attack_begins(d)
        disk.fill()
        wait_for(lambda: all(self.output(d, n)["lost"] >= 20 for n in ("jsonl", "csv")),
                 what="readings lost to the full disk")
        self.judge_attack(d, begun)
        self.assertEqual(set(d.stats()[1]["readings_lost"]["jsonl"]), {"No space left on device"})
        self.jsonl(jsonl)  # whole records only
        disk.free()
        self.next_value(lambda: any(r["device"] == "h0" and r["point"] == "a" and
                                    r["value"] == 4321 for r in self.jsonl(jsonl)), "the file")
        outputs = self.judge_stop(d)
        self.assertEqual(len(self.jsonl(jsonl)), outputs["jsonl"]["written"])
        with open(os.path.join(disk.view, "out.csv"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(len(rows) - 1, outputs["csv"]["written"])
        self.assertTrue(all(len(r) == 6 for r in rows), "a CSV row cut short")

    def test_a_write_that_never_returns(self):
        # A file on a file system that stopped answering (a hung NFS mount):
        # the writer is held inside write(2). The stop still ends within its
        # bound, and the readings behind the held write are counted lost.
        if os.geteuid() != 0:
            self.skipTest("mounting FUSE in a namespace of its own needs root")
        fs = self.work.add(HungFileSystem(self.path("nfs")))
        if not fs.mounted:
            self.skipTest("no FUSE file system can be mounted here")
        inside = self.path("nfs") + "/out.jsonl"
        # In a sanitizer build, no leak check at the end: it stops every
        # thread first, and the one held in the write cannot stop (and the
        # outputs are left to the process's end on purpose).
        asan = os.environ.get("ASAN_OPTIONS", "")
        d = self.start({"jsonl": inside}, wrap=fs.wrap,
                       env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"})
        jsonl = os.path.join(fs.view, "out.jsonl")
        wait_for(lambda: os.path.getsize(jsonl) > 2000, what="some readings written")
        begun = self.attack_begins(d)
        fs.hang()
        self.judge_attack(d, begun)
        t0 = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        # dravikd's own end comes within the bound: its main thread returns
        # with the stats written. The kernel keeps the thread held in the
        # FUSE write (a request the file system has taken waits for its
        # answer, whatever the signal), and so the process, until it answers.
        wait_for(lambda: main_thread_ended(d.proc.pid), timeout=STOP_BOUND + WAIT,
                 what="dravikd's main thread to end")
        self.assertLess(time.monotonic() - t0, STOP_BOUND)
        self.assertIn("outputs: a write or open has not returned", d.stderr())
        with open(d.stats_path) as f:
            stats = json.load(f)
        produced = sum(dev["polls"] for dev in stats["devices"]) * len(POINTS)
        o = {o["name"]: o for o in stats["outputs"]}["jsonl"]
        lost = stats["readings_lost"]["jsonl"]
        self.assertGreater(lost.get("write stuck", 0), 0)
        self.assertEqual(o["readings"], produced)
        self.assertEqual(o["written"] + sum(lost.values()), produced)
        self.assertEqual(o["queued"], 0)
        # What the file holds is whole and is what was counted written (read
        # while writes still hang: a held write the file system finishes
        # later may still add the readings counted lost behind it).
        self.assertEqual(len(self.jsonl(jsonl)), o["written"])
        fs.say("go on")
        self.assertEqual(d.proc.wait(WAIT), 0)

    def test_a_pipe_that_stops_reading(self):
        d = self.start({"jsonl": "-"}, stdout=subprocess.PIPE)
        out = d.proc.stdout.fileno()
        fcntl.fcntl(out, fcntl.F_SETPIPE_SZ, 4096)  # one page: full at once
        os.set_blocking(out, False)
        got = bytearray()

        def read():
            try:
                while chunk := os.read(out, 65536):
                    got.extend(chunk)
            except BlockingIOError:
                pass
            return got
        # Nobody reads: the records wait, bounded, and dravikd polls on.
        wait_for(lambda: self.output(d, "jsonl")["queued"] > 100, what="records waiting")
        self.judge_attack(d, self.attack_begins(d))
        # The reader reads again: what waited comes, then the next value.
        self.next_value(lambda: b'"device":"h0","point":"a","value":4321' in read(), "the pipe")
        # And stops reading for good: SIGTERM still ends dravikd in time.
        wait_for(lambda: self.output(d, "jsonl")["queued"] > 100, what="records waiting again")
        outputs = self.judge_stop(d)
        os.set_blocking(out, True)
        got.extend(d.proc.stdout.read())
        lines = bytes(got).split(b"\n")
        self.assertEqual(len(lines) - 1, outputs["jsonl"]["written"])  # whole records
        self.assertTrue(all(json.loads(line) for line in lines[:-1]))
        self.assertGreater(outputs["jsonl"]["lost"], 0)
        self.assertIn("jsonl output -: ", d.stderr())
        self.assertIn("stopped", d.stderr())

    def mqtt(self, port, **extra):
        settings = {"port": port, "qos": 1, "queue_messages": 200, "keepalive_s": 5,
                    "client_id": "hostile-%d" % os.getpid()}
        settings.update(extra)
        return {"jsonl": self.path("out.jsonl"), "mqtt": settings}

    def judge_mqtt_queue(self, d):
        o = self.output(d, "mqtt")
        self.assertGreater(o["dropped"], 0)
        self.assertLessEqual(o["queued"], 200 + 256)  # its queue and the window in flight
        self.assertLessEqual(o["written"] + o["lost"], o["readings"])  # the rest waits
        return o

    def values_received(self, sub):
        with sub.lock:
            return {(t, p) for t, r, p in sub.messages if t.rsplit("/", 1)[1] in ("a", "b")}

    def test_a_broker_that_is_down(self):
        for qos in (0, 1):
            with self.subTest(qos=qos):
                self.work = Workdir()
                self.addCleanup(self.work.close)
                self.broker_down_then_up(qos)

    def broker_down_then_up(self, qos):
        gate = self.work.add(Gate())  # refuses connections
        broker = self.work.add(Broker(self.work.path))
        sub = self.work.add(Subscriber(broker))
        d = self.start(self.mqtt(gate.port, qos=qos), "--http", "127.0.0.1:0")
        begun = self.attack_begins(d)
        wait_for(lambda: self.output(d, "mqtt")["dropped"] > 50, what="values dropped")
        self.judge_attack(d, begun)
        o = self.judge_mqtt_queue(d)
        self.assertFalse(o["connected"])
        self.assertEqual(o["written"], 0)
        labels = (("output", "mqtt"), ("target", "127.0.0.1:%d" % gate.port))
        m = self.metrics(d)
        self.assertEqual(m[("dravikd_output_connected", labels)], 0)
        self.assertGreater(m[("dravikd_output_dropped_total", labels)], 50)
        self.assertEqual(m[("dravikd_output_published_total", labels)], 0)
        # The broker comes: the newest values go out, then the next one.
        gate.forward(broker.port)
        wait_for(lambda: sub.last("dravik/dravikd/status") == "online", what="online")
        self.next_value(lambda: sub.last("dravik/h0/a") and
                        json.loads(sub.last("dravik/h0/a"))["value"] == 4321, "the broker")
        self.assertTrue(self.output(d, "mqtt")["connected"])
        outputs = self.judge_stop(d)
        wait_for(lambda: len(self.values_received(sub)) >= outputs["mqtt"]["written"],
                 what="every published value at the subscriber")
        self.assertEqual(len(self.values_received(sub)), outputs["mqtt"]["written"])
        self.assertEqual(sub.last("dravik/dravikd/status"), "offline")

    def test_a_broker_that_never_reads(self):
        gate = self.work.add(Gate())
        gate.deaf()  # accepts (in the kernel's backlog), never reads or answers
        # Bounded by bytes this time: 16 KiB of topics and payloads (about 60
        # bytes a value) before the count's bound.
        d = self.start(self.mqtt(gate.port, queue_messages=100000, queue_bytes=16384))
        begun = self.attack_begins(d)
        wait_for(lambda: self.output(d, "mqtt")["dropped"] > 50, what="values dropped")
        self.judge_attack(d, begun)
        o = self.judge_mqtt_queue(d)
        self.assertFalse(o["connected"])
        self.assertEqual(o["in_flight"], 0)
        self.assertLessEqual(o["queued"], 16384 // 50)
        self.next_value(lambda: any(r["device"] == "h0" and r["value"] == 4321
                                    for r in self.jsonl(self.path("out.jsonl"))), "the file")
        self.judge_stop(d)

    def test_a_broker_stopped_in_the_middle(self):
        broker = self.work.add(Broker(self.work.path))
        sub = self.work.add(Subscriber(broker))
        d = self.start(self.mqtt(broker.port))
        wait_for(lambda: sub.last("dravik/h0/a"), what="values")
        begun = self.attack_begins(d)
        broker.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: broker.proc.send_signal(signal.SIGCONT))
        # No acknowledgement comes: the window fills, then the queue; the
        # keep-alive finds the broker gone, and the disconnect is logged.
        wait_for(lambda: self.output(d, "mqtt")["dropped"] > 50, what="values dropped")
        wait_for(lambda: "MQTT connection to 127.0.0.1:%d lost: " % broker.port in d.stderr(),
                 what="the disconnect in the log")
        self.judge_attack(d, begun)
        o = self.judge_mqtt_queue(d)
        self.assertGreaterEqual(o["disconnects"], 1)
        broker.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: self.output(d, "mqtt")["connected"], what="the reconnect")
        self.next_value(lambda: sub.last("dravik/h0/a") and
                        json.loads(sub.last("dravik/h0/a"))["value"] == 4321, "the broker")
        # Frozen again, with values in flight: the stop does not wait for it.
        broker.proc.send_signal(signal.SIGSTOP)
        wait_for(lambda: self.output(d, "mqtt")["in_flight"] > 0, what="values in flight")
        outputs = self.judge_stop(d)
        self.assertGreater(outputs["mqtt"]["lost"], 0)
        broker.proc.send_signal(signal.SIGCONT)
        # Acknowledged means delivered: at least every value counted written
        # reached the subscriber (QoS 1 may deliver one twice).
        wait_for(lambda: len(self.values_received(sub)) >= outputs["mqtt"]["written"],
                 what="every published value at the subscriber")

    def test_rotation_by_logrotate(self):
        files = {"jsonl": self.path("out.jsonl"), "csv": self.path("out.csv")}
        d = self.start(dict(files))
        with open(os.path.join(SOURCE, "packaging", "dravikd.logrotate")) as f:
            shipped = f.read()
        self.assertIn("/var/lib/dravikd/", shipped)
        conf = shipped.replace("/var/lib/dravikd/", self.work.path + "/")
        lines = conf.splitlines()
        at = next(i for i, line in enumerate(lines) if line.strip() == "postrotate")
        lines[at + 1] = "\t\tkill -HUP %d" % d.proc.pid  # the service's systemctl, here
        with open(self.path("logrotate.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        begun = self.attack_begins(d)
        for n in range(1, 4):
            time.sleep(0.4)
            subprocess.run(["logrotate", "-f", "-s", self.path("logrotate.state"),
                            self.path("logrotate.conf")], check=True, timeout=WAIT)
            wait_for(lambda: os.path.exists(files["csv"]) and os.path.getsize(files["csv"]) > 100,
                     what="the new file after rotation %d" % n)
        self.judge_attack(d, begun)
        self.next_value(lambda: "h0,a,4321," in self.text(files["csv"]), "the new file")
        self.assertEqual(d.stats()[1]["reloads"], 3)  # SIGHUP reloads too
        outputs = self.judge_stop(d)

        def read(path):
            with (gzip.open if path.endswith(".gz") else open)(path, "rt", newline="") as f:
                return f.read()
        for name, path in files.items():
            with self.subTest(output=name):
                rotated = sorted(glob.glob(path + ".*"))
                self.assertEqual(len(rotated), 3, rotated)
                keys = []
                for p in [path] + rotated:
                    text = read(p)
                    if name == "csv":
                        rows = list(csv.reader(io.StringIO(text)))
                        self.assertEqual(rows[0][0], "time")  # each file its header, once
                        keys += [(r[0], r[1], r[2]) for r in rows[1:]]
                        self.assertNotIn(rows[0], rows[1:])
                    else:
                        keys += [(r["time"], r["device"], r["point"])
                                 for r in map(json.loads, text.splitlines())]
                self.assertEqual(len(keys), len(set(keys)), "a reading written twice")
                self.assertEqual(len(keys), outputs[name]["written"])
                self.assertEqual(outputs[name]["lost"], 0)

    def test_formula_text_in_csv(self):
        # A string whose registers read "==cmd|" and a unit starting with "=":
        # quoted for a spreadsheet; numbers, negative ones too, stay numbers.
        sim = self.work.add(Sim(self.work.path, "--holding=0=0x3D3D,0x636D,0x647C,0xFFFB"))
        points = [{"name": "s", "address": 0, "type": "string", "length": 3, "unit": "@x"},
                  {"name": "n", "address": 3, "type": "s16", "unit": "=1+2"}]
        fleet = {"outputs": {"csv": self.path("out.csv"), "jsonl": self.path("out.jsonl")},
                 "devices": [device("-dev", sim.endpoint, points)]}
        with open(self.path("fleet.json"), "w") as f:
            json.dump(fleet, f)
        r = run_dravikd("--module", MODULE, "--once", self.path("fleet.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("out.csv"), newline="") as f:
            rows = {row["point"]: row for row in csv.DictReader(f)}
        self.assertEqual({p: (row["device"], row["value"], row["unit"]) for p, row in rows.items()},
                         {"s": ("'-dev", "'==cmd|", "'@x"), "n": ("'-dev", "-5", "'=1+2")})
        values = {r["point"]: (r["device"], r["value"], r["unit"])
                  for r in self.jsonl(self.path("out.jsonl"))}
        self.assertEqual(values, {"s": ("-dev", "==cmd|", "@x"), "n": ("-dev", -5, "=1+2")})

    def test_a_fifo_as_an_output_file(self):
        # Opening a FIFO to write waits for a reader, and at start the stop
        # signals are blocked: a FIFO nobody reads is refused at once, one
        # that is read is written to.
        sim = self.work.add(Sim(self.work.path, "--holding=0=7,8"))
        for kind in ("jsonl", "csv"):
            with self.subTest(output=kind):
                fifo = self.path(kind + ".fifo")
                os.mkfifo(fifo, 0o600)
                fleet = self.path(kind + "-fleet.json")
                with open(fleet, "w") as f:
                    json.dump({"outputs": {kind: fifo}, "devices": [device("m", sim.endpoint)]}, f)
                r = run_dravikd("--module", MODULE, "--once", fleet, timeout=10)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("cannot open %s: a FIFO that no process reads" % fifo, r.stderr)
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    r = run_dravikd("--module", MODULE, "--once", fleet, timeout=10)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    text = os.read(reader, 65536).decode()
                finally:
                    os.close(reader)
                self.assertEqual(text.count("\n"), 2 + (kind == "csv"), text)
                self.assertIn("7", text)

    def test_colliding_topics_are_refused(self):
        sim = self.work.add(Sim(self.work.path))
        p = [{"name": "x", "address": 0}]
        cases = [
            ({}, [device("m", sim.endpoint, [{"name": "status", "address": 0}])],
             'point "status" of device "m" and the status topic of device "m" both publish on '
             '"dravik/m/status"'),
            ({"topic": "plant/{point}"},
             [device("m", sim.endpoint, p), device("k", sim.endpoint, p)],
             'point "x" of device "k" and point "x" of device "m" both publish on "plant/x"'),
            ({"daemon_topic": "dravik/m/x"}, [device("m", sim.endpoint, p)],
             'point "x" of device "m" and dravikd\'s daemon_topic both publish on "dravik/m/x"'),
            ({"status_topic": "plant/status"},
             [device("m", sim.endpoint, p), device("k", sim.endpoint, p)],
             'the status topic of device "k" and the status topic of device "m" both publish'),
        ]
        gate = self.work.add(Gate())  # no broker: the check comes first
        good = {"outputs": {"mqtt": {"port": gate.port}}, "devices": [device("m", sim.endpoint, p)]}
        d = self.work.add(Dravikd(self.work.path, good))
        for n, (mqtt, devices, why) in enumerate(cases):
            with self.subTest(case=n):
                fleet = {"outputs": {"mqtt": dict(mqtt, port=gate.port)}, "devices": devices}
                path = self.path("bad%d.json" % n)
                with open(path, "w") as f:
                    json.dump(fleet, f)
                for args in (["--check"], []):  # checked, and started
                    r = run_dravikd("--module", MODULE, *args, path)
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertIn(path + ": outputs.mqtt: " + why, r.stderr)
                # and reloaded: refused, the running fleet stays
                d.write_fleet(fleet)
                d.proc.send_signal(signal.SIGHUP)
                wait_for(lambda: d.stderr().count("reload refused") == n + 1, what="the refusal")
                self.assertIn(why, d.stderr())
        self.assertEqual(set(d.stats()[0]), {"m"})
        self.assertEqual(d.stop(), 0)

    @staticmethod
    def retained(broker):
        """What a subscriber that comes now receives as retained, by topic."""
        r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port),
                            "-t", "dravik/#", "--retained-only", "-W", "1", "-F", "%t %p"],
                           capture_output=True, text=True, timeout=WAIT)
        return dict(line.split(" ", 1) for line in r.stdout.splitlines())

    def test_removed_devices_and_retained_state(self):
        # Retained values or not, a device's status is retained; a device a
        # reload removes goes offline, its values are cleared, and it stays
        # forgotten across a reconnect.
        for retain in (True, False):
            with self.subTest(retain=retain):
                work = Workdir()
                self.addCleanup(work.close)
                broker = work.add(Broker(work.path))
                gate = work.add(Gate())
                gate.forward(broker.port)
                sims = [work.add(Sim(work.path, "--holding=0=%d,%d" % (5 + i, 6 + i)))
                        for i in range(2)]
                fleet = {"outputs": {"mqtt": {"port": gate.port, "qos": 1, "retain": retain}},
                         "devices": [device("m", sims[0].endpoint), device("r", sims[1].endpoint)]}
                d = work.add(Dravikd(work.path, fleet))
                wait_for(lambda: self.retained(broker).get("dravik/r/status") == "online" and
                         self.retained(broker).get("dravik/m/status") == "online",
                         what="both devices online, retained")
                got = self.retained(broker)
                self.assertEqual(got["dravik/dravikd/status"], "online")
                self.assertEqual(sorted(t for t in got if t.startswith("dravik/r/")),
                                 ["dravik/r/a", "dravik/r/b", "dravik/r/status"] if retain
                                 else ["dravik/r/status"])
                fleet["devices"] = fleet["devices"][:1]
                d.write_fleet(fleet)
                d.proc.send_signal(signal.SIGHUP)
                wait_for(lambda: set(d.stats()[0]) == {"m"}, what="the reload")
                for phase in ("reload", "reconnect"):
                    wait_for(lambda: self.retained(broker).get("dravik/r/status") == "offline",
                             what="r offline after the " + phase)
                    got = self.retained(broker)
                    self.assertEqual(sorted(t for t in got if t.startswith("dravik/r/")),
                                     ["dravik/r/status"], phase)
                    self.assertEqual(got["dravik/m/status"], "online")
                    self.assertEqual("dravik/m/a" in got, retain)
                    if phase == "reload":
                        gate.cut()  # the states are sent again after the reconnect
                        wait_for(lambda: d.stderr().count("MQTT connected") == 2,
                                 what="the reconnect")
                        wait_for(lambda: self.retained(broker).get("dravik/dravikd/status") ==
                                 "online", what="dravikd online again")
                        time.sleep(0.5)
                self.assertEqual(d.stop(), 0)
                got = self.retained(broker)
                self.assertEqual((got["dravik/m/status"], got["dravik/r/status"],
                                  got["dravik/dravikd/status"]), ("offline",) * 3)

    def test_once_beside_the_service(self):
        broker = self.work.add(Broker(self.work.path))
        sub = self.work.add(Subscriber(broker))
        d = self.start(self.mqtt(broker.port, client_id="dravikd"))
        wait_for(lambda: sub.last("dravik/dravikd/status") == "online", what="online")
        with open(self.path("once.json"), "w") as f:
            json.dump(self.fleet, f)
        r = run_dravikd("--module", MODULE, "--once", self.path("once.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(1.0)
        # The service kept its connection; nobody saw dravikd or a device go offline.
        self.assertEqual(d.stderr().count("MQTT connected"), 1)
        self.assertEqual(self.output(d, "mqtt")["disconnects"], 0)
        statuses = [(t, p) for t, _, p in sub.messages if t.endswith("/status")]
        self.assertNotIn("offline", [p for _, p in statuses], statuses)
        self.judge_stop(d)


if __name__ == "__main__":
    unittest.main()
