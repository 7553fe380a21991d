"""dravikd end to end: fleet files and plans, --once, every output read by a
real consumer (json, csv, mosquitto_sub on a mosquitto broker the test
starts), faults on some devices while the others keep their cadence, backoff
and recovery, reload, stop and sharding. Against dravik-sim on loopback."""

import csv
import io
import json
import math
import os
import re
import signal
import subprocess
import struct
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dravikd_support import (ENGINE_ARGS, SteppedClock, Broker, Dravikd, Sim, Subscriber, Workdir,  # noqa: E402
                             run_dravikd, server_port, wait_for, WAIT)


def registers(*words):
    return ",".join("0x%04X" % w for w in words)


def crc16(frame):
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


def rtu_hex(*frame):
    return crc16(frame).hex(" ")


def words_of(fmt, value):
    raw = struct.pack(">" + fmt, value)
    return [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]


class TestCase(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.close)

    def path(self, name):
        return os.path.join(self.work.path, name)

    def write(self, name, content):
        with open(self.path(name), "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return self.path(name)


def device(name, endpoint, points, **extra):
    d = {"name": name, "tcp": endpoint, "points": points}
    d.update(extra)
    return d


class FleetFileErrors(TestCase):
    """Every error names the file and the member's path; exit 3; nothing
    starts (an output file of the bad fleet is never created)."""

    GOOD_POINT = {"name": "p", "address": 0}

    def fleet(self, **top):
        f = {"outputs": {"jsonl": self.path("out.jsonl")},
             "devices": [device("a", "127.0.0.1:1", [self.GOOD_POINT])]}
        f.update(top)
        return f

    def dev(self, **extra):
        d = device("a", "127.0.0.1:1", [self.GOOD_POINT])
        d.update(extra)
        return [d]

    def test_each_error_names_the_file_and_member(self):
        P = self.GOOD_POINT
        cases = [
            ("{\n  \"devices\": [\n", ":3:"),  # the parser's line
            (self.fleet(colour=1), ": colour: unknown member"),
            (self.fleet(devices=[]), ": devices: the fleet has no device"),
            (self.fleet(devices=self.dev(points=[{"name": "p", "address": 0, "type": "float"}])),
             ": devices[0].points[0].type: unknown value type \"float\""),
            (self.fleet(devices=self.dev(points=[{"name": "p", "address": 0, "bit": 3}])),
             ": devices[0].points[0].bit: only for bits points (this one is u16)"),
            (self.fleet(devices=self.dev(comment=7)),
             ": devices[0].comment: must be a string, not a number"),
            (self.fleet(devices=self.dev(interval_ms="1000")),
             ": devices[0].interval_ms: must be a whole number, not a string"),
            (self.fleet(devices=[{"name": "a", "tcp": "127.0.0.1:1"}]),
             ": devices[0]: missing member \"points\""),
            (self.fleet(devices=[{"name": "a", "points": [P]}]),
             ": devices[0]: missing member \"line\" or \"tcp\""),
            (self.fleet(devices=self.dev(line="gw9")),
             ": devices[0]: give either \"line\" or \"tcp\""),
            (self.fleet(devices=[{"name": "a", "line": "gw9", "points": [P]}]),
             ": devices[0].line: no line \"gw9\""),
            (self.fleet(devices=self.dev() + [device("a", "127.0.0.1:2", [P])]),
             ": devices[1].name: device \"a\" is named twice"),
            (self.fleet(devices=self.dev(points=[P, P])),
             ": devices[0].points[1].name: point \"p\" is named twice"),
            (self.fleet(devices=self.dev(points=[{"name": "p", "address": 70000}])),
             ": devices[0].points[0].address: 70000 is out of range (0 to 65535)"),
            (self.fleet(devices=self.dev(points=[{"name": "p", "address": 65535, "type": "u32"}])),
             ": devices[0].points[0].address: the value runs past register 65535"),
            (self.fleet(devices=self.dev(points=[{"name": "s", "address": 0, "type": "string"}])),
             ": devices[0].points[0]: missing member \"length\""),
            (self.fleet(devices=self.dev(points=[{"name": "f", "kind": "file", "file": 1,
                                                  "record": 0, "type": "u32",
                                                  "record_length": 1}])),
             ": devices[0].points[0].record_length: the value (2 register(s) from register 0)"),
            (self.fleet(devices=self.dev(points=[{"name": "f", "kind": "file", "record": 0}])),
             ": devices[0].points[0]: missing member \"file\""),
            (self.fleet(devices=self.dev(points=[{"name": "p", "kind": "coil", "address": 0}])),
             ": devices[0].points[0].kind: \"coil\" is no point kind"),
            (self.fleet(devices=self.dev(points=[{"name": "p", "address": 0, "word_order": "mid"}])),
             ": devices[0].points[0].word_order: word order must be big or little"),
            (self.fleet(devices=self.dev(points=[{"name": "a/b", "address": 0}])),
             ": devices[0].points[0].name: \"a/b\" may hold only"),
            (self.fleet(devices=self.dev(phase_ms=1500)),
             ": devices[0].phase_ms: 1500 is not below the interval (1000 ms)"),
            (self.fleet(devices=self.dev(protocol=2)), ": devices[0].protocol: 2 is no framing"),
            (self.fleet(devices=self.dev(tcp="127.0.0.1")), ": devices[0].tcp: "),
            (self.fleet(defaults={"retries": 9}), ": defaults.retries: 9 is out of range (0 to 5)"),
            (self.fleet(templates={"m": {"points": [{"name": "p", "address": 0, "scale": "x"}]}},
                        devices=[{"name": "a", "tcp": "127.0.0.1:1", "template": "m"}]),
             ": templates.m.points[0].scale: must be a number, not a string"),
            (self.fleet(devices=[{"name": "a", "tcp": "127.0.0.1:1", "template": "n"}]),
             ": devices[0].template: no template \"n\""),
            (self.fleet(lines=[{"name": "l", "tcp": "127.0.0.1:1", "serial": "/dev/null"}]),
             ": lines[0]: give either \"tcp\" or \"serial\""),
            (self.fleet(lines=[{"name": "l", "tcp": "127.0.0.1:1"}, {"name": "m", "tcp": "127.0.0.1:1"}]),
             ": lines[1]: line \"m\" has the endpoint of line \"l\""),
            (self.fleet(lines=[{"name": "l", "serial": "/dev/ttyS0", "format": "9X1"}]),
             ": lines[0].format: "),
            (self.fleet(outputs={"mqtt": {"qos": 3}}), ": outputs.mqtt.qos: 3 is out of range (0 to 2)"),
            (self.fleet(outputs={"mqtt": {"topic": "plant/{device}"}}),
             ": outputs.mqtt.topic: \"plant/{device}\" needs {point}"),
            (self.fleet(outputs={"mqtt": {"topic": "plant/#/{point}"}}),
             ": outputs.mqtt.topic: a topic to publish to"),
            (self.fleet(outputs={"mqtt": {"hots": "x"}}), ": outputs.mqtt.hots: unknown member"),
            (self.fleet(backoff={"after": 0}), ": backoff.after: 0 is out of range"),
            (self.fleet(cluster={}), ": cluster: missing member \"etcd\""),
            (self.fleet(cluster={"etcd": []}), ": cluster.etcd: give at least one etcd endpoint"),
            (self.fleet(cluster={"etcd": ["127.0.0.1:2379"]}),
             ": cluster.etcd[0]: \"127.0.0.1:2379\" is not an http:// or https:// URL"),
            (self.fleet(cluster={"etcd": ["http://127.0.0.1:2379"], "prefix": "dravik"}),
             ": cluster.prefix: a key prefix starts with '/'"),
            (self.fleet(cluster={"etcd": ["http://127.0.0.1:2379"], "lease_s": 1}),
             ": cluster.lease_s: 1 is out of range (2 to 600)"),
            (self.fleet(cluster={"etcd": ["http://127.0.0.1:2379"], "instance": "a b"}),
             ": cluster.instance: \"a b\" may hold only"),
            (self.fleet(cluster={"etcd": ["http://127.0.0.1:2379"]},
                        lines=[{"name": "bus", "serial": "/dev/ttyS0"}]),
             ": lines[0]: a serial port exists on one machine: in a cluster the line names its"),
            (self.fleet(lines=[{"name": "gw", "tcp": "127.0.0.1:1", "instance": "a"}]),
             ": lines[0].instance: pins the line to an instance of a cluster: there is no"),
            ("[" * 100 + "]" * 100, ": nested deeper than"),
            ("{\"devices\": 1}\0{}", ": holds a NUL byte"),
            ("{\"devices\": [], \"devices\": []}", ": duplicate member \"devices\""),
        ]
        for i, (fleet, expected) in enumerate(cases):
            # Members set to None are dropped (a device without its "tcp").
            if isinstance(fleet, dict):
                for d in fleet.get("devices", []):
                    for k in [k for k, v in d.items() if v is None]:
                        del d[k]
            name = self.write("fleet%d.json" % i, fleet)
            with self.subTest(case=i, expected=expected):
                for args in (["--check"], ["--once", "--module", "/nonexistent/L-Dravik.so"]):
                    r = run_dravikd(*args, name)
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertIn("dravikd: " + name, r.stderr)
                    self.assertIn(expected, r.stderr)
                    self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(self.path("out.jsonl")), "an output was opened")

    def test_files_that_are_not_fleet_files(self):
        cases = [(self.work.path, "not a regular file"),
                 (self.path("missing.json"), "cannot read ")]
        for path, expected in cases:
            with self.subTest(path=path):
                r = run_dravikd("--check", path)
                self.assertEqual(r.returncode, 3)
                self.assertIn(expected, r.stderr)
                self.assertIn(path, r.stderr)

    def test_usage_errors_exit_2(self):
        name = self.write("ok.json", self.fleet())
        # The etcd endpoint is never reached: each is refused before.
        cluster = self.write("cluster.json", self.fleet(
            cluster={"etcd": ["http://127.0.0.1:1"]}))
        for args in (["--shard", "3/2", name], ["--shard", "0/2", name], ["--bogus", name], [],
                     ["--engine", "fibers", name], ["--engine", "", name],
                     ["--instance", "a", name], ["--shard", "1/2", cluster], ["--once", cluster],
                     ["--instance", "a/b", cluster]):
            with self.subTest(args=args):
                self.assertEqual(run_dravikd(*args).returncode, 2)
        usage = run_dravikd("--help").stdout
        self.assertIn("dravikd [OPTION…] FLEET - poll a fleet", usage.replace("?", "…"))
        self.assertNotIn("FLEET FLEET", usage)


class Plans(TestCase):
    """--check shows the merged requests: adjacent points of one device and
    kind in as few requests as MODBUS allows."""

    def plan(self, points, **extra):
        name = self.write("fleet.json", {"devices": [device("a", "127.0.0.1:1", points, **extra)]})
        r = run_dravikd("--check", "--json", name)
        self.assertEqual(r.returncode, 0, r.stderr)
        plan = json.loads(r.stdout)
        return [(q["request"], q["points"]) for q in plan["lines"][0]["devices"][0]["requests"]]

    def test_merging(self):
        u16 = lambda n, a, **k: dict({"name": n, "address": a}, **k)  # noqa: E731
        cases = [
            ([u16("a", 0), u16("b", 1), u16("c", 2, type="u32")], {},
             [("x03 0+4", ["a", "b", "c"])]),
            ([u16("b", 5), u16("a", 4)], {}, [("x03 4+2", ["a", "b"])]),
            ([u16("a", 0), u16("b", 2)], {}, [("x03 0+1", ["a"]), ("x03 2+1", ["b"])]),
            ([u16("a", 0), u16("b", 3)], {"max_gap": 2}, [("x03 0+4", ["a", "b"])]),
            ([u16("a", 0, kind="input"), u16("b", 1)], {},
             [("x03 1+1", ["b"]), ("x04 0+1", ["a"])]),
            ([u16("p%d" % i, i) for i in range(130)], {},
             [("x03 0+125", ["p%d" % i for i in range(125)]),
              ("x03 125+5", ["p%d" % i for i in range(125, 130)])]),
            ([u16("a", 120, type="f64"), u16("b", 124, type="f64")], {},
             [("x03 120+8", ["a", "b"])]),
            ([u16("a", 0, type="string", length=120), u16("b", 120, type="string", length=10)], {},
             [("x03 0+120", ["a"]), ("x03 120+10", ["b"])]),
            ([{"name": "r%d" % r, "kind": "file", "file": 2, "record": r} for r in (3, 4, 5)], {},
             [("x14 file 2 records 3+3 x 1", ["r3", "r4", "r5"])]),
            # 36 records at most in one request.
            ([{"name": "r%d" % r, "kind": "file", "file": 1, "record": r} for r in range(40)], {},
             [("x14 file 1 records 0+36 x 1", ["r%d" % r for r in range(36)]),
              ("x14 file 1 records 36+4 x 1", ["r%d" % r for r in range(36, 40)])]),
            # 2 * records * (length + 1) bytes of answer data at most 250.
            ([{"name": "r%d" % r, "kind": "file", "file": 1, "record": r, "type": "f64",
               "record_length": 4} for r in range(30)], {},
             [("x14 file 1 records 0+25 x 4", ["r%d" % r for r in range(25)]),
              ("x14 file 1 records 25+5 x 4", ["r%d" % r for r in range(25, 30)])]),
            ([{"name": "a", "kind": "file", "file": 1, "record": 0},
              {"name": "b", "kind": "file", "file": 2, "record": 1},
              {"name": "c", "kind": "file", "file": 1, "record": 1, "register": 1,
               "record_length": 2}], {},
             [("x14 file 1 records 0+1 x 1", ["a"]), ("x14 file 1 records 1+1 x 2", ["c"]),
              ("x14 file 2 records 1+1 x 1", ["b"])]),
        ]
        for points, extra, expected in cases:
            with self.subTest(points=[p["name"] for p in points][:4], extra=extra):
                self.assertEqual(self.plan(points, **extra), expected)

    def test_text_plan_and_phases(self):
        points = [{"name": "a", "address": 4}, {"name": "r", "kind": "file", "file": 2,
                                                "record": 7, "register": 1}]
        name = self.write("fleet.json", {
            "lines": [{"name": "gw", "tcp": "127.0.0.1:1"}],
            "devices": [{"name": "m1", "line": "gw", "points": points, "phase_ms": 100},
                        {"name": "m2", "line": "gw", "points": points},
                        {"name": "m3", "tcp": "127.0.0.1:1", "points": points}]})
        r = run_dravikd("--check", name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1 line(s), 3 device(s), 6 point(s), 6 request(s) per round", r.stdout)
        # A TCP line can run on an event loop: nothing more is said of it.
        self.assertIn("line gw (tcp 127.0.0.1:1): 3 device(s)\n", r.stdout)
        self.assertIn("device m1: every 1000 ms, phase 100 ms, ", r.stdout)
        auto = re.findall(r"device m[23]: every 1000 ms, phase (\d+) ms \(auto\)", r.stdout)
        self.assertEqual(len(auto), 2, r.stdout)
        # On the event loop's 2 ms tick, so that slots share its wake-ups.
        self.assertEqual([int(phase) % 2 for phase in auto], [0, 0], r.stdout)
        # Each point at its address (a file point at its record and register).
        self.assertIn("    x03 4+1: a@4 u16\n", r.stdout)
        self.assertIn("    x14 file 2 records 7+1 x 2: r@7:1 u16\n", r.stdout)
        # Three devices on one endpoint reading the same registers: one device.
        warnings = [line for line in r.stderr.splitlines() if ": warning: " in line]
        self.assertEqual(len(warnings), 3, r.stderr)
        self.assertIn("devices m1 and m2 share line gw (tcp 127.0.0.1:1) and both read "
                      "holding registers 4 to 4: one endpoint is one device", warnings[0])
        # The automatic phase is the same on every run (a hash of the name).
        self.assertEqual(run_dravikd("--check", name).stdout, r.stdout)

    def test_the_example_fleet_checks_clean(self):
        # The installed example: valid, comments and all, and one device per
        # endpoint, so --check has no warning for it.
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dravikd",
                               "examples", "fleet.json")
        r = run_dravikd("--check", example)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("warning", r.stderr)
        self.assertIn("line gateway-1 (tcp 192.0.2.10:502): 1 device(s)", r.stdout)
        self.assertIn("line gateway-2 (tcp 192.0.2.11:502): 1 device(s)", r.stdout)

    def test_shards_split_the_fleet(self):
        points = [{"name": "a", "address": 0}]
        devices = [device("d%03d" % i, "127.0.0.1:%d" % (1000 + i), points) for i in range(60)]
        name = self.write("fleet.json", {"devices": devices})
        seen = []
        for k in (1, 2, 3):
            r = run_dravikd("--check", "--json", "--shard", "%d/3" % k, name)
            self.assertEqual(r.returncode, 0, r.stderr)
            mine = [d["name"] for line in json.loads(r.stdout)["lines"] for d in line["devices"]]
            self.assertGreater(len(mine), 5, "a shard of 60 devices is far from empty")
            seen += mine
            again = run_dravikd("--check", "--json", "--shard", "%d/3" % k, name)
            self.assertEqual(again.stdout, r.stdout)
        self.assertEqual(sorted(seen), sorted(d["name"] for d in devices))

    def test_a_lines_devices_share_a_shard(self):
        # m1 and m2 share a serial port, m3 and m4 a gateway; by their own
        # names each pair would split between two shards.
        points = [{"name": "a", "address": 0}]
        lines = [{"name": "rs485", "serial": "/dev/ttyUSB0"}, {"name": "gw", "tcp": "127.0.0.1:1"}]
        devices = [{"name": n, "line": l, "points": points}
                   for n, l in (("m1", "rs485"), ("m2", "rs485"), ("m3", "gw"), ("m4", "gw"))]
        name = self.write("fleet.json", {"lines": lines, "devices": devices})
        taken = {}
        for k in (1, 2):
            r = run_dravikd("--check", "--json", "--shard", "%d/2" % k, name)
            self.assertEqual(r.returncode, 0, r.stderr)
            for line in json.loads(r.stdout)["lines"]:
                self.assertNotIn(line["name"], taken, "a line in two shards")
                taken[line["name"]] = sorted(d["name"] for d in line["devices"])
        self.assertEqual(taken, {"rs485": ["m1", "m2"], "gw": ["m3", "m4"]})


class Once(TestCase):
    """--once polls every device once; its exit status says whether all
    succeeded; JSON lines and CSV carry every point, decoded."""

    def test_values_of_every_type_in_json_lines_and_csv(self):
        holding = ([0x1234, 0xFFFE] + words_of("I", 305419896)[::-1] + words_of("f", -1.5) +
                   words_of("Q", 2 ** 40 + 7) + words_of("q", -3) + words_of("d", math.pi) +
                   [0x8005] + [0x534E, 0x2D34, 0x3200] + [123] + [0xFF9B])
        sim = self.work.add(Sim(self.work.path, "--holding=0=" + registers(*holding),
                                "--input=0=0x0102"))
        points = [
            {"name": "u", "address": 0, "unit": "V"},
            {"name": "s", "address": 1, "type": "s16"},
            {"name": "ul", "address": 2, "type": "u32", "word_order": "little"},
            {"name": "f", "address": 4, "type": "f32"},
            {"name": "q", "address": 6, "type": "u64"},
            {"name": "sq", "address": 10, "type": "s64"},
            {"name": "d", "address": 14, "type": "f64"},
            {"name": "bit15", "address": 18, "type": "bits", "bit": 15},
            {"name": "bit1", "address": 18, "type": "bits", "bit": 1},
            {"name": "sn", "address": 19, "type": "string", "length": 3},
            {"name": "t", "address": 22, "scale": 0.1, "offset": -2, "unit": "C"},
            {"name": "neg", "address": 23, "type": "s16", "scale": 0.1},
            {"name": "in", "kind": "input", "address": 0, "byte_order": "little"},
            {"name": "rec", "kind": "file", "file": 1, "record": 3},
        ]
        expected = {"u": 0x1234, "s": -2, "ul": 305419896, "f": -1.5, "q": 2 ** 40 + 7,
                    "sq": -3, "d": math.pi, "bit15": True, "bit1": False, "sn": "SN-42",
                    "t": 10.3, "neg": -10.1, "in": 0x0201, "rec": 0x0103}
        fleet = {"outputs": {"jsonl": self.path("out.jsonl"), "csv": "-"},
                 "devices": [device("m1", sim.endpoint, points, protocol=5),
                             device("m2", sim.endpoint, points, protocol=1)]}
        r = run_dravikd("--once", "--module", os.environ["DRAVIK_MODULE"],
                        self.write("fleet.json", fleet))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("2 device(s) polled once: 2 ok, 0 failed", r.stderr)
        with open(self.path("out.jsonl")) as f:
            raw = f.read()
        lines = [json.loads(line) for line in raw.splitlines()]
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        # A scaled reading prints as the decimal it stands for.
        self.assertIn('"point":"neg","value":-10.1,', raw)
        self.assertIn('"point":"t","value":10.3,', raw)
        self.assertEqual({row["value"] for row in rows if row["point"] == "neg"}, {"-10.1"})
        self.assertEqual(len(lines), 2 * len(points))
        self.assertEqual(len(rows), 2 * len(points))
        for line, row in zip(lines, rows):
            name = line["point"]
            with self.subTest(device=line["device"], point=name):
                self.assertEqual(line["status"], "ok")
                self.assertEqual(row["status"], "ok")
                self.assertEqual((row["device"], row["point"]), (line["device"], name))
                want = expected[name]
                if isinstance(want, float):
                    self.assertAlmostEqual(line["value"], want, places=9)
                    self.assertAlmostEqual(float(row["value"]), want, places=9)
                else:
                    self.assertEqual(line["value"], want)
                self.assertEqual(line["unit"], {"u": "V", "t": "C"}.get(name, ""))
                self.assertEqual(row["unit"], line["unit"])
                self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
                self.assertEqual(row["time"], line["time"])

    def test_text_that_needs_quoting_survives_both_formats(self):
        # "A,"B" x" in registers: a comma, a double quote and a blank.
        text = 'A,"B" x'
        raw = text.encode() + b"\0" * (len(text) % 2)
        words = [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]
        sim = self.work.add(Sim(self.work.path, "--holding=0=" + registers(*words)))
        fleet = {"outputs": {"jsonl": self.path("out.jsonl"), "csv": self.path("out.csv")},
                 "devices": [device("m", sim.endpoint, [
                     {"name": "s", "address": 0, "type": "string", "length": len(words),
                      "unit": "a,b"}])]}
        for _ in range(2):  # the second run appends, without a second CSV header
            r = run_dravikd("--once", "--module", os.environ["DRAVIK_MODULE"],
                            self.write("fleet.json", fleet))
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("out.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        with open(self.path("out.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([(x["value"], x["unit"]) for x in lines], [(text, "a,b")] * 2)
        self.assertEqual([(x["value"], x["unit"]) for x in rows], [(text, "a,b")] * 2)

    def test_a_serial_line_with_two_devices(self):
        # A pseudo-terminal as the serial line; both devices share it, one
        # exchange at a time, CRC framing.
        sim = self.work.add(Sim(self.work.path, "--holding=0=11,12", pty=True))
        fleet = {"outputs": {"csv": "-"},
                 "lines": [{"name": "bus", "serial": sim.path, "baud": 19200, "format": "8N1"}],
                 "devices": [{"name": "d1", "line": "bus", "protocol": 1,
                              "points": [{"name": "a", "address": 0}]},
                             {"name": "d2", "line": "bus", "protocol": 1,
                              "points": [{"name": "b", "address": 1}]}]}
        name = self.write("fleet.json", fleet)
        # A serial line stays on a thread with either engine, and --check
        # says so, with the suite's engine and with the default one.
        for engine_args in (None, []):
            self.assertIn("line bus (serial %s 19200 8N1): 2 device(s), on a thread of its own "
                          "with either engine: a serial line (the module pauses inside its "
                          "calls)\n" % sim.path,
                          run_dravikd("--check", name, engine_args=engine_args).stdout)
        r = run_dravikd("--once", "--module", os.environ["DRAVIK_MODULE"], name)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {row["device"]: (row["point"], row["value"], row["status"])
                for row in csv.DictReader(io.StringIO(r.stdout))}
        self.assertEqual(rows, {"d1": ("a", "11", "ok"), "d2": ("b", "12", "ok")})

    def test_exit_status_says_whether_all_succeeded(self):
        good = self.work.add(Sim(self.work.path))
        silent = self.work.add(Sim(self.work.path, "--fault", "silence"))
        refusing = self.work.add(Sim(self.work.path, "--fault", "exception:2"))
        p = [{"name": "a", "address": 0}, {"name": "b", "kind": "input", "address": 0}]
        cases = [
            ([device("g", good.endpoint, p)], 0, {}),
            ([device("g", good.endpoint, p), device("s", silent.endpoint, p, timeout_ms=200)], 1,
             {"s": "receive timeout"}),
            ([device("x", refusing.endpoint, p), device("g", good.endpoint, p)], 1,
             {"x": "device exception"}),
        ]
        for devices, status, failed in cases:
            with self.subTest(devices=[d["name"] for d in devices]):
                fleet = {"outputs": {"jsonl": "-"}, "devices": devices}
                r = run_dravikd("--once", "--module", os.environ["DRAVIK_MODULE"],
                                self.write("fleet.json", fleet))
                self.assertEqual(r.returncode, status, r.stderr)
                readings = [json.loads(line) for line in r.stdout.splitlines()]
                self.assertEqual(len(readings), 2 * len(devices))
                for reading in readings:
                    want = failed.get(reading["device"], "ok")
                    self.assertEqual(reading["status"], want)
                    self.assertEqual(reading["value"] is None, want != "ok")
                for name, why in failed.items():
                    self.assertIn("%s (%s)" % (name, why), r.stderr)


class Instruments(TestCase):
    """rtu points: MODBUS RTU instruments on the device's transit line, read
    through the module's transit exchanges; a fault of one instrument leaves
    the next request on the line sound."""

    def test_instruments_behind_the_device(self):
        script = "\n".join([
            rtu_hex(1, 3, 0, 0, 0, 2) + " -> " + rtu_hex(1, 3, 4, 0x00, 0x2A, 0xFF, 0xFE),
            rtu_hex(2, 4, 0, 5, 0, 1) + " -> " + rtu_hex(2, 0x84, 2),
            rtu_hex(3, 3, 0, 0, 0, 1) + " ->",
            rtu_hex(4, 3, 0, 7, 0, 1) + " -> " + rtu_hex(4, 3, 2, 0x01, 0x00),
        ]) + "\n"
        sim = self.work.add(Sim(self.work.path, "--line-script", self.write("line.txt", script)))
        rtu = lambda name, instrument, address, **k: dict(  # noqa: E731
            {"name": name, "kind": "rtu", "instrument": instrument, "address": address}, **k)
        points = [rtu("a", 1, 0), rtu("b", 1, 1, type="s16"), rtu("e", 2, 5, function=4),
                  rtu("s", 3, 0), rtu("c", 4, 7, scale=0.5)]
        transit = {"bandwidth": 19200, "data_bits": 8, "parity": 2, "stop_bits": 1,
                   "rec_begin_timeout": 200}
        fleet = {"outputs": {"jsonl": "-"},
                 "devices": [device("gw", sim.endpoint, points, protocol=1, transit=transit,
                                    timeout_ms=500)]}
        name = self.write("fleet.json", fleet)
        for engine_args in (None, []):  # the suite's engine, and the default
            self.assertIn("1 device(s), on a thread of its own with either engine: device gw "
                          "has transit settings or rtu points (the module pauses inside its "
                          "transit calls)\n",
                          run_dravikd("--check", name, engine_args=engine_args).stdout)
        plan = json.loads(run_dravikd("--check", "--json", name).stdout)
        self.assertEqual([r["request"] for r in plan["lines"][0]["devices"][0]["requests"]],
                         ["rtu 1 x03 0+2", "rtu 2 x04 5+1", "rtu 3 x03 0+1", "rtu 4 x03 7+1"])
        r = run_dravikd("--once", "--module", os.environ["DRAVIK_MODULE"], "--stats",
                        self.path("stats.json"), name)
        self.assertEqual(r.returncode, 1, r.stderr)
        got = {x["point"]: (x["status"], x["value"]) for x in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(got, {"a": ("ok", 42), "b": ("ok", -2), "e": ("device exception", None),
                               "s": ("no answer in time", None), "c": ("ok", 128)})
        with open(self.path("stats.json")) as f:
            stats = json.load(f)["devices"][0]
        self.assertEqual(stats["exceptions_by_code"], {"2": 1})
        self.assertEqual(stats["failures_by_status"], {"device exception": 1, "no answer in time": 1})

    def test_rtu_points_need_transit_settings(self):
        fleet = {"devices": [device("gw", "127.0.0.1:1", [
            {"name": "a", "kind": "rtu", "instrument": 1, "address": 0}])]}
        r = run_dravikd("--check", self.write("fleet.json", fleet))
        self.assertEqual(r.returncode, 3)
        self.assertIn(': devices[0]: rtu points need the device\'s "transit" line settings', r.stderr)
        fleet["devices"][0]["transit"] = {"bandwidth": 9600, "parity": 5}
        r = run_dravikd("--check", self.write("fleet.json", fleet))
        self.assertIn(": devices[0].transit.parity: 5 is out of range (0 to 2)", r.stderr)
        fleet["devices"][0]["transit"] = {"baud": 9600}
        r = run_dravikd("--check", self.write("fleet.json", fleet))
        self.assertIn(": devices[0].transit.baud: unknown member", r.stderr)


class Operation(TestCase):
    """The service's contract with systemd (sd_notify datagrams on the socket
    NOTIFY_SOCKET names, read here as systemd reads them) and with the limit
    of open files."""

    def test_ready_watchdog_reloading_stopping(self):
        import socket
        path = self.path("notify.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(WAIT)
        self.addCleanup(sock.close)
        sim = self.work.add(Sim(self.work.path))
        fleet = {"devices": [device("m", sim.endpoint, [{"name": "a", "address": 0}],
                                    interval_ms=100)]}
        env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="400000")
        import subprocess
        d = subprocess.Popen([os.environ["DRAVIKD"], "--module", os.environ["DRAVIK_MODULE"]] +
                             ENGINE_ARGS + [self.write("fleet.json", fleet)], env=env,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: d.poll() is None and d.kill())

        def next_message():
            return sock.recv(4096).decode()
        first = next_message()
        self.assertIn("READY=1", first)
        self.assertIn("STATUS=polling 1 device(s) on 1 line(s)", first)
        watchdogs = [next_message() for _ in range(3)]
        self.assertEqual(watchdogs, ["WATCHDOG=1"] * 3)
        d.send_signal(signal.SIGHUP)
        seen = [next_message() for _ in range(2)]
        while seen[-1] == "WATCHDOG=1" or "READY=1" not in seen[-1]:
            seen.append(next_message())
        self.assertIn("RELOADING=1", seen)
        d.send_signal(signal.SIGTERM)
        rest = [next_message()]
        while rest[-1] == "WATCHDOG=1":
            rest.append(next_message())
        self.assertEqual(rest[-1], "STOPPING=1")
        self.assertEqual(d.wait(WAIT), 0)

    def test_devices_past_the_open_file_limit_fail_and_the_others_poll(self):
        import resource
        import subprocess
        # One simulator with 40 ends; dravikd may hold 32 descriptors and
        # keeps 16 of them for itself, the events engine's one loop holds 2:
        # 16 devices connect (14), even though all 40 lines connect at the
        # same moment at start.
        connected = 16 if ENGINE_ARGS == ["--engine", "threads"] else 14  # events: the default
        sim = subprocess.Popen([os.environ["DRAVIK_SIM"]] + ["-l", "127.0.0.1:0"] * 40,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(sim.wait)
        self.addCleanup(sim.kill)
        ports = [int(sim.stdout.readline().strip().rsplit(":", 1)[1]) for _ in range(40)]
        devices = [device("d%02d" % i, "127.0.0.1:%d" % p, [{"name": "a", "address": 0}],
                          interval_ms=200) for i, p in enumerate(ports)]
        one_cpu = {min(os.sched_getaffinity(0))}

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
            os.sched_setaffinity(0, one_cpu)
        fleet = self.write("fleet.json", {"devices": devices})
        stats = self.path("stats.json")
        err = open(self.path("err.txt"), "w")
        d = subprocess.Popen([os.environ["DRAVIKD"], "--module", os.environ["DRAVIK_MODULE"]] +
                             ENGINE_ARGS + ["--stats", stats, fleet], preexec_fn=limit, stderr=err)
        self.addCleanup(lambda: d.poll() is None and d.kill())
        wait_for(lambda: "polling " in open(self.path("err.txt")).read(), what="dravikd")
        self.assertIn("need about", open(self.path("err.txt")).read())

        def counts():
            if os.path.exists(stats):
                os.unlink(stats)
            d.send_signal(signal.SIGUSR1)
            wait_for(lambda: os.path.exists(stats), what="stats")
            with open(stats) as f:
                return json.load(f)["devices"]
        wait_for(lambda: all(x["polls"] >= 3 for x in counts()), what="three polls each")
        devs = counts()
        good = [x for x in devs if x["failures"] == 0]
        bad = [x for x in devs if x["successes"] == 0]
        with open(self.path("err.txt")) as f:
            seen = (devs, f.read()[-4000:])
        self.assertEqual(len(good), connected, seen)
        self.assertEqual(len(bad), 40 - connected, seen)
        for x in bad:
            self.assertEqual(list(x["failures_by_status"]), ["connect failed"])
            self.assertIn("no descriptor left for another connection", x["last_error"])
        d.send_signal(signal.SIGTERM)
        rc = d.wait(WAIT)
        err.close()
        with open(self.path("err.txt")) as f:
            self.assertEqual(rc, 0, f.read()[-4000:])

    def test_events_engine_runs_tcp_lines_without_a_thread_each(self):
        import subprocess
        ends = 24
        sim = subprocess.Popen([os.environ["DRAVIK_SIM"], "--holding=0=7"] +
                               ["-l", "127.0.0.1:0"] * ends,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(sim.wait)
        self.addCleanup(sim.kill)
        ports = [int(sim.stdout.readline().strip().rsplit(":", 1)[1]) for _ in range(ends)]

        def threads_polling(engine, lines):
            # A line per device; every device polled three times, right.
            devices = [device("d%02d" % i, "127.0.0.1:%d" % p, [{"name": "a", "address": 0}],
                              interval_ms=100) for i, p in enumerate(ports[:lines])]
            out = self.path("out-%s-%d.jsonl" % (engine, lines))
            os.makedirs(self.path("%s-%d" % (engine, lines)))
            d = Dravikd(self.path("%s-%d" % (engine, lines)),
                        {"outputs": {"jsonl": out}, "devices": devices},
                        engine_args=[] if engine == "default" else ["--engine", engine])
            self.work.add(d)
            wait_for(lambda: all(x["polls"] >= 3 for x in d.stats()[0].values()),
                     what="three polls each")
            threads = len(os.listdir("/proc/%d/task" % d.proc.pid))
            stats = d.stats()[0]
            self.assertEqual(d.stop(), 0)
            self.assertEqual({x["failures"] for x in stats.values()}, {0})
            with open(out) as f:
                values = {}
                for line in f:
                    r = json.loads(line)
                    values.setdefault(r["device"], set()).add(r["value"])
            self.assertEqual(values, {x["name"]: {7} for x in devices})
            return threads

        # dravikd without --engine (whatever the suite's) runs its lines on
        # event loops: no thread for any line more.
        cases = [("threads", ends - 6), ("events", 0), ("default", 0)]
        for engine, more_threads in cases:
            with self.subTest(engine=engine):
                few = threads_polling(engine, 6)
                many = threads_polling(engine, ends)
                self.assertEqual(many - few, more_threads)


def d_fleet(case, broker):
    """The fleet file Running.start writes, without its devices."""
    return {"outputs": {"jsonl": case.path("out.jsonl"),
                        "mqtt": {"port": broker.port, "qos": 1,
                                 "client_id": "t%d" % os.getpid()}}}


class Running(TestCase):
    """A running dravikd against a fleet with faults, publishing to a real
    broker and read by a real subscriber."""

    POINTS = [{"name": "a", "address": 0}, {"name": "b", "address": 1, "unit": "V"}]

    def start(self, devices, **top):
        broker = self.work.add(Broker(self.work.path))
        sub = self.work.add(Subscriber(broker))
        fleet = {"outputs": {"jsonl": self.path("out.jsonl"),
                             "mqtt": {"port": broker.port, "qos": 1, "client_id": "t%d" % os.getpid()}},
                 "devices": devices}
        fleet.update(top)
        d = Dravikd(self.work.path, fleet)
        self.work.add(d)
        return broker, sub, d

    def readings(self):
        with open(self.path("out.jsonl")) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def test_the_http_side_filtered_paged_and_with_or_without_device_histograms(self):
        healthy = [self.work.add(Sim(self.work.path, "--holding=0=%d,%d" % (10 + i, 20 + i)))
                   for i in range(3)]
        silent = self.work.add(Sim(self.work.path, "--fault", "silence"))
        devices = [device("h%d" % i, s.endpoint, self.POINTS, interval_ms=200, timeout_ms=300)
                   for i, s in enumerate(healthy)]
        devices.append(device("f0", silent.endpoint, self.POINTS, interval_ms=200,
                              timeout_ms=300))
        for histograms in (None, True):
            http = {"listen": "127.0.0.1:0"}
            if histograms is not None:
                http["device_latency_histograms"] = histograms
            fleet = {"devices": devices, "backoff": {"after": 2, "max_ms": 1000}, "http": http}
            d = self.work.add(Dravikd(self.work.path, fleet))
            url = re.search(r"status page on (http://\S+/)", d.stderr()).group(1)

            def get(path):
                try:
                    with urllib.request.urlopen(url + path, timeout=WAIT) as r:
                        return r.status, r.read().decode()
                except urllib.error.HTTPError as e:
                    return e.code, e.read().decode()

            def state(query=""):
                status, body = get("api/v1/state" + query)
                self.assertEqual(status, 200, body)
                return json.loads(body)

            wait_for(lambda: [x["name"] for x in state("?failing=1")["devices"]] == ["f0"] and
                     all(x["counters"]["successes"] > 0 for x in state("?failing=0")["devices"]
                         if x["name"] != "f0"), what="f0 failing, the others polled")
            status, metrics = get("metrics")
            self.assertEqual(status, 200)
            lint = subprocess.run(["promtool", "check", "metrics"], input=metrics, text=True,
                                  capture_output=True, timeout=WAIT)
            self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
            self.assertEqual("dravikd_device_exchange_duration_seconds_bucket{device=\"h0\"" in
                             metrics, bool(histograms))
            self.assertIn("dravikd_line_exchange_duration_seconds_count{line=", metrics)
            self.assertIn("dravikd_device_polls_total{device=\"f0\"", metrics)

            whole = state()
            self.assertNotIn("page", whole)
            self.assertEqual([x["name"] for x in whole["devices"]], ["h0", "h1", "h2", "f0"])
            line = whole["devices"][1]["line"]
            cases = [("?device=h1", 200, ["h1"], 1), ("?line=" + line, 200, ["h1"], 1),
                     ("?failing=1&limit=1", 200, ["f0"], 1), ("?limit=2", 200, ["h0", "h1"], 4),
                     ("?limit=2&offset=2", 200, ["h2", "f0"], 4),
                     ("?limit=1001", 400, "limit= takes a whole number", 0),
                     ("?device=zz", 404, "no such device: zz", 0),
                     ("?line=zz", 404, "no such line: zz", 0),
                     ("?failing=true", 400, "failing= takes 1", 0),
                     ("?lmit=2", 400, "unknown query parameter \"lmit\"", 0)]
            for query, code, want, total in cases:
                with self.subTest(query=query, histograms=histograms):
                    status, body = get("api/v1/state" + query)
                    self.assertEqual(status, code, body)
                    if code != 200:
                        self.assertIn(want, body)
                    else:
                        answer = json.loads(body)
                        self.assertEqual([x["name"] for x in answer["devices"]], want)
                        self.assertEqual(answer["page"]["total"], total)
                        self.assertNotIn("lines", answer)
                    # The next request, as the status page makes it, is whole.
                    self.assertEqual([x["name"] for x in state()["devices"]],
                                     ["h0", "h1", "h2", "f0"])
            # The first page's next link leads to the rest, then to nothing.
            first = state("?limit=3")
            rest = state(first["page"]["next"][len("/api/v1/state"):])
            self.assertEqual([x["name"] for x in rest["devices"]], ["f0"])
            self.assertIsNone(rest["page"]["next"])
            # The stats file keeps its members, the counters written as the API writes them.
            stats, _ = d.stats()
            self.assertGreater(stats["f0"]["request_failures"], 0)
            self.assertEqual(sum(stats["f0"]["failures_by_status"].values()),
                             stats["f0"]["request_failures"])
            for member in ("polls", "successes", "failures", "on_time", "overruns", "probes",
                           "retries", "requests", "latency_sum_s", "exceptions_by_code"):
                self.assertIn(member, stats["h0"])
            self.assertEqual(d.stop(), 0)
        fleet["http"]["device_latency_histograms"] = "yes"
        r = run_dravikd("--check", self.write("bad.json", fleet))
        self.assertEqual(r.returncode, 3)
        self.assertIn("http.device_latency_histograms", r.stderr)

    def test_faults_on_some_devices_leave_the_others_on_cadence(self):
        healthy = [self.work.add(Sim(self.work.path, "--holding=0=%d,%d" % (10 + i, 20 + i)))
                   for i in range(3)]
        faults = {"silence": "receive timeout", "drop": None, "busy": "device busy",
                  "delay:600": "receive timeout", "bad-crc": "bad CRC",
                  "exception:2": "device exception"}
        faulty = {f: self.work.add(Sim(self.work.path, "--fault", f)) for f in faults}
        devices = [device("h%d" % i, s.endpoint, self.POINTS, interval_ms=200, timeout_ms=300)
                   for i, s in enumerate(healthy)]
        for i, (f, s) in enumerate(faulty.items()):
            devices.append(device("f%d" % i, s.endpoint, self.POINTS, interval_ms=200,
                                  timeout_ms=300, protocol=1 if f == "bad-crc" else 5))
        broker, sub, d = self.start(devices, backoff={"after": 2, "max_ms": 1000})
        start = time.monotonic()
        # Every faulty device fails with the status of its fault and goes offline.
        wait_for(lambda: all(sub.last("dravik/f%d/status" % i) == "offline"
                             for i in range(len(faults))), what="faulty devices offline")
        wait_for(lambda: all(sub.last("dravik/h%d/status" % i) == "online" for i in range(3)),
                 what="healthy devices online")
        time.sleep(1.0)
        stats, _ = d.stats()
        elapsed = time.monotonic() - start
        for i, (f, why) in enumerate(faults.items()):
            with self.subTest(fault=f):
                s = stats["f%d" % i]
                self.assertEqual(s["successes"], 0)
                self.assertGreaterEqual(s["failures"], 2)
                self.assertIn(s["health"], ("backoff", "failing"))
                self.assertEqual(sum(s["failures_by_status"].values()), s["request_failures"])
                if why is not None:
                    self.assertEqual(list(s["failures_by_status"]), [why])
                else:  # a dropped connection: the read or the next connect fails
                    self.assertTrue(set(s["failures_by_status"]) <=
                                    {"receive failed", "connect failed", "send failed",
                                     "receive timeout"}, s["failures_by_status"])
                if f.startswith("exception"):
                    self.assertEqual(list(s["exceptions_by_code"]), ["2"])
        # The healthy devices kept their cadence and their values.
        for i in range(3):
            with self.subTest(healthy=i):
                s = stats["h%d" % i]
                self.assertEqual(s["failures"], 0)
                self.assertGreaterEqual(s["polls"], elapsed / 0.2 * 0.5)
                self.assertEqual(json.loads(sub.last("dravik/h%d/a" % i))["value"], 10 + i)
                b = json.loads(sub.last("dravik/h%d/b" % i))
                self.assertEqual((b["value"], b["unit"]), (20 + i, "V"))
        self.assertEqual(sub.last("dravik/dravikd/status"), "online")
        # After a fault, the next exchange is judged too: clear two faults and
        # a value changed meanwhile arrives, the device online again.
        for i, f in enumerate(faults):
            if f in ("silence", "bad-crc"):
                faulty[f].control("clear-faults")
                faulty[f].control("holding 0=%d" % (700 + i))
        for i, f in enumerate(faults):
            if f in ("silence", "bad-crc"):
                topic = "dravik/f%d/a" % i
                wait_for(lambda: sub.last(topic) and
                         json.loads(sub.last(topic))["value"] == 700 + i,
                         what="the value after the fault on " + f)
                wait_for(lambda: sub.last("dravik/f%d/status" % i) == "online",
                         what=f + " online again")
        self.assertEqual(d.stop(), 0)
        sub.stop()
        # Retained: what a subscriber that comes later reads.
        later = Subscriber(broker, "dravik/+/status", count=len(devices) + 1)
        later.proc.wait(WAIT)
        later.reader.join(5)
        self.assertEqual(later.last("dravik/dravikd/status"), "offline")
        self.assertTrue(all(r for t, r, p in later.messages))
        self.assertEqual({later.last("dravik/%s/status" % x["name"]) for x in devices}, {"offline"})

    def test_a_broker_that_comes_later(self):
        # dravikd polls without its broker and connects when it appears.
        sim = self.work.add(Sim(self.work.path, "--holding=0=99"))
        port = server_port()
        fleet = {"outputs": {"mqtt": {"port": port, "qos": 1}},
                 "devices": [device("m", sim.endpoint, self.POINTS, interval_ms=100)]}
        d = self.work.add(Dravikd(self.work.path, fleet))
        wait_for(lambda: d.device("m")["polls"] >= 3, what="polls without a broker")
        broker = self.work.add(Broker(self.work.path, port))
        sub = self.work.add(Subscriber(broker))
        wait_for(lambda: sub.last("dravik/dravikd/status") == "online", what="online")
        wait_for(lambda: sub.last("dravik/m/a") and json.loads(sub.last("dravik/m/a"))["value"] == 99,
                 what="a value")
        self.assertEqual(sub.last("dravik/m/status"), "online")
        self.assertEqual(d.stop(), 0)

    def test_last_will_marks_dravikd_offline_when_it_dies(self):
        sim = self.work.add(Sim(self.work.path))
        broker, sub, d = self.start([device("m", sim.endpoint, self.POINTS, interval_ms=100)])
        wait_for(lambda: sub.last("dravik/dravikd/status") == "online", what="online")
        wait_for(lambda: sub.last("dravik/m/a"), what="a value")
        d.stop(signal.SIGKILL)
        wait_for(lambda: sub.last("dravik/dravikd/status") == "offline", what="the last will")

    def test_backoff_probes_and_recovery_on_a_shared_line(self):
        # Two devices behind one endpoint: one line, one exchange at a time.
        # The sim falls silent for input registers only: device "slow" fails,
        # backs off and is probed; "fast" keeps its cadence.
        sim = self.work.add(Sim(self.work.path, "--holding=0=5"))
        fast = device("fast", sim.endpoint, [{"name": "a", "address": 0}], interval_ms=100,
                      timeout_ms=300)
        slow = device("slow", sim.endpoint, [{"name": "i", "kind": "input", "address": 0}],
                      interval_ms=100, timeout_ms=300)
        broker, sub, d = self.start([fast, slow], backoff={"after": 3, "max_ms": 800},
                                    http={"listen": "127.0.0.1:0"})
        wait_for(lambda: d.device("slow")["polls"] >= 2, what="first polls")
        sim.control("fault silence,fn=4")
        wait_for(lambda: d.device("slow")["health"] == "backoff", what="backoff")
        # At the cap the wait is shortened by the device's own share of up
        # to a half (devices that failed together do not probe together).
        url = re.search(r"status page on (http://\S+/)", d.stderr()).group(1)

        def slow_state():
            with urllib.request.urlopen(url + "api/v1/state?device=slow", timeout=WAIT) as r:
                return json.loads(r.read())["devices"][0]
        wait_for(lambda: slow_state()["backoff_level"] >= 4, what="the backoff at its cap")
        self.assertGreaterEqual(slow_state()["backoff_seconds"], 0.4)
        self.assertLess(slow_state()["backoff_seconds"], 0.8)
        before = d.stats()[0]
        time.sleep(2.0)
        after = d.stats()[0]
        slow_polls = after["slow"]["polls"] - before["slow"]["polls"]
        fast_polls = after["fast"]["polls"] - before["fast"]["polls"]
        # Backing off: probes at most every 800 ms, not every 100 ms.
        self.assertLessEqual(slow_polls, 2.0 / 0.4 + 1)
        self.assertGreaterEqual(after["slow"]["probes"], 1)
        self.assertEqual(after["slow"]["successes"], before["slow"]["successes"])
        # The other device on the line kept going.
        self.assertGreaterEqual(fast_polls, 2.0 / 0.1 * 0.4)
        self.assertEqual(after["fast"]["failures"], 0)
        self.assertEqual(sub.last("dravik/slow/status"), "offline")
        sim.control("clear-faults")
        sim.control("input 0=4242")
        wait_for(lambda: d.device("slow")["health"] == "ok", what="recovery")
        wait_for(lambda: sub.last("dravik/slow/i") and
                 json.loads(sub.last("dravik/slow/i"))["value"] == 4242, what="a good value")
        self.assertEqual(sub.last("dravik/slow/status"), "online")
        # Whoever sees a value of a device that came back has seen it online.
        with sub.lock:
            messages = list(sub.messages)
        online = max(i for i, (t, _, p) in enumerate(messages)
                     if t == "dravik/slow/status" and p == "online")
        value = min(i for i, (t, _, p) in enumerate(messages)
                    if t == "dravik/slow/i" and json.loads(p)["value"] == 4242)
        self.assertLess(online, value)
        self.assertEqual(d.stop(), 0)

    def test_reload_keeps_unchanged_devices_and_their_connections(self):
        sims = {n: self.work.add(Sim(self.work.path, verbose=True)) for n in "abc"}
        p = [{"name": "x", "address": 0}]
        fleet = {"outputs": {"jsonl": self.path("out.jsonl")},
                 "devices": [device("a", sims["a"].endpoint, p, interval_ms=100),
                             device("b", sims["b"].endpoint, p, interval_ms=100)]}
        d = self.work.add(Dravikd(self.work.path, fleet))
        wait_for(lambda: d.device("a")["polls"] >= 3 and d.device("b")["polls"] >= 3,
                 what="first polls")
        # A fleet file with an error changes nothing.
        with open(d.fleet_path, "w") as f:
            f.write('{"devices": [{"name": "a"}]}')
        d.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "reload refused" in d.stderr(), what="the refusal")
        wait_for(lambda: "devices[0]: missing member" in d.stderr(), what="the reason")
        # b changes (its interval), c is new, a stays as it was.
        before = d.stats()[0]
        fleet["devices"][1]["interval_ms"] = 150
        fleet["devices"].append(device("c", sims["c"].endpoint, p, interval_ms=100))
        d.write_fleet(fleet)
        d.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "c" in d.stats()[0], what="the reload")
        wait_for(lambda: d.device("c")["polls"] >= 3, what="c polled")
        after, data = d.stats()
        self.assertEqual(data["reloads"], 1)
        self.assertGreater(after["a"]["polls"], before["a"]["polls"])  # kept its counters
        self.assertLess(after["b"]["polls"], before["b"]["polls"] + 3)  # started again
        self.assertEqual(sims["a"].connections(), 1)
        self.assertEqual(sims["b"].connections(), 2)
        self.assertEqual(sims["c"].connections(), 1)
        # The log line counts what the reload did to each device.
        wait_for(lambda: "reloaded: 3 device(s): 1 unchanged, 1 changed, 1 added, 0 removed"
                 in d.stderr(), what="the reload's log line")
        # Dropping a device ends its polls.
        fleet["devices"] = fleet["devices"][:1]
        d.write_fleet(fleet)
        d.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: set(d.stats()[0]) == {"a"}, what="the second reload")
        wait_for(lambda: "reloaded: 1 device(s): 1 unchanged, 0 changed, 0 added, 2 removed"
                 in d.stderr(), what="the second reload's log line")
        requests = sims["c"].requests()
        time.sleep(0.5)
        self.assertEqual(sims["c"].requests(), requests)
        self.assertEqual(sims["a"].connections(), 1)
        self.assertEqual(d.stop(), 0)

    def test_the_plan_served_is_the_running_fleets_before_and_after_a_reload(self):
        # /api/v1/plan is built when asked for, from the fleet running: the
        # same document as --check --json of the file, and after a reload
        # (a device added, another's point moved) the new file's, never the
        # old one's; a reload refused leaves the plan as it was.
        sims = {n: self.work.add(Sim(self.work.path)) for n in "ab"}
        fleet = {"devices": [device("a", sims["a"].endpoint, self.POINTS, interval_ms=200)],
                 "http": {"listen": "127.0.0.1:0"}}
        d = self.work.add(Dravikd(self.work.path, fleet))
        url = re.search(r"status page on (http://\S+/)", d.stderr()).group(1)

        def plan():
            with urllib.request.urlopen(url + "api/v1/plan", timeout=WAIT) as r:
                return json.loads(r.read().decode())

        def planned():
            return json.loads(run_dravikd("--check", "--json", d.fleet_path).stdout)

        wait_for(lambda: d.device("a")["polls"] >= 1, what="a polled")
        first = planned()
        self.assertEqual(plan(), first)
        fleet["devices"][0]["points"] = [{"name": "a", "address": 5}]
        fleet["devices"].append(device("b", sims["b"].endpoint, self.POINTS, interval_ms=200))
        d.write_fleet(fleet)
        d.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "b" in d.stats()[0], what="the reload")
        second = planned()
        self.assertNotEqual(second, first)
        self.assertEqual(plan(), second)
        with open(d.fleet_path, "w") as f:
            f.write('{"devices": [{"name": "a"}]}')
        d.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "reload refused" in d.stderr(), what="the refusal")
        self.assertEqual(plan(), second)
        # The next requests, a reading each, are the running fleet's.
        polls = d.device("b")["polls"]
        wait_for(lambda: d.device("b")["polls"] > polls, what="b polled after the refusal")
        self.assertEqual(d.stop(), 0)

    def test_a_device_removed_by_a_reload_is_published_offline(self):
        sims = {n: self.work.add(Sim(self.work.path)) for n in "ab"}
        devices = [device(n, sims[n].endpoint, self.POINTS, interval_ms=100) for n in "ab"]
        broker, sub, d = self.start(devices)
        for n in "ab":
            wait_for(lambda: sub.last("dravik/%s/status" % n) == "online", what=n + " online")
        # b leaves; a changes (its interval) and so starts afresh, but stays
        # in the fleet: it is not marked offline.
        devices[0]["interval_ms"] = 150
        d.write_fleet({"outputs": {"mqtt": {"port": broker.port, "qos": 1,
                                            "client_id": "t%d" % os.getpid()},
                                   "jsonl": self.path("out.jsonl")},
                       "devices": devices[:1]})
        d.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: sub.last("dravik/b/status") == "offline", what="b offline")
        polls = d.device("a")["polls"]
        wait_for(lambda: d.device("a")["polls"] >= polls + 3, what="a polled after the reload")
        self.assertNotIn("offline", [p for r, p in sub.on("dravik/a/status")])
        self.assertEqual(sub.last("dravik/a/status"), "online")
        self.assertEqual(d.stop(), 0)

    def test_a_reload_never_cuts_an_unchanged_devices_poll(self):
        # "kept" reads three requests, each answered 150 ms late: a reload
        # lands inside its poll. It adds "gw" on the same endpoint, whose
        # transit settings need a thread of the line's own: under the events
        # engine the line starts anew on the other engine. The poll in flight
        # must end whole, its readings written, and no failure be counted.
        sim = self.work.add(Sim(self.work.path, "--holding=0=1", "--holding=40=2",
                                "--holding=80=3", "--fault", "delay:150", verbose=True))
        points = [{"name": "p%d" % k, "address": a} for k, a in enumerate((0, 40, 80))]
        kept = device("kept", sim.endpoint, points, interval_ms=1000, timeout_ms=1000)
        broker, sub, d = self.start([kept])

        def inside_a_poll():
            # The first of kept's three requests has reached the sim (gw
            # reads input registers, kept holding ones).
            holding = [line for line in sim.log_text().splitlines()
                       if " < tid " in line and "holding" in line]
            return len(holding) % 3 == 1

        wait_for(lambda: d.device("kept")["successes"] >= 2, what="first polls")
        wait_for(inside_a_poll, what="a poll under way")
        gw = device("gw", sim.endpoint, [{"name": "g", "kind": "input", "address": 0}],
                    interval_ms=1000,
                    transit={"bandwidth": 19200, "data_bits": 8, "parity": 2, "stop_bits": 1})
        d.write_fleet(dict(d_fleet(self, broker), devices=[kept, gw]))
        d.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "gw" in d.stats()[0], what="the reload")
        before = d.device("kept")["polls"]
        wait_for(lambda: d.device("kept")["polls"] >= before + 2, what="polls after the reload")
        k = d.device("kept")
        self.assertEqual(k["failures"], 0, k)
        self.assertEqual(k["request_failures"], 0, k)
        self.assertEqual(k["polls"], k["successes"], k)
        self.assertEqual(k["failures_by_status"], {}, k)
        # Every poll counted wrote all three readings.
        time.sleep(0.5)  # the writer's batch
        counts = {p: 0 for p in ("p0", "p1", "p2")}
        for r in self.readings():
            if r["device"] == "kept":
                self.assertEqual(r["status"], "ok", r)
                counts[r["point"]] += 1
        self.assertGreaterEqual(min(counts.values()), k["successes"], counts)
        self.assertLessEqual(max(counts.values()) - min(counts.values()), 1, counts)
        # A stop inside a poll cuts it after the exchange in flight: that
        # poll counts for nothing, and what it did not read is told.
        wait_for(inside_a_poll, what="a poll under way")
        self.assertEqual(d.stop(), 0)
        with open(d.stats_path) as f:
            last = {x["name"]: x for x in json.load(f)["devices"]}["kept"]
        self.assertEqual(last["failures"], 0, last)
        self.assertEqual(last["polls"], last["successes"], last)
        with open(d.err_path) as f:
            log = f.read()
        self.assertRegex(log, r"kept: poll cut short by the stop after [12] of 3 request\(s\); "
                                     r"[12] reading\(s\) not taken")

    def test_a_step_of_the_wall_clock_neither_stalls_nor_bursts_the_polls(self):
        # Waits are on the monotonic clock, slots on the wall clock's grid:
        # stepped back an hour, the next slot is planned from the new now
        # (not an hour away); stepped forward, one late poll, then the grid.
        for step in (-3600, 3600):
            with self.subTest(step=step):
                sim = self.work.add(Sim(self.work.path))
                clock = SteppedClock(self.work.path)
                fleet = {"outputs": {"jsonl": self.path("out-%d.jsonl" % step)},
                         "devices": [device("a", sim.endpoint, [{"name": "x", "address": 0}],
                                            interval_ms=200)]}
                d = self.work.add(Dravikd(self.work.path, fleet, env=clock.env()))
                wait_for(lambda: d.device("a")["successes"] >= 3, what="first polls")
                before = d.device("a")
                clock.step(step)
                wait_for(lambda: d.device("a")["successes"] >= before["successes"] + 5,
                         what="polls after the step")
                stats, data = d.stats()
                a = stats["a"]
                # The polls follow dravikd's (stepped) clock.
                self.assertLess(abs(a["last_success_time"] - data["time"]), 60, (a, data["time"]))
                self.assertEqual(a["failures"], 0, a)
                # Stepped forward, the poll asleep at the step starts an
                # hour past its slot: one overrun. A step that lands inside
                # a poll leaves that poll on time and the next slot on the
                # new grid: none. Never more than one: no burst of the
                # hour's slots.
                overruns_since = a["overruns"] - before["overruns"]
                self.assertIn(overruns_since, (0, 1) if step > 0 else (0,), a)
                self.assertEqual(d.stop(), 0)

    def test_stop_finishes_the_exchange_in_flight(self):
        # The answer is held long enough that a loaded machine, which may
        # run dravikd's main thread (where SIGTERM is handled) late, still
        # takes the signal while the first exchange is in flight.
        sim = self.work.add(Sim(self.work.path, "--holding=0=77", "--fault", "delay:2500,fn=3",
                                verbose=True))
        points = [{"name": "h", "address": 0}, {"name": "i", "kind": "input", "address": 0}]
        fleet = {"outputs": {"jsonl": self.path("out.jsonl")},
                 "devices": [device("m", sim.endpoint, points, interval_ms=60000, phase_ms=0,
                                    timeout_ms=6000)]}
        d = self.work.add(Dravikd(self.work.path, fleet, "--once"))
        wait_for(lambda: sim.requests() >= 1, what="the request in flight")
        d.proc.send_signal(signal.SIGTERM)
        t0 = time.monotonic()
        self.assertEqual(d.proc.wait(WAIT), 1)  # --once: not every request was made
        self.assertGreater(time.monotonic() - t0, 0.3)  # it waited for the answer
        readings = self.readings()
        self.assertEqual([(r["point"], r["status"], r["value"]) for r in readings],
                         [("h", "ok", 77)])
        self.assertEqual(sim.requests(), 1)  # the input registers were never asked


if __name__ == "__main__":
    unittest.main()
