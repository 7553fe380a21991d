"""dravikd instances sharing one fleet through a real three-member etcd:
60 dravik-sim devices on 30 lines, three instances, and a table of
scenarios (steady state, kill -9, join and leave, etcd members lost, a
stalled instance, a write asked of a fenced instance, a reload). The
simulator's arrival log judges who polled which line when: no line ever has
two masters, devices are polled again within the bounds docs/cluster.md
states."""

import json
import os
import re
import signal
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import cluster_support as cs
from cluster_support import ds

LEASE_S = 3
INTERVAL_S = 1.0
PREFIX = "/dravik/test/"
# A device's polls in steady state: one interval apart, plus the lateness a
# poll may have and still be on time (50 ms), plus the simulator's reading.
STEADY_GAP_S = INTERVAL_S + 0.25
# A handover: the old owner sees the change (one look, 200 ms), ends its
# exchange and deletes the key; the new one sees that (200 ms more), takes
# the key and polls at once. One interval plus that, with room for the
# requests to etcd.
HANDOVER_GAP_S = INTERVAL_S + 1.0


def ahead_on_line(device, delay_s):
    """How long the devices before `device` (line, k) on its line take when
    the line's new owner polls them all at once: one line carries one
    exchange at a time, and in the slow fleet device 0 asks three requests
    and each other device one, every answer `delay_s` late."""
    _, k = device
    return 0.0 if k == 0 else (3 + (k - 1)) * delay_s


# A takeover: the lease ends lease_s after the dead instance's last
# renewal, the new owner polls at once.
TAKEOVER_S = LEASE_S + INTERVAL_S
NAMES = ["pa", "pb", "pc"]
# Devices per line: 10 lines with one, 15 with two, 5 with four: 60.
PER_LINE = [1] * 10 + [2] * 15 + [4] * 5


TOKEN = "cluster-write-token"


def fleet(host, ports, etcd, lines, pins=None, outputs=None, slow=False, writable=False):
    """The shared fleet file: `lines` are indices into ports, `pins` the
    lines pinned to an instance."""
    out = {"cluster": {"etcd": etcd, "prefix": PREFIX, "lease_s": LEASE_S},
           "lines": [], "devices": []}
    if outputs:
        out["outputs"] = outputs
    for i in lines:
        out["lines"].append({"name": "line%02d" % i, "tcp": "%s:%d" % (host, ports[i])})
        if pins and i in pins:
            out["lines"][-1]["instance"] = pins[i]
        # Device k of a line reads k + 1 registers: the arrival log tells
        # the devices of one line apart by the registers asked for.
        for k in range(PER_LINE[i] if i < len(PER_LINE) else 1):
            points = [{"name": "p%d" % j, "address": k * 10 + j} for j in range(k + 1)]
            if slow and k == 0:
                # Three requests of one register each, every answer late:
                # an exchange in flight lasts, and the arrival log sees
                # each request (the answers' delay exceeds its gap).
                points = [{"name": "p%d" % j, "address": 1000 * (j + 1)} for j in range(3)]
            if writable:
                points[0]["write"] = {"confirm": True}
            out["devices"].append({
                "name": "d%02d-%d" % (i, k), "line": "line%02d" % i,
                "interval_ms": int(INTERVAL_S * 1000), "timeout_ms": 400 if slow else 300,
                "attempts": 1, "points": points})
    return out


class Run:
    """One scenario's parts, and what they saw."""

    def __init__(self, line_count=30, delay_ms=0, writes=False):
        self.work = ds.Workdir()
        self.etcd = self.work.add(cs.Etcd(self.work.path))
        self.slow = delay_ms > 0
        self.delay_s = delay_ms / 1000.0
        # With writes: the simulator writes registers by function 100 and
        # keeps a state file of what reached them; every instance takes
        # writes over HTTP with a token and audits them in its own folder.
        self.writes = writes
        self.sim_state_path = os.path.join(self.work.path, "sim-state.json")
        extra = ["--fn100-model", "registers", "--state-file", self.sim_state_path] if writes \
            else []
        self.sim = self.work.add(cs.Lines(self.work.path, line_count + 3, delay_ms, extra=extra))
        self.credential = os.path.join(self.work.path, "token")
        with open(self.credential, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(self.credential, 0o600)
        self.etcd_of = {}  # instance name -> the etcd endpoints it is given, when not all
        self.ports = self.sim.ports
        self.conns = cs.Connections(self.sim.host, self.ports)
        self.lines = list(range(line_count))
        self.pins = {}
        self.outputs = None
        self.instances = {}

    def fleet(self, name=None):
        out = fleet(self.sim.host, self.ports, self.etcd_of.get(name, self.etcd.endpoints),
                    self.lines,
                    self.pins, self.outputs, self.slow, self.writes)
        if self.writes and name is not None:
            out["writes"] = {"enabled": True, "audit": self.audit_path(name)}
            out["http"] = {"listen": "127.0.0.1:0", "auth": "token",
                           "credential_file": self.credential}
        return out

    def audit_path(self, name):
        return os.path.join(self.work.path, name, "audit.jsonl")

    def audit(self, name):
        with open(self.audit_path(name)) as f:
            return [json.loads(row) for row in f]

    def sim_state(self):
        with open(self.sim_state_path) as f:
            return json.load(f)

    def start(self, name, *args):
        folder = os.path.join(self.work.path, name)
        os.makedirs(folder, exist_ok=True)
        d = ds.Dravikd(folder, self.fleet(name), "--instance", name, *args)
        self.conns.watch(name, d.proc.pid)
        self.instances[name] = d
        return d

    def start_all(self, **args):
        """The three instances one after the other, each once the lines are
        dealt among those before: a connection the arrival log shows lives
        long enough for /proc to be read while it is open (a line taken and
        let go within a few milliseconds, as when three start at once, may
        poll on a connection that lives shorter)."""
        for i, name in enumerate(NAMES):
            self.start(name, *args.get(name, []))
            self.settle(NAMES[:i + 1])

    def owners(self):
        """{line name: holder} from etcd's line keys."""
        keys = self.etcd.range(PREFIX + "lines/")
        return {k[len(PREFIX + "lines/"):]: v[0] for k, v in keys.items()}

    def settle(self, members):
        """Until every line `members` may own is held by one of them and the
        map keeps still for a second."""
        wanted = {"line%02d" % i for i in self.lines
                  if i not in self.pins or self.pins[i] in members}

        def still():
            first = self.owners()
            if set(first) != wanted or not set(first.values()) <= set(members):
                return None
            time.sleep(1.0)
            return first if self.owners() == first else None
        return ds.wait_for(still, timeout=30, what="every line held once")

    def finish(self):
        """Stops everything; the polls as (line, instance, device, time)."""
        # Frozen first, then read once more: a connection a line opened in
        # the sampler's last 50 ms is attributed too.
        running = [d for d in self.instances.values() if d.proc.poll() is None]
        for d in running:
            d.proc.send_signal(signal.SIGSTOP)
        for d in running:
            cs.wait_stopped(d.proc.pid)
        self.conns.stop()
        self.conns.sample()
        for d in self.instances.values():
            d.stop(signal.SIGKILL)
        self.sim.stop()
        polls = []
        for port, peer, t, registers in self.sim.polls():
            line = self.ports.index(port)
            owner = self.conns.owner(peer, port, t)
            polls.append((line, owner, (line, registers - 1), t, peer))
        self.work.close()
        return Polls(polls)


class Polls:
    def __init__(self, polls):
        self.all = sorted(polls, key=lambda p: p[3])

    def unowned(self):
        return [p for p in self.all if p[1] is None]

    def overlaps(self):
        """Pairs of connections of different instances that polled one line
        at overlapping times (first to last poll of each)."""
        spans = {}
        for line, owner, _, t, peer in self.all:
            key = (line, owner, peer)
            first, last = spans.get(key, (t, t))
            spans[key] = (min(first, t), max(last, t))
        found = []
        items = sorted(spans.items())
        for i, ((line, a, pa), (fa, la)) in enumerate(items):
            for (line2, b, pb), (fb, lb) in items[i + 1:]:
                if line2 == line and a != b and fa <= lb and fb <= la:
                    found.append((line, a, (fa, la), b, (fb, lb)))
        return found

    def device_times(self, device, since=0.0, until=float("inf")):
        return [p[3] for p in self.all if p[2] == device and since <= p[3] <= until]

    def devices(self):
        return sorted({p[2] for p in self.all})

    def largest_gap(self, device, since, until):
        times = [since] + self.device_times(device, since, until) + [until]
        return max(b - a for a, b in zip(times, times[1:]))

    def holders(self, line, since=0.0, until=float("inf")):
        return {p[1] for p in self.all if p[0] == line and since <= p[3] <= until}


def line_index(name):
    return int(name[4:])


# Each scenario: the parts and actions, then its own checks; every scenario
# also checks that no line had two masters and every poll was attributed.
def steady(test, run):
    run.start_all()
    owners = run.settle(NAMES)
    t0 = time.time()
    time.sleep(6)
    t1 = time.time()
    polls = run.finish()
    test.assertEqual(len(polls.devices()), 60)
    # Dealt out over every instance.
    test.assertEqual(set(owners.values()), set(NAMES))
    for device in polls.devices():
        test.assertLessEqual(polls.largest_gap(device, t0, t1), STEADY_GAP_S, device)
    for line in range(30):
        test.assertEqual(polls.holders(line, t0, t1), {owners["line%02d" % line]}, line)
    return polls


def base_url(d):
    return ds.wait_for(lambda: re.search(r"status page on (http://\S+/)", d.stderr()),
                       what="the HTTP side").group(1)


def http_get(d, path):
    request = urllib.request.Request(base_url(d) + path.lstrip("/"),
                                     headers={"Authorization": "Bearer " + TOKEN})
    with urllib.request.urlopen(request, timeout=5) as answer:
        return answer.read().decode()


def http_write(d, device, point, value, ident):
    """PUT a write through instance d: (HTTP status, the result document)."""
    request = urllib.request.Request(
        base_url(d) + "api/v1/devices/%s/points/%s" % (device, point),
        data=json.dumps({"value": value, "id": ident}).encode(), method="PUT",
        headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=ds.WAIT) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def device_metric(text, name, device, **labels):
    """A sample of family `name` for `device` (and `labels`), or None."""
    pattern = r'^%s\{device="%s"[^}]*\} (\S+)$' % (re.escape(name), re.escape(device))
    for found in re.finditer(pattern, text, re.M):
        if all('%s="%s"' % kv in found.group(0) for kv in labels.items()):
            return float(found.group(1))
    return None


def metric(text, name):
    found = re.search(r"^%s\{[^}]*\} (\S+)$" % re.escape(name), text, re.M)
    return float(found.group(1)) if found else None


def kill9(test, run):
    run.start_all(pa=["--http", "127.0.0.1:0"])
    owners = run.settle(NAMES)
    victim = "pb"
    t_kill = time.time()
    run.instances[victim].proc.kill()
    time.sleep(TAKEOVER_S + 2.0)
    after = run.settle(["pa", "pc"])
    # What pa shows of it: the API's map is etcd's, the metrics count it.
    pa = run.instances["pa"]
    cluster = ds.wait_for(lambda: (lambda c: c if c["lines"] == after else None)(
        json.loads(http_get(pa, "/api/v1/cluster"))), what="the API's ownership map")
    test.assertEqual(sorted(cluster["members"]), ["pa", "pc"])
    test.assertEqual(sorted(cluster["owned"]), sorted(n for n, o in after.items() if o == "pa"))
    metrics = http_get(pa, "/metrics")
    test.assertEqual(metric(metrics, "dravikd_cluster_members"), 2)
    test.assertEqual(metric(metrics, "dravikd_cluster_lease_alive"), 1)
    test.assertEqual(metric(metrics, "dravikd_cluster_owned_lines"), len(cluster["owned"]))
    taken = sum(1 for n, o in after.items() if o == "pa" and owners[n] == "pb")
    test.assertGreaterEqual(metric(metrics, "dravikd_cluster_takeovers_total"),
                            len(cluster["owned"]))
    test.assertGreater(taken, 0)
    t_end = time.time()
    polls = run.finish()
    lost = [line_index(n) for n, o in owners.items() if o == victim]
    test.assertTrue(lost)
    takeovers = []
    for line in lost:
        for device in [d for d in polls.devices() if d[0] == line]:
            times = polls.device_times(device, t_kill)
            test.assertTrue(times, device)
            takeovers.append(times[0] - t_kill)
            test.assertLessEqual(times[0] - t_kill, TAKEOVER_S, device)
            test.assertEqual(polls.holders(line, t_kill + TAKEOVER_S), {after["line%02d" % line]})
    print("kill -9: %d device(s) polled again %.2f to %.2f s after the kill (bound %.1f s)"
          % (len(takeovers), min(takeovers), max(takeovers), TAKEOVER_S))
    # The survivors' own lines did not move, nor pause.
    for n, o in owners.items():
        if o != victim:
            test.assertEqual(after[n], o)
            for device in [d for d in polls.devices() if d[0] == line_index(n)]:
                test.assertLessEqual(polls.largest_gap(device, t_kill, t_end), STEADY_GAP_S)
    return polls


def join_leave(test, run):
    run.start_all()
    before = run.settle(NAMES)
    t_join = time.time()
    run.start("pd")
    joined = run.settle(NAMES + ["pd"])
    moved = {n for n in before if joined[n] != before[n]}
    # About a quarter of the lines, every one of them to the newcomer.
    test.assertTrue(3 <= len(moved) <= 12, moved)
    test.assertEqual({joined[n] for n in moved}, {"pd"})
    test.assertEqual(run.instances["pd"].stop(), 0)  # a clean leave
    left = run.settle(NAMES)
    t_end = time.time()
    polls = run.finish()
    test.assertEqual(left, before)  # each line back where it was
    for device in polls.devices():
        test.assertLessEqual(polls.largest_gap(device, t_join, t_end),
                             HANDOVER_GAP_S + ahead_on_line(device, run.delay_s), device)
    for n in moved:
        test.assertIn("pd", polls.holders(line_index(n)))
    return polls


def etcd_leader(run):
    for endpoint in run.etcd.endpoints:
        try:
            status = cs.etcd_call(endpoint, "maintenance/status", {})
        except (OSError, ValueError):
            continue
        leader = status["leader"]
        for m, e in enumerate(run.etcd.endpoints):
            if cs.etcd_call(e, "maintenance/status", {})["header"]["member_id"] == leader:
                return m
    raise AssertionError("no etcd leader")


def etcd_one_lost(test, run):
    run.start_all()
    before = run.settle(NAMES)
    # A follower: the leader's loss costs an election (docs/cluster.md).
    victim = (etcd_leader(run) + 1) % 3
    t0 = time.time()
    run.etcd.kill(victim)
    time.sleep(5)
    t1 = time.time()
    test.assertEqual(run.owners(), before)
    polls = run.finish()
    for device in polls.devices():
        test.assertLessEqual(polls.largest_gap(device, t0, t1), STEADY_GAP_S, device)
    return polls


def etcd_quorum_lost(test, run):
    run.start_all()
    before = run.settle(NAMES)
    # The two followers: the leader left alone goes on renewing leases for
    # up to two election timeouts; reads need the quorum at once.
    lost = [m for m in range(3) if m != etcd_leader(run)]
    t_lost = time.time()
    for m in lost:
        run.etcd.kill(m)
    time.sleep(LEASE_S + 2.0)
    t_back = time.time()
    for m in lost:
        run.etcd.start(m)
    ds.wait_for(lambda: all(run.etcd.healthy(m) for m in range(3)), timeout=30,
                what="etcd quorum again")
    after = run.settle(NAMES)
    time.sleep(3)
    t_end = time.time()
    polls = run.finish()
    # Every instance stopped within lease_s, and none polled until quorum.
    late = [p for p in polls.all if t_lost + LEASE_S < p[3] < t_back]
    test.assertEqual(late, [])
    for device in polls.devices():
        test.assertLessEqual(polls.largest_gap(device, t_end - 3, t_end), STEADY_GAP_S, device)
    test.assertEqual(set(after), set(before))
    return polls


def stalled(test, run):
    run.start_all()
    before = run.settle(NAMES)
    victim = "pc"
    proc = run.instances[victim].proc
    t_stop = time.time()
    proc.send_signal(signal.SIGSTOP)
    time.sleep(2 * LEASE_S)
    during = run.owners()
    t_cont = time.time()
    proc.send_signal(signal.SIGCONT)
    after = run.settle(NAMES)
    time.sleep(2)
    polls = run.finish()
    mine = [line_index(n) for n, o in before.items() if o == victim]
    test.assertTrue(mine)
    test.assertNotIn(victim, during.values())  # the others took its lines
    for line in mine:
        test.assertNotIn(victim, polls.holders(line, t_stop + 0.5, t_cont))
        test.assertTrue(polls.holders(line, t_stop, t_cont) - {victim}, line)
    # Back in the cluster, its lines come back to it.
    test.assertEqual(after, before)
    for line in mine:
        test.assertIn(victim, polls.holders(line, t_cont))
    return polls


def fenced_write(test, run):
    # pc reaches etcd through one follower only: with that member paused,
    # pc can neither renew nor read, and is fenced while its line still
    # runs (no answer is not a lost lease); pa and pb go on through the
    # other two members and take its lines once its lease has ended.
    alone = (etcd_leader(run) + 1) % 3
    run.etcd_of["pc"] = [run.etcd.endpoints[alone]]
    run.start_all()
    before = run.settle(NAMES)
    line = min(line_index(n) for n, o in before.items() if o == "pc")
    device = "d%02d-0" % line
    pc = run.instances["pc"]
    # Through its owner, before: carried out and confirmed.
    code, res = http_write(pc, device, "p0", 111, "before")
    test.assertEqual((code, res["status"], res["read_back"]), (200, "ok", 111), res)
    test.assertEqual(run.sim_state()["holding_written"]["0"], 111)

    t_pause = time.time()
    run.etcd.pause(alone)
    ds.wait_for(lambda: metric(http_get(pc, "/metrics"), "dravikd_cluster_lease_alive") == 0,
                what="pc fenced")
    ds.wait_for(lambda: pc.device(device)["fenced_slots"] > 0, what="a fenced slot counted")
    sent = run.sim_state()["function100"]["total"]
    code, res = http_write(pc, device, "p0", 4242, "while-fenced")
    test.assertEqual((code, res["status"], res["read_back"]), (503, "fenced", None), res)
    test.assertIn("lease", res["reason"])
    # Nothing reached the device.
    state = run.sim_state()
    test.assertEqual(state["function100"]["total"], sent)
    test.assertEqual(state["holding_written"]["0"], 111)
    # Counted, audited, and the fenced slots counted in the stats file and
    # in /metrics.
    stats = pc.device(device)
    test.assertEqual(stats["writes"]["p0"], {"ok": 1, "fenced": 1})
    test.assertGreater(stats["fenced_slots"], 0)
    metrics = http_get(pc, "/metrics")
    test.assertEqual(device_metric(metrics, "dravikd_point_writes_total", device,
                                   point="p0", status="fenced"), 1)
    test.assertGreater(device_metric(metrics, "dravikd_device_fenced_slots_total", device), 0)
    audited = [a for a in run.audit("pc") if a["id"] == "while-fenced"]
    test.assertEqual(len(audited), 1, run.audit("pc"))
    test.assertEqual((audited[0]["status"], audited[0]["device"], audited[0]["value"],
                      audited[0]["registers"], audited[0]["read_back_registers"]),
                     ("fenced", device, "4242", "10 92", ""))

    # pc's lease ends: the others take its lines, and the next write goes
    # through the line's new owner.
    after = run.settle(["pa", "pb"])
    owner = after["line%02d" % line]
    code, res = http_write(run.instances[owner], device, "p0", 4343, "after")
    test.assertEqual((code, res["status"], res["read_back"]), (200, "ok", 4343), res)
    state = run.sim_state()
    test.assertEqual(state["function100"]["total"], sent + 1)
    test.assertEqual(state["holding_written"]["0"], 4343)

    # etcd back for pc: it finds its lease gone, joins again, and its lines
    # come back to it; a write through it is carried out again.
    t_resume = time.time()
    run.etcd.resume(alone)
    test.assertEqual(run.settle(NAMES), before)
    code, res = http_write(pc, device, "p0", 4444, "back")
    test.assertEqual((code, res["status"], res["read_back"]), (200, "ok", 4444), res)
    test.assertEqual(run.sim_state()["function100"]["total"], sent + 2)
    polls = run.finish()
    # pc polled nothing from its fence (at most lease_s - lease_s/3 after
    # the pause) until etcd answered it again.
    test.assertNotIn("pc", polls.holders(line, t_pause + LEASE_S * 2 / 3 + 0.1, t_resume))
    return polls


def reload(test, run):
    run.start_all()
    run.settle(NAMES)
    removed = [0, 1, 2]
    added = [30, 31, 32]
    run.lines = [i for i in run.lines if i not in removed] + added
    for d in run.instances.values():
        d.write_fleet(run.fleet())
    t_hup = time.time()
    for d in run.instances.values():
        d.proc.send_signal(signal.SIGHUP)
    owners = run.settle(NAMES)
    time.sleep(2)
    t_end = time.time()
    polls = run.finish()
    test.assertEqual(set(owners), {"line%02d" % i for i in run.lines})
    for line in added:
        test.assertEqual(polls.holders(line), {owners["line%02d" % line]}, line)
        test.assertTrue(polls.device_times((line, 0), t_end - 2), line)
    for line in removed:
        test.assertEqual(polls.device_times((line, 0), t_hup + 2.0), [], line)
    return polls


def outputs(test, run):
    broker = run.work.add(cs.Broker(run.work.path))
    sub = run.work.add(ds.Subscriber(broker))
    time.sleep(0.5)  # subscribed before anything is published
    run.outputs = {"mqtt": {"host": "127.0.0.1", "port": broker.port}}
    run.lines = list(range(32))
    run.pins = {30: "pa", 31: "pz"}  # pz never runs: line31 has no owner
    run.start_all()
    before = run.settle(NAMES)
    test.assertEqual(before["line30"], "pa")
    for name in NAMES:
        ds.wait_for(lambda: sub.last("dravik/dravikd/%s/status" % name) == "online",
                    what=name + " online")
    ds.wait_for(lambda: sub.last("dravik/d31-0/status") == "offline", what="d31-0 offline")
    ds.wait_for(lambda: sub.last("dravik/d00-0/status") == "online", what="d00-0 online")
    pa = run.instances["pa"]
    test.assertEqual(pa.stop(), 0, open(pa.err_path).read())  # a clean stop
    after = run.settle(["pb", "pc"])
    ds.wait_for(lambda: sub.last("dravik/dravikd/pa/status") == "offline", what="pa offline")
    ds.wait_for(lambda: sub.last("dravik/d30-0/status") == "offline", what="d30-0 offline")
    time.sleep(1.5)
    polls = run.finish()
    # Offline only for the lines nobody may own (said again by the member
    # the hash names whenever the members change: the same retained state).
    offline = {t for t, _, p in sub.messages if p == "offline" and "dravikd" not in t}
    test.assertEqual(offline, {"dravik/d30-0/status", "dravik/d31-0/status"})
    test.assertEqual(polls.holders(30), {"pa"})
    test.assertEqual(polls.holders(31), set())
    test.assertNotIn("line31", after)
    return polls


SCENARIOS = [
    ("steady", steady),
    ("kill9", kill9),
    # Every answer 150 ms late: a handover meets exchanges in flight.
    ("join_leave", join_leave, {"delay_ms": 150}),
    ("etcd_one_lost", etcd_one_lost),
    ("etcd_quorum_lost", etcd_quorum_lost),
    ("stalled", stalled),
    ("fenced_write", fenced_write, {"writes": True}),
    ("reload", reload),
    ("outputs", outputs),
]


class Scenarios(unittest.TestCase):
    maxDiff = None


def make(scenario, run_args=None):
    def test(self):
        run = Run(**(run_args or {}))
        try:
            polls = scenario(self, run)
            self.assertEqual(polls.unowned(), [], "polls from a connection of no known instance")
            self.assertEqual(polls.overlaps(), [], "a line with two masters")
        except AssertionError:
            # The instances' logs and the arrival log, for the one who looks.
            if os.environ.get("DRAVIK_KEEP_FAILED"):
                print("kept:", run.work.path)
                run.work.path = tempfile.mkdtemp(prefix="dravikd-test-")  # removed instead
            raise
        finally:
            # A scenario that failed before its end leaves no instance
            # polling on.
            for d in run.instances.values():
                d.stop(signal.SIGKILL)
            run.work.close()
    return test


for _name, _scenario, *_run_args in SCENARIOS:
    setattr(Scenarios, "test_" + _name, make(_scenario, *_run_args))


if __name__ == "__main__":
    unittest.main()
