"""dravikd's HTTP side under attack, as a table: each row an attack on a
running dravikd that polls healthy simulated devices, each judged the same
way: dravikd stays up, its memory stays bounded, the healthy devices' polls
all stay on time and succeed, the next normal request is served, and at the
end dravikd stops within its bound. Rows that need a dravikd of their own
(a low open-file limit, a FIFO as the credential file) start one.

Run by CTest with DRAVIKD, DRAVIK_SIM and DRAVIK_MODULE set."""

import json
import os
import re
import resource
import signal
import socket
import subprocess
import time
import unittest

from dravikd_support import (DRAVIKD, ENGINE_ARGS, MODULE, SIM, WAIT, Dravikd, Workdir,  # noqa: E402
                             measured_memory_env, rss_kib, wait_for)

# dravikd's bounds (docs/dravikd.md): the headers of a request; a refused
# connection's drain (1 MiB); the cap at most 256.
HEADER_TIMEOUT_S = 10.0
# How much RSS may grow across one row, KiB: far below what a read body or
# an unbounded queue would take, well above the allocator's noise.
RSS_GROWTH_KIB = 48 * 1024
# How much of a 4 GB body a client gets to send before dravikd cuts it off:
# the drain and the two sockets' buffers.
BODY_SENT_AT_MOST = 64 << 20


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def http_port(d):
    found = re.search(r"status page on http://127\.0\.0\.1:(\d+)/", d.stderr())
    if not found:
        raise AssertionError("no status page address in: " + d.stderr())
    return int(found.group(1))


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def exchange(port, raw, timeout=5.0):
    """Sends raw bytes, reads until dravikd closes (or the timeout): the
    status, the reason phrase and the body."""
    with connect(port, timeout) as s:
        s.sendall(raw)
        data = b""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                got = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not got:
                break
            data += got
    head, _, body = data.partition(b"\r\n\r\n")
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
        return 0, "", body
    return int(parts[1]), parts[2] if len(parts) > 2 else "", body


def get(port, path="/metrics", host="127.0.0.1"):
    return exchange(port, ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                           % (path, host)).encode())


def closed_by_peer(s, timeout):
    """Whether dravikd ends the connection within `timeout` seconds."""
    s.settimeout(timeout)
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


def metric(port, sample):
    """The value of one sample line of /metrics ("name" or "name{labels}")."""
    status, _, body = get(port)
    assert status == 200, status
    for line in body.decode().splitlines():
        if line.startswith(sample + " "):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError("no %s on /metrics" % sample)


def sim_ends(workdir, count):
    """One dravik-sim process with `count` listeners: their ports."""
    log = open(os.path.join(workdir, "sim.log"), "w")
    sim = subprocess.Popen([SIM] + ["-l", "127.0.0.1:0"] * count, stdout=subprocess.PIPE,
                           stderr=log, text=True)
    ports = [int(sim.stdout.readline().strip().rsplit(":", 1)[1]) for _ in range(count)]
    return sim, log, ports


def fleet_of(ports, **http):
    section = {"listen": "127.0.0.1:0"}
    section.update(http)
    return {"http": section,
            "devices": [{"name": "d%03d" % i, "tcp": "127.0.0.1:%d" % p, "interval_ms": 200,
                         "points": [{"name": "a", "address": 0}]}
                        for i, p in enumerate(ports)]}


class Running:
    """A dravikd started with Popen (for a preexec_fn) and its files."""

    def __init__(self, workdir, fleet, limit=None):
        self.stats_path = os.path.join(workdir, "stats-own.json")
        self.err_path = os.path.join(workdir, "err-own.txt")
        fleet_path = os.path.join(workdir, "fleet-own.json")
        with open(fleet_path, "w") as f:
            json.dump(fleet, f)
        self.err = open(self.err_path, "w")
        preexec = None
        if limit is not None:
            def preexec():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.proc = subprocess.Popen([DRAVIKD, "--module", MODULE] + ENGINE_ARGS +
                                     ["--stats", self.stats_path, fleet_path],
                                     preexec_fn=preexec, stderr=self.err,
                                     env=dict(os.environ, **measured_memory_env()))

    def stderr(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(WAIT)
        finally:
            self.err.close()


class HostileHttp(unittest.TestCase):
    DEVICES = 4

    @classmethod
    def setUpClass(cls):
        cls.work = Workdir()
        sim, log, ports = sim_ends(cls.work.path, cls.DEVICES)
        cls.sim, cls.sim_log = sim, log
        cls.d = Dravikd(cls.work.path, fleet_of(ports), env=measured_memory_env())
        cls.port = http_port(cls.d)

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.d.proc.poll() is None:
                started = time.monotonic()
                code = cls.d.stop()
                assert code == 0, "dravikd stopped with %s" % code
                assert time.monotonic() - started < 10, "dravikd took long to stop"
        finally:
            cls.sim.kill()
            cls.sim.wait()
            cls.sim.stdout.close()
            cls.sim_log.close()
            cls.work.close()

    # -- the judgement every row gets --------------------------------------

    def counts(self):
        devices, _ = self.d.stats()
        return {n: (x["polls"], x["on_time"], x["failures"]) for n, x in devices.items()}

    def judge(self, row, attack):
        wait_for(lambda: all(p >= 3 for p, _, _ in self.counts().values()),
                 what="polls before " + row)
        before = self.counts()
        rss_before = rss_kib(self.d.proc.pid)
        attack()
        self.assertIsNone(self.d.proc.poll(), row + ": dravikd ended")
        self.assertLess(rss_kib(self.d.proc.pid) - rss_before, RSS_GROWTH_KIB,
                        row + ": KiB more resident")
        status, _, body = get(self.port)
        self.assertEqual(status, 200, row + ": the next request")
        self.assertIn(b"dravikd_build_info", body)
        # The polls made meanwhile were all on time and all succeeded.
        time.sleep(0.5)
        after = self.counts()
        for name, (polls, on_time, failures) in after.items():
            p0, t0, f0 = before[name]
            self.assertGreater(polls, p0, "%s: %s stopped polling" % (row, name))
            self.assertEqual(polls - p0, on_time - t0, "%s: %s polled late" % (row, name))
            self.assertEqual(failures, f0, "%s: %s failed" % (row, name))

    # -- the rows ------------------------------------------------------------

    def test_a_4_gb_body_is_refused_unread(self):
        def answered_from_headers():
            for host, status, reason in (("evil.example", 421, "Misdirected Request"),
                                         ("127.0.0.1", 413, "Content Too Large")):
                head = ("GET /metrics HTTP/1.1\r\nHost: %s\r\nContent-Length: 4000000000\r\n\r\n"
                        % host).encode()
                got = exchange(self.port, head)
                self.assertEqual(got[:2], (status, reason), host)

        def streamed():
            for host in ("evil.example", "127.0.0.1"):
                s = connect(self.port)
                s.sendall(("GET /metrics HTTP/1.1\r\nHost: %s\r\nContent-Length: 4000000000"
                           "\r\n\r\n" % host).encode())
                chunk = b"x" * 65536
                sent = 0
                end = time.monotonic() + 20
                try:
                    while sent < (256 << 20) and time.monotonic() < end:
                        sent += s.send(chunk)
                except OSError:
                    pass
                s.close()
                self.assertLess(sent, BODY_SENT_AT_MOST, host + ": the body was read on")

        refused = metric(self.port, "dravikd_http_bodies_refused_total")
        self.judge("a 4 GB body", lambda: (answered_from_headers(), streamed()))
        self.assertEqual(metric(self.port, "dravikd_http_bodies_refused_total") - refused, 4)

    def test_slowloris_connections_are_cut_off_after_the_header_timeout(self):
        def attack():
            clients = [connect(self.port) for _ in range(20)]
            start = time.monotonic()
            request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
            open_ = list(clients)
            i = 0
            while open_ and time.monotonic() - start < HEADER_TIMEOUT_S + 10:
                for s in list(open_):
                    try:
                        s.send(request[i % len(request):i % len(request) + 1])
                    except OSError:
                        open_.remove(s)
                        continue
                    if closed_by_peer(s, 0.01):
                        open_.remove(s)
                i += 1
                time.sleep(0.5)
            took = time.monotonic() - start
            for s in clients:
                s.close()
            self.assertEqual(open_, [], "connections trickling headers were kept")
            self.assertGreater(took, HEADER_TIMEOUT_S - 1, "cut off before the header timeout")
        closed = 'dravikd_http_connections_closed_total{reason="timeout"}'
        before = metric(self.port, closed)
        self.judge("slowloris", attack)
        self.assertGreaterEqual(metric(self.port, closed) - before, 20)

    def test_idle_connections_at_the_cap_shut_nobody_out(self):
        def attack():
            idle = []
            try:
                for _ in range(300):  # past the cap, at most 256
                    idle.append(connect(self.port))
                status, _, _ = get(self.port)
                self.assertEqual(status, 200, "a request with the cap's connections idle")
                self.assertTrue(closed_by_peer(idle[0], 5), "the idlest connection stayed")
                self.assertFalse(closed_by_peer(idle[-1], 0.2), "the newest idle one was closed")
            finally:
                for s in idle:
                    s.close()
        evicted = 'dravikd_http_connections_closed_total{reason="evicted"}'
        before = metric(self.port, evicted)
        self.judge("idle connections at the cap", attack)
        cap = metric(self.port, "dravikd_http_connections_max")
        self.assertGreaterEqual(metric(self.port, evicted) - before, 300 - cap)

    def test_request_forms_that_could_fool_the_host_check(self):
        def attack():
            host = "127.0.0.1:%d" % self.port
            cases = [
                ("GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421,
                 "Misdirected Request"),
                ("GET /metrics HTTP/1.1\r\nHost: %s\r\nHost: evil.example\r\n\r\n" % host, 400,
                 "Bad Request"),
                ("GET http://evil.example/metrics HTTP/1.1\r\nHost: %s\r\n\r\n" % host, 421,
                 "Misdirected Request"),
                ("GET /api/v1/history?device=%%00 HTTP/1.1\r\nHost: %s\r\n\r\n" % host, 400,
                 "Bad Request"),
                ("POST /metrics HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                 % host, 405, "Method Not Allowed"),
            ]
            for raw, status, reason in cases:
                got = exchange(self.port, raw.encode())
                self.assertEqual(got[:2], (status, reason), raw.split("\r\n")[0])
            status, _, body = get(self.port, "/api/v1/history?device=d000")
            self.assertEqual(status, 200)
            self.assertEqual([d["name"] for d in json.loads(body)["devices"]], ["d000"])
        self.judge("request forms", attack)


class HostileHttpAlone(unittest.TestCase):
    """Rows that need a dravikd of their own."""

    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)

    def test_a_fifo_as_the_credential_file_is_refused_at_once(self):
        fifo = os.path.join(self.work.path, "secret")
        os.mkfifo(fifo, 0o600)
        d = Running(self.work.path, fleet_of([1], auth="token", credential_file=fifo))
        try:
            code = d.proc.wait(10)
        except subprocess.TimeoutExpired:
            # Blocked at start: SIGTERM must still end it (the stop signals
            # are blocked there), so try that before the kill.
            d.proc.send_signal(signal.SIGTERM)
            try:
                d.proc.wait(5)
                self.fail("dravikd waited on the FIFO")
            except subprocess.TimeoutExpired:
                d.proc.kill()
                d.proc.wait()
                self.fail("dravikd waited on the FIFO, deaf to SIGTERM")
        finally:
            d.err.close()
        self.assertEqual(code, 3)
        with open(d.err_path) as f:
            self.assertIn("not a regular file", f.read())

    def test_a_whole_number_beyond_64_bits_is_shown_as_given(self):
        fleet = os.path.join(self.work.path, "big.json")
        with open(fleet, "w") as f:
            f.write('{"devices": [{"name": "a", "tcp": "127.0.0.1:1",\n'
                    '  "interval_ms": 9223372036854775808,'
                    ' "points": [{"name": "p", "address": 0}]}]}')
        r = subprocess.run([DRAVIKD, "--check", fleet], capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 3)
        self.assertIn(": 9223372036854775808 is beyond a 64-bit whole number (line 2)", r.stderr)

    def test_http_connections_take_only_their_share_of_descriptors(self):
        # 60 devices under 64 open files: dravikd keeps 16 for itself (4 of
        # them for HTTP connections), an event loop holds two more, so the
        # devices get 48 (46 with the events engine's one loop) and fail past
        # it.
        limit = 64
        sim, log, ports = sim_ends(self.work.path, 60)
        self.addCleanup(lambda: (sim.kill(), sim.wait(), sim.stdout.close(), log.close()))
        d = Running(self.work.path, fleet_of(ports), limit=limit)
        self.addCleanup(d.stop)
        wait_for(lambda: "polling " in d.stderr() or d.proc.poll() is not None, what="dravikd")
        self.assertIsNone(d.proc.poll(), d.stderr())
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", d.stderr()).group(1))

        def stats():
            if os.path.exists(d.stats_path):
                os.unlink(d.stats_path)
            d.proc.send_signal(signal.SIGUSR1)
            wait_for(lambda: os.path.exists(d.stats_path), what="the stats file")
            with open(d.stats_path) as f:
                return {x["name"]: x for x in json.load(f)["devices"]}
        wait_for(lambda: all(x["polls"] >= 3 for x in stats().values()), what="polls")
        before = stats()
        healthy = [n for n, x in before.items() if x["failures"] == 0]
        self.assertGreater(len(healthy), 30)
        rss_before = rss_kib(d.proc.pid)
        # A client that opens 300 connections and keeps them.
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        start = time.monotonic()
        for _ in range(300):
            idle.append(connect(port))
        self.assertLessEqual(open_descriptors(d.proc.pid), limit)
        status, _, _ = get(port)
        self.assertEqual(status, 200, "a request with 300 connections held")
        # The stats file still gets its descriptor, the devices theirs.
        wait_for(lambda: all(x["polls"] > before[n]["polls"] for n, x in stats().items()
                             if n in healthy), what="the healthy devices' next polls")
        after = stats()
        for name in healthy:
            p0, t0 = before[name]["polls"], before[name]["on_time"]
            x = after[name]
            self.assertGreater(x["polls"], p0, name)
            self.assertEqual(x["polls"] - p0, x["on_time"] - t0, name + " polled late")
            self.assertEqual(x["failures"], before[name]["failures"], name + " failed")
        self.assertLess(rss_kib(d.proc.pid) - rss_before, RSS_GROWTH_KIB)
        # Accepts that failed for lack of descriptors, if any, were told at
        # most once a second.
        took = time.monotonic() - start
        self.assertLessEqual(d.stderr().count("cannot accept a connection"), int(took) + 2)
        for s in idle:
            s.close()
        idle.clear()
        started = time.monotonic()
        self.assertEqual(d.stop(), 0)
        self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()
