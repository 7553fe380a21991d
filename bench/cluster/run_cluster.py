"""The cluster benchmark: three dravikd instances sharing a fleet through a
three-member etcd on loopback, against one dravikd polling the same fleet
alone. Measures the takeover time over repeated kill -9 (from the kill to
the first poll of each of the victim's lines by a survivor, per the
simulator's arrival log: the median and worst over the kills), the
instances' requests to etcd per second in steady state (their own
dravikd_cluster_etcd_requests_total), and CPU per poll (utime + stime over
polls counted by dravikd) of the three against the single one."""

import argparse
import json
import os
import re
import signal
import statistics
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cluster"))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build")
    ap.add_argument("--lines", type=int, default=5000)
    ap.add_argument("--per-line", type=int, default=2)
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--lease", type=int, default=5)
    ap.add_argument("--interval-ms", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=30, help="each steady window")
    ap.add_argument("--json", help="write the figures here too")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("DRAVIKD", os.path.join(build, "dravikd", "dravikd"))
    os.environ.setdefault("DRAVIK_SIM", os.path.join(build, "dravik-sim"))
    os.environ.setdefault("DRAVIK_MODULE", os.path.join(build, "L-Dravik.so"))
    import cluster_support as cs  # noqa: E402 - after the environment
    ds = cs.ds

    work = ds.Workdir()
    try:
        etcd = work.add(cs.Etcd(work.path))
        sim = work.add(cs.Lines(work.path, args.lines, max_connections=args.lines * args.per_line * 2))

        def fleet(cluster):
            # Templates keep 10,000 devices inside the fleet file's 1 MiB.
            f = {"lines": [], "devices": [], "templates": {
                "m%d" % k: {"interval_ms": args.interval_ms, "timeout_ms": 1000,
                            "points": [{"name": "p%d" % j, "address": 20 * k + j}
                                       for j in range(10)]} for k in range(args.per_line)}}
            if cluster:
                f["cluster"] = {"etcd": etcd.endpoints, "prefix": "/bench/", "lease_s": args.lease}
            for i, port in enumerate(sim.ports):
                f["lines"].append({"name": "l%d" % i, "tcp": "127.0.0.1:%d" % port})
                for k in range(args.per_line):
                    f["devices"].append({"name": "d%d-%d" % (i, k), "line": "l%d" % i,
                                         "template": "m%d" % k})
            return f

        def start(name, cluster):
            folder = os.path.join(work.path, name)
            os.makedirs(folder, exist_ok=True)
            extra = ["--instance", name] if cluster else []
            d = ds.Dravikd(folder, fleet(cluster), "--engine", "events", "--http", "127.0.0.1:0",
                           *extra)
            work.add(d)
            if d.proc.poll() is not None:
                raise SystemExit("dravikd %s did not start:\n%s" % (name, d.stderr()))
            return d

        def cpu(d):
            with open("/proc/%d/stat" % d.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        def polls(d):
            return d.stats()[1]["total"]["polls"]

        def metric(d, name):
            url = re.search(r"status page on (http://\S+/)", d.stderr()).group(1)
            with urllib.request.urlopen(url + "metrics", timeout=10) as answer:
                text = answer.read().decode()
            found = re.search(r"^%s\{[^}]*\} (\S+)$" % re.escape(name), text, re.M)
            return float(found.group(1)) if found else 0.0

        def window(instances, seconds):
            c0 = [cpu(d) for d in instances]
            p0 = [polls(d) for d in instances]
            time.sleep(seconds)
            c1 = [cpu(d) for d in instances]
            p1 = [polls(d) for d in instances]
            return sum(c1) - sum(c0), sum(p1) - sum(p0)

        def owners():
            keys = etcd.range("/bench/lines/")
            return {k[len("/bench/lines/"):]: v[0] for k, v in keys.items()}

        def settle(members):
            def still():
                first = owners()
                if len(first) != args.lines or not set(first.values()) <= set(members):
                    return None
                time.sleep(1.0)
                return first if owners() == first else None
            return ds.wait_for(still, timeout=120, what="every line held")

        figures = {"lines": args.lines, "devices": args.lines * args.per_line,
                   "lease_s": args.lease, "interval_ms": args.interval_ms}
        # One dravikd alone first, the same fleet without a cluster.
        single = start("single", False)
        time.sleep(5)
        cpu_s, n = window([single], args.seconds)
        figures["single_cpu_per_poll_us"] = 1e6 * cpu_s / max(n, 1)
        figures["single_polls_per_s"] = n / args.seconds
        single.stop()

        names = ["a", "b", "c"]
        instances = {n: start(n, True) for n in names}
        settle(names)
        time.sleep(3)
        r0 = sum(metric(d, "dravikd_cluster_etcd_requests_total") for d in instances.values())
        cpu_s, n = window(list(instances.values()), args.seconds)
        r1 = sum(metric(d, "dravikd_cluster_etcd_requests_total") for d in instances.values())
        figures["cluster_cpu_per_poll_us"] = 1e6 * cpu_s / max(n, 1)
        figures["cluster_polls_per_s"] = n / args.seconds
        figures["etcd_requests_per_s"] = (r1 - r0) / args.seconds

        kills = []
        for i in range(args.kills):
            victim = names[i % 3]
            before = owners()
            lost = {line for line, o in before.items() if o == victim}
            t_kill = time.time()
            instances[victim].proc.kill()
            instances[victim].proc.wait()
            settle([n for n in names if n != victim])
            kills.append((t_kill, lost))
            instances[victim] = start(victim, True)
            settle(names)
            time.sleep(1)
        for d in instances.values():
            d.stop()
        sim.stop()
        first = {}  # per kill, per line: first poll after the kill
        port_line = {port: "l%d" % i for i, port in enumerate(sim.ports)}
        for port, _, t, _ in sim.polls():
            line = port_line[port]
            for k, (t_kill, lost) in enumerate(kills):
                if line in lost and t > t_kill + 0.05:
                    key = (k, line)
                    if key not in first or t < first[key]:
                        first[key] = t
        worst = []
        for k, (t_kill, lost) in enumerate(kills):
            times = [first[(k, line)] - t_kill for line in lost if (k, line) in first]
            missing = len(lost) - len(times)
            worst.append(max(times) if times and not missing else float("inf"))
        figures["takeover_s_median"] = statistics.median(worst)
        figures["takeover_s_worst"] = max(worst)
        figures["takeover_s_each"] = [round(w, 2) for w in worst]
        print(json.dumps(figures, indent=1))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)
    finally:
        work.close()


if __name__ == "__main__":
    main()
