"""dravikd writes setpoints: from mosquitto_pub and curl, on a real broker,
to real dravik-sim devices (function 100 under the registers model), checked
against what the simulator's state file says reached the device, the result
topic, the HTTP answer, the audit file, the stats file and /metrics."""

import getpass
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from dravikd_support import WAIT, Broker, Dravikd, Sim, Subscriber, Workdir, wait_for  # noqa: E402

TOKEN = "s3cret-token"


def crc16(frame):
    crc = 0xFFFF
    for b in frame:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


def words(fmt, value, word_order="big", byte_order="big"):
    """The registers a value is on the wire, as the point's orders lay it out."""
    raw = struct.pack(">" + fmt, value)
    regs = [raw[i:i + 2] for i in range(0, len(raw), 2)]
    if byte_order == "little":
        regs = [r[::-1] for r in regs]
    if word_order == "little":
        regs = regs[::-1]
    return [int.from_bytes(r, "big") for r in regs]


def holding(address, **extra):
    point = {"name": extra.pop("name"), "address": address}
    point.update(extra)
    return point


class Writes(unittest.TestCase):
    """One fleet: a device with a point of every value type (both orders,
    scaled), read-only points, a file point, an rtu instrument behind a
    gateway, a device whose writes do not take, and one that refuses."""

    @classmethod
    def setUpClass(cls):
        cls.work = Workdir()
        try:
            cls.start(cls.work.path)
        except BaseException:
            cls.work.close()
            raise

    @classmethod
    def start(cls, w):
        cls.state_path = os.path.join(w, "a-state.json")
        cls.a = cls.work.add(Sim(w, "--fn100-model", "registers", "--state-file", cls.state_path,
                                 "--holding", "0=0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0",
                                 verbose=True))
        cls.b = cls.work.add(Sim(w, "--fn100-model", "registers", "--holding", "0=7",
                                 "--fault", "ignore-write"))
        cls.c = cls.work.add(Sim(w, "--fn100-model", "registers"))
        cls.gw = cls.work.add(Sim(w, "--line-instrument", "--instrument-address", "5",
                                  "--instrument-holding", "0=0,0,0"))
        cls.broker = cls.work.add(Broker(w))
        cls.audit = os.path.join(w, "audit.jsonl")
        cred = os.path.join(w, "token")
        with open(cred, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(cred, 0o600)
        confirm = {"confirm": True}
        a_points = [
            holding(0, name="u16", write=dict(confirm)),
            holding(1, name="s16", type="s16", scale=0.1, write={"min": -50, "max": 50,
                                                                   "confirm": True}),
            holding(2, name="u32", type="u32", write=dict(confirm)),
            holding(4, name="s32le", type="s32", word_order="little", byte_order="little",
                    write=dict(confirm)),
            holding(6, name="f32le", type="f32", word_order="little", scale=0.5, offset=1,
                    write=dict(confirm)),
            holding(8, name="u64", type="u64", word_order="little", write=dict(confirm)),
            holding(12, name="f64be", type="f64", byte_order="little", write=dict(confirm)),
            holding(16, name="text", type="string", length=4, write=dict(confirm)),
            holding(20, name="ro"),
            {"name": "inp", "kind": "input", "address": 0, "write": {}},
            holding(21, name="slow", write={"min_interval_ms": 600000, "extra": 258}),
            {"name": "fp", "kind": "file", "file": 1, "record": 3, "write": dict(confirm)},
        ]
        transit = {"bandwidth": 19200, "data_bits": 8, "parity": 2, "stop_bits": 1,
                   "rec_begin_timeout": 200}
        fleet = {
            "writes": {"enabled": True, "audit": cls.audit, "queue_length": 4},
            "outputs": {"mqtt": {"port": cls.broker.port, "client_id": "dravikd-w", "qos": 1}},
            "http": {"listen": "127.0.0.1:0", "auth": "token", "credential_file": cred},
            "devices": [
                {"name": "a", "tcp": cls.a.endpoint, "interval_ms": 300, "points": a_points},
                {"name": "b", "tcp": cls.b.endpoint, "interval_ms": 300,
                 "points": [holding(0, name="sp", write=dict(confirm))]},
                {"name": "c", "tcp": cls.c.endpoint, "interval_ms": 300, "timeout_ms": 300,
                 "attempts": 1, "points": [holding(0, name="sp", write=dict(confirm))]},
                {"name": "gw", "tcp": cls.gw.endpoint, "interval_ms": 300, "protocol": 1,
                 "transit": transit, "timeout_ms": 500,
                 "points": [{"name": "one", "kind": "rtu", "instrument": 5, "address": 0,
                             "write": dict(confirm)},
                            {"name": "two", "kind": "rtu", "instrument": 5, "address": 1,
                             "type": "s32", "write": dict(confirm)}]},
            ],
        }
        cls.listen_for_results()
        cls.d = cls.work.add(Dravikd(w, fleet))
        url = wait_for(lambda: re.search(r"status page on (http://\S+/)", cls.d.stderr()),
                       what="the HTTP side")
        cls.url = url.group(1)
        # Every device read once, so that none is starting.
        wait_for(lambda: all(d["polls"] > 0 for d in cls.d.stats()[0].values()),
                 what="a first poll of every device")

    @classmethod
    def tearDownClass(cls):
        cls.work.close()

    # --- helpers ---

    @classmethod
    def listen_for_results(cls):
        """A new result subscriber, known to be subscribed: a probe it has seen."""
        old = getattr(cls, "results", None)
        if old is not None:
            old.stop()
        cls.results = cls.work.add(Subscriber(cls.broker, "dravik/+/+/set/result"))
        probe = "probe-%d" % time.monotonic_ns()

        def seen():
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(cls.broker.port),
                            "-t", "dravik/probe/p/set/result", "-m", probe], timeout=WAIT)
            with cls.results.lock:
                return any(p == probe for _, _, p in cls.results.messages)
        wait_for(seen, what="the result subscriber")

    def mqtt_write(self, dev, point, payload, retain=False):
        """mosquitto_pub a command and wait for its result (by its id)."""
        ident = "m%d" % time.monotonic_ns()
        if isinstance(payload, dict):
            payload = dict(payload, id=ident)
        else:
            payload = {"value": payload, "id": ident}
        cmd = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "1",
               "-t", "dravik/%s/%s/set" % (dev, point), "-m", json.dumps(payload)]
        if retain:
            cmd.append("-r")
        subprocess.run(cmd, check=True, timeout=WAIT)
        return json.loads(wait_for(lambda: self.result_with(ident), what="the result of " + ident))

    def result_with(self, ident):
        with self.results.lock:
            for topic, _, payload in self.results.messages:
                if '"%s"' % ident in payload:
                    return payload
        return None

    def http_write(self, dev, point, body, headers=None, method="PUT"):
        """curl a write; (status, body)."""
        cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
               "--max-time", str(int(WAIT)),
               self.url + "api/v1/devices/%s/points/%s" % (dev, point)]
        h = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
        h.update(headers or {})
        for k, v in h.items():
            if v is not None:
                cmd += ["-H", "%s: %s" % (k, v)]
        if body is not None:
            cmd += ["--data-binary", body if isinstance(body, str) else json.dumps(body)]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT + 5)
        text, _, code = r.stdout.rpartition("\n")
        return int(code), text

    def state(self):
        with open(self.state_path) as f:
            return json.load(f)

    def audit_lines(self):
        with open(self.audit) as f:
            return [json.loads(line) for line in f]

    # --- tests ---

    def test_each_type_both_orders_reaches_the_device_as_its_registers(self):
        cases = [
            ("u16", 4660, 0, [0x1234]),
            ("s16", -12.3, 1, words("h", -123)),
            ("u32", 305419896, 2, words("I", 305419896)),
            ("s32le", -2, 4, words("i", -2, "little", "little")),
            ("f32le", 4.0, 6, words("f", 6.0, "little")),  # raw (4 - 1) / 0.5
            ("u64", 1 << 40, 8, words("Q", 1 << 40, "little")),
            ("f64be", -0.25, 12, words("d", -0.25, "big", "little")),
            ("text", "SN42", 16, [0x534E, 0x3432]),
        ]
        for point, value, address, regs in cases:
            with self.subTest(point=point):
                res = self.mqtt_write("a", point, value)
                self.assertEqual(res["status"], "ok", res)
                self.assertEqual(res["read_back"], value)
                written = self.state()["holding_written"]
                got = [int(written[str(address + i)], 0) if isinstance(written[str(address + i)],
                                                                       str)
                       else written[str(address + i)] for i in range(len(regs))]
                self.assertEqual(got, regs)

    def test_refusals_are_named_and_nothing_is_sent(self):
        before = self.state()["function100"]["total"]
        cases = [
            ("a", "s16", 51, "outside limits"),
            ("a", "u16", 65536, "out of range"),
            ("a", "u16", -1, "out of range"),
            ("a", "u16", 1.5, "not whole"),
            ("a", "s16", 1.25, "not whole"),
            ("a", "u16", "12", "wrong type"),
            ("a", "text", 12, "wrong type"),
            ("a", "u16", True, "wrong type"),
            ("a", "ro", 1, "not writable"),
            ("a", "inp", 1, "not writable"),
        ]
        for dev, point, value, status in cases:
            with self.subTest(point=point, value=value):
                code, body = self.http_write(dev, point, {"value": value})
                res = json.loads(body)
                self.assertEqual(res["status"], status, res)
                self.assertIn(code, (403, 422))
        code, body = self.http_write("a", "nosuch", {"value": 1})
        self.assertEqual((code, json.loads(body)["status"]), (404, "unknown point"))
        self.assertEqual(self.state()["function100"]["total"], before, "a refusal was sent")
        # The next write after the refusals is carried out as ever.
        self.assertEqual(self.mqtt_write("a", "u16", 77)["status"], "ok")

    def test_too_soon_and_the_extra_word(self):
        first = self.mqtt_write("a", "slow", 5)
        self.assertEqual(first["status"], "ok", first)
        entry = self.state()["function100"]["entries"][-1]
        self.assertEqual(entry["extra"], 258)
        second = self.mqtt_write("a", "slow", 6)
        self.assertEqual(second["status"], "too soon", second)
        self.assertIn("600000 ms", second["reason"])
        self.assertEqual(self.state()["holding_written"]["21"], 5)

    def test_a_file_point_by_a_file_write(self):
        res = self.mqtt_write("a", "fp", 513)
        self.assertEqual((res["status"], res["read_back"]), ("ok", 513), res)
        files = self.state()["files_written"]
        self.assertTrue(any("513" in json.dumps(f) or "0x0201" in json.dumps(f).lower()
                            for f in files), files)

    def test_a_write_that_does_not_take_is_not_confirmed(self):
        res = self.mqtt_write("b", "sp", 99)
        self.assertEqual(res["status"], "not confirmed", res)
        self.assertEqual(res["read_back"], 7)
        self.assertIn("read back 7", res["reason"])

    def test_an_exception_and_a_silent_device_fail_the_write_and_the_next_one_works(self):
        self.c.control("fault exception:4,fn=100,count=1")
        res = self.mqtt_write("c", "sp", 1)
        self.assertEqual(res["status"], "device failed", res)
        self.assertIn("exception", res["reason"])
        self.c.control("fault silence,fn=100,count=1")
        res = self.mqtt_write("c", "sp", 2)
        self.assertEqual(res["status"], "device failed", res)
        self.assertIn("timeout", res["reason"])
        res = self.mqtt_write("c", "sp", 3)
        self.assertEqual((res["status"], res["read_back"]), ("ok", 3), res)
        wait_for(lambda: self.d.device("c")["health"] == "ok", what="c read again")

    def test_rtu_instrument_by_function_6_and_16(self):
        one = self.mqtt_write("gw", "one", 513)
        self.assertEqual((one["status"], one["read_back"]), ("ok", 513), one)
        two = self.mqtt_write("gw", "two", -70000)
        self.assertEqual((two["status"], two["read_back"]), ("ok", -70000), two)
        self.assertIn("rtu 5 x06 0+1", self.audit_call("gw", "one"))
        self.assertIn("rtu 5 x10 1+2", self.audit_call("gw", "two"))
        state = json.loads(self.gw.control("state")[len("state "):])
        written = state["line"]["instrument"]["holding_written"]
        self.assertEqual([written["0"], written["1"], written["2"]],
                         [513] + words("i", -70000))

    def audit_call(self, dev, point):
        calls = [x["call"] for x in self.audit_lines() if x["device"] == dev and x["point"] == point]
        return " ".join(calls)

    def test_http_needs_the_credential_json_and_put(self):
        cases = [
            ({"Authorization": None}, "PUT", 401),
            ({"Authorization": "Bearer wrong"}, "PUT", 401),
            ({"Content-Type": "application/x-www-form-urlencoded"}, "PUT", 415),
            ({"Content-Type": "text/plain"}, "PUT", 415),
            ({"Cookie": "session=1", "Authorization": None}, "PUT", 401),
            ({}, "POST", 405),
            ({}, "DELETE", 405),
        ]
        before = self.state()["function100"]["total"]
        for headers, method, status in cases:
            with self.subTest(headers=headers, method=method):
                code, _ = self.http_write("a", "u16", {"value": 9}, headers, method)
                self.assertEqual(code, status)
        # A body anywhere else is refused unread; a body too large too.
        code, _ = self.http_write("a", "u16", "x" * 5000)
        self.assertEqual(code, 413)
        req = urllib.request.Request(self.url + "api/v1/state", data=b"{}", method="GET",
                                     headers={"Authorization": "Bearer " + TOKEN})
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=WAIT)
        self.assertEqual(e.exception.code, 413)
        self.assertEqual(self.state()["function100"]["total"], before)
        code, body = self.http_write("a", "u16", {"value": 4242, "id": "curl-1"})
        res = json.loads(body)
        self.assertEqual((code, res["status"], res["id"], res["read_back"]),
                         (200, "ok", "curl-1", 4242))

    def test_written_audited_counted_and_shown(self):
        code, body = self.http_write("a", "u16", {"value": 31, "id": "curl-audit"})
        self.assertEqual(code, 200, body)
        res = self.mqtt_write("a", "u16", 32)
        self.assertEqual(res["status"], "ok")
        lines = self.audit_lines()
        by_id = {x["id"]: x for x in lines}
        h = by_id["curl-audit"]
        self.assertEqual((h["source"], h["device"], h["point"], h["value"], h["status"],
                          h["registers"], h["read_back"]),
                         ("http token", "a", "u16", "31", "ok", "00 1F", 31))
        m = by_id[res["id"]]
        self.assertEqual((m["source"], m["registers"], m["read_back_registers"]),
                         ("mqtt dravik/a/u16/set", "00 20", "00 20"))
        devices, whole = self.d.stats()
        stats = devices["a"]
        self.assertGreaterEqual(stats["writes"]["u16"]["ok"], 2)
        self.assertEqual(whole["write_audit_lines_lost"], 0)
        self.assertEqual(whole["write_audit_lines"], len(self.audit_lines()))
        auth = {"Authorization": "Bearer " + TOKEN}
        with urllib.request.urlopen(urllib.request.Request(self.url + "metrics", headers=auth),
                                    timeout=WAIT) as r:
            metrics = r.read().decode()
        m = re.search(r'dravikd_point_writes_total\{device="a",point="u16",status="ok"\} (\d+)',
                      metrics)
        self.assertIsNotNone(m, metrics[-2000:])
        self.assertGreaterEqual(int(m.group(1)), 2)
        with urllib.request.urlopen(urllib.request.Request(self.url + "api/v1/state",
                                                           headers=auth), timeout=WAIT) as r:
            state = json.loads(r.read())
        dev = [x for x in state["devices"] if x["name"] == "a"][0]
        self.assertTrue(any(w["point"] == "u16" and w["value"] == "32"
                            for w in dev["recent_writes"]), dev["recent_writes"])
        # The page comes with the state it starts from, recent writes in it.
        with urllib.request.urlopen(urllib.request.Request(self.url, headers=auth),
                                    timeout=WAIT) as r:
            page = r.read().decode()
        self.assertIn('id="writes-section"', page)
        self.assertIn('"recent_writes":[', page)

    def test_a_retained_command_is_never_carried_out(self):
        # The broker goes away and comes back refusing dravikd (anonymous)
        # until a retained command waits on a command topic; then it lets
        # dravikd in, and replays the command at its subscription.
        before = self.state()["function100"]["total"]
        port = self.broker.port
        w = self.work.path
        pw = os.path.join(w, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", pw, "op", "op-pass"], check=True,
                       timeout=WAIT, capture_output=True)
        conf = os.path.join(w, "closed.conf")
        with open(conf, "w") as f:
            # As this user: the password file is in the test's own (private) folder.
            f.write("user %s\nlistener %d 127.0.0.1\nallow_anonymous false\n"
                    "password_file %s\npersistence false\n" % (getpass.getuser(), port, pw))
        connected = self.d.stderr().count("MQTT writes: connected")
        self.broker.stop()
        log = open(os.path.join(w, "closed.log"), "w")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: subprocess.run(
                ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "op", "-P", "op-pass",
                 "-q", "1", "-r", "-t", "dravik/a/u16/set", "-m", "999"],
                capture_output=True, timeout=WAIT).returncode == 0,
                what="the retained command published (%s)" % open(os.path.join(w, "closed.log")).read())
            with open(conf, "w") as f:
                f.write("user %s\nlistener %d 127.0.0.1\nallow_anonymous true\n"
                        "persistence false\n" % (getpass.getuser(), port))
            broker.send_signal(signal.SIGHUP)
            wait_for(lambda: "a retained command is never carried out" in self.d.stderr(),
                     what="the replayed command dropped")
            self.assertGreater(self.d.stderr().count("MQTT writes: connected"), connected)
            self.assertEqual(self.state()["function100"]["total"], before)
            self.assertNotEqual(self.state()["holding_written"].get("0"), 999)
            # The next command, not retained, is carried out.
            self.listen_for_results()
            res = self.mqtt_write("a", "u16", 1234)
            self.assertEqual(res["status"], "ok", res)
        finally:
            broker.terminate()
            broker.wait()
            log.close()
            type(self).broker = self.work.add(Broker(w, port))
            wait_for(lambda: self.d.stderr().count("MQTT writes: connected") > connected + 1,
                     what="dravikd back on the broker")
            self.listen_for_results()

    def test_a_command_older_than_the_bound_is_not_carried_out(self):
        before = self.state()["function100"]["total"]
        res = self.mqtt_write("a", "u16", {"value": 5, "time": time.time() - 60})
        self.assertEqual(res["status"], "expired", res)
        self.assertEqual(self.state()["function100"]["total"], before)


class SharedLine(unittest.TestCase):
    """Writes and polls of two devices on one serial line take it one
    exchange at a time: in the simulator's log every request is answered
    before the next one arrives. And a fleet with writes off refuses them."""

    def setUp(self):
        self.work = Workdir()

    def tearDown(self):
        self.work.close()

    def start(self, writes):
        w = self.work.path
        self.sim = self.work.add(Sim(w, "--fn100-model", "registers", "--holding", "0=0,0",
                                     pty=True, verbose=True))
        cred = os.path.join(w, "token")
        with open(cred, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(cred, 0o600)
        fleet = {"writes": writes,
                 "http": {"listen": "127.0.0.1:0", "auth": "token", "credential_file": cred},
                 "lines": [{"name": "bus", "serial": self.sim.path, "baud": 115200}],
                 "devices": [{"name": "d1", "line": "bus", "protocol": 1, "interval_ms": 100,
                              "points": [{"name": "sp", "address": 0,
                                          "write": {"confirm": True}}]},
                             {"name": "d2", "line": "bus", "protocol": 1, "interval_ms": 100,
                              "points": [{"name": "pv", "address": 1}]}]}
        self.d = self.work.add(Dravikd(w, fleet))
        self.url = wait_for(lambda: re.search(r"status page on (http://\S+/)", self.d.stderr()),
                            what="the HTTP side").group(1)

    def put(self, point, value):
        req = urllib.request.Request(
            self.url + "api/v1/devices/d1/points/" + point, data=json.dumps({"value": value}).encode(),
            method="PUT", headers={"Authorization": "Bearer " + TOKEN,
                                   "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_writes_and_polls_never_overlap(self):
        self.start({"enabled": True})
        for value in range(1, 21):
            status, res = self.put("sp", value)
            self.assertEqual((status, res["status"], res["read_back"]), (200, "ok", value), res)
        wait_for(lambda: self.d.device("d2")["polls"] >= 20, what="d2 polled")
        self.d.stop()
        # "PEER < tid N ...: REQUEST | HEX" and "PEER > ANSWER | HEX", one line each.
        events = []
        for line in self.sim.log_text().splitlines():
            if " < tid " in line:
                events.append(("<", line))
            elif re.search(r" > .* \| ", line):
                events.append((">", line))
        requests = [line for kind, line in events if kind == "<"]
        self.assertEqual(len([r for r in requests if "function 100" in r]), 20)
        self.assertGreaterEqual(len(requests), 60)  # the writes, their read backs, d2's polls
        for i, (kind, line) in enumerate(events):
            self.assertEqual(kind, "<>"[i % 2], "exchanges overlap at: %s" % line)
        self.assertNotIn("bad CRC", self.sim.log_text())

    def test_writes_off(self):
        self.start({"enabled": False})
        status, res = self.put("sp", 1)
        self.assertEqual((status, res["status"]), (403, "writes off"), res)
        self.assertEqual(self.sim.log_text().count("function 100"), 0)


class Queue(unittest.TestCase):
    """A device's queue of writes end to end, commands from mosquitto_pub on
    a real broker: while the line carries a write whose answer the simulator
    holds back, further commands wait in the queue up to its length and one
    more is refused at once; a write that waited longer than max_age_ms for
    the line ends expired, unsent. An audit file that takes no line loses
    it, counted and logged, and the write itself is carried out."""

    QUEUE = 3
    MAX_AGE_MS = 2500

    def setUp(self):
        self.work = Workdir()

    def tearDown(self):
        self.work.close()

    def start(self, audit):
        w = self.work.path
        self.state_path = os.path.join(w, "q-state.json")
        self.sim = self.work.add(Sim(w, "--fn100-model", "registers", "--state-file",
                                     self.state_path, "--holding", "0=0", verbose=True))
        self.broker = self.work.add(Broker(w))
        self.audit = audit
        fleet = {
            "writes": {"enabled": True, "audit": audit, "queue_length": self.QUEUE,
                       "max_age_ms": self.MAX_AGE_MS},
            "outputs": {"mqtt": {"port": self.broker.port, "client_id": "dravikd-q", "qos": 1}},
            "devices": [{"name": "q", "tcp": self.sim.endpoint, "interval_ms": 300,
                         "timeout_ms": 6000, "attempts": 1,
                         "points": [holding(0, name="sp", write={"confirm": True})]}],
        }
        self.results = self.work.add(Subscriber(self.broker, "dravik/+/+/set/result"))
        probe = "probe-%d" % time.monotonic_ns()

        def subscribed():
            self.publish_raw("dravik/probe/p/set/result", probe)
            return any(p == probe for _, _, p in self.messages())
        wait_for(subscribed, what="the result subscriber")
        self.d = self.work.add(Dravikd(w, fleet))
        wait_for(lambda: "MQTT writes: connected" in self.d.stderr(), what="the command side")
        wait_for(lambda: self.d.device("q")["polls"] > 0, what="a first poll")

    def messages(self):
        with self.results.lock:
            return list(self.results.messages)

    def publish_raw(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q",
                        "1", "-t", topic, "-m", payload], check=True, timeout=WAIT)

    def ask(self, value):
        """Publishes a command to q.sp; its id."""
        ident = "q%d" % time.monotonic_ns()
        self.publish_raw("dravik/q/sp/set", json.dumps({"value": value, "id": ident}))
        return ident

    def answer(self, ident):
        """The result of command `ident` and its place among the results."""
        def found():
            for i, (_, _, payload) in enumerate(self.messages()):
                if '"%s"' % ident in payload:
                    return i + 1, json.loads(payload)
            return None
        return wait_for(found, what="the result of " + ident)

    def sim_state(self):
        with open(self.state_path) as f:
            return json.load(f)

    def audited(self):
        with open(self.audit) as f:
            return {x["id"]: x for x in (json.loads(row) for row in f)}

    def test_a_full_queue_and_a_write_that_waited_too_long(self):
        self.start(os.path.join(self.work.path, "audit.jsonl"))
        counted = {}
        # (the first write's answer held back, what the writes behind it get)
        cases = [(1200, "ok"), (3500, "expired")]
        for n, (delay_ms, behind) in enumerate(cases):
            with self.subTest(delay_ms=delay_ms):
                base = 100 * (n + 1)
                sent = self.sim_state()["function100"]["total"]
                self.sim.control("fault delay:%d,fn=100,count=1" % delay_ms)
                seen = self.sim.log_text().count("function 100")
                first = self.ask(base)
                wait_for(lambda: self.sim.log_text().count("function 100") > seen,
                         what="the first write on the line")
                queued = [self.ask(base + 1 + i) for i in range(self.QUEUE)]
                refused = self.ask(base + 9)
                # Refused at once, while the first write still waits for its answer.
                at_refused, res = self.answer(refused)
                self.assertEqual(res["status"], "queue full", res)
                self.assertIn("%d write(s) waiting" % self.QUEUE, res["reason"])
                at_first, res = self.answer(first)
                self.assertLess(at_refused, at_first)
                self.assertEqual((res["status"], res["read_back"]), ("ok", base), res)
                for i, ident in enumerate(queued):
                    _, res = self.answer(ident)
                    self.assertEqual(res["status"], behind, res)
                    if behind == "ok":
                        self.assertEqual(res["read_back"], base + 1 + i)
                    else:
                        self.assertIn("waited longer", res["reason"])
                        self.assertIsNone(res["read_back"])
                # What reached the device: the first write, and the queued
                # ones only when they were in time.
                state = self.sim_state()
                carried = 1 + (self.QUEUE if behind == "ok" else 0)
                self.assertEqual(state["function100"]["total"], sent + carried)
                self.assertEqual(state["holding_written"]["0"],
                                 base + (self.QUEUE if behind == "ok" else 0))
                # Each audited once, as answered; counted by status.
                audit = self.audited()
                self.assertEqual(audit[refused]["status"], "queue full")
                self.assertEqual(audit[refused]["registers"], "%02X %02X" % divmod(base + 9, 256))
                self.assertEqual([audit[i]["status"] for i in [first] + queued],
                                 ["ok"] + [behind] * self.QUEUE)
                for status, k in (("ok", 1), (behind, self.QUEUE), ("queue full", 1)):
                    counted[status] = counted.get(status, 0) + k
                devices, whole = self.d.stats()
                self.assertEqual(devices["q"]["writes"]["sp"], counted)
                self.assertEqual(whole["write_audit_lines"], len(audit))
                self.assertEqual(whole["write_audit_lines_lost"], 0)
                # The next write, on a line free again, is carried out.
                _, res = self.answer(self.ask(base + 50))
                self.assertEqual((res["status"], res["read_back"]), ("ok", base + 50), res)
                counted["ok"] += 1
                self.assertEqual(self.sim_state()["holding_written"]["0"], base + 50)

    def test_an_audit_file_that_takes_no_line_loses_it_counted(self):
        self.start("/dev/full")  # every write(2) fails: no space left
        for k, value in enumerate([11, 12], start=1):
            _, res = self.answer(self.ask(value))
            self.assertEqual((res["status"], res["read_back"]), ("ok", value), res)
            self.assertEqual(self.sim_state()["holding_written"]["0"], value)
            devices, whole = self.d.stats()
            self.assertEqual((whole["write_audit_lines"], whole["write_audit_lines_lost"]), (0, k))
            self.assertEqual(devices["q"]["writes"]["sp"], {"ok": k})
        # Logged at the first loss (then every 100th), with the reason.
        self.assertEqual(self.d.stderr().count("a write's line lost"), 1, self.d.stderr())
        self.assertIn("No space left on device", self.d.stderr())


if __name__ == "__main__":
    unittest.main()
