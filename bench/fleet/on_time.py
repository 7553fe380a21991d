"""Judges a poller's cadence from the device side, the same way for every
poller, from the simulators' arrival files (see dravik-sim --arrivals).

A poll is a burst of requests on one device: its start is the arrival of the
burst's first request. A device's slots are a grid of one interval. Where the
grid lies is judged two ways:
- the poller's slot: where the poller itself means to poll (dravikd's plan
  gives every device's phase; collectd makes every device of a process due
  at the same moment, so its grid is placed at the earliest poll of all that
  process's devices);
- the device's own grid: placed at the device's own earliest poll in the
  window, which forgives a constant offset and judges only the cadence.
A slot in the window is on time when a poll of that device started at most
`tolerance` after it; a slot without such a poll (late, or never polled) is
not. Slots, not polls, are the denominator, so a skipped poll counts against
the poller.
"""

import math


def read_arrivals(paths):
    """{listening port: [(time, requests, registers), ...]} over every file."""
    polls = {}
    for path in paths:
        with open(path) as source:
            for line in source:
                fields = line.split()
                if len(fields) < 2:
                    continue
                port = int(fields[0].rsplit(":", 1)[1])
                into = polls.setdefault(port, [])
                for i in range(2, len(fields) - 2, 3):
                    into.append((float(fields[i]), int(fields[i + 1]), int(fields[i + 2])))
    for into in polls.values():
        into.sort()
    return polls


def phase_of(times, interval):
    """The phase (time modulo the interval) of a device's earliest poll
    relative to where its polls cluster."""
    angles = [2 * math.pi * (t % interval) / interval for t in times]
    centre = math.atan2(sum(math.sin(a) for a in angles), sum(math.cos(a) for a in angles))
    centre = (centre / (2 * math.pi) * interval) % interval
    offsets = [((t % interval) - centre + interval / 2) % interval - interval / 2 for t in times]
    return (centre + min(offsets)) % interval


def group_phases(polls, groups, start, end, interval=1.0):
    """{port: phase}: each group's devices share the phase of the group's
    earliest polls (collectd: all devices of a process are due together)."""
    phases = {}
    for ports in groups:
        times = [p[0] for port in ports for p in polls.get(port, []) if start <= p[0] < end]
        if not times:
            continue
        phase = phase_of(times, interval)
        for port in ports:
            phases[port] = phase
    return phases


def judge(polls, ports, start, end, interval=1.0, tolerance=0.05, phases=None):
    """Figures for the devices on `ports` over the window [start, end);
    `phases` ({port: seconds}) places their grids, else each device's own."""
    slots = on_time = polled = requests = registers = 0
    late = []  # lateness of each slot's poll (seconds); missing slots: infinity
    # Slots not on time, by the interval of the window they fell in: a
    # stall of the whole poller shows as one interval of many, a slow device
    # as a few in every second.
    late_by_second = [0] * max(1, int(math.ceil((end - start) / interval)))
    for port in ports:
        mine = polls.get(port, [])
        inside = [p for p in mine if start <= p[0] < end]
        polled += len(inside)
        requests += sum(p[1] for p in inside)
        registers += sum(p[2] for p in inside)
        times = [p[0] for p in mine if start <= p[0] < end + interval]
        if not inside:
            count = int(round((end - start) / interval))
            slots += count
            late += [math.inf] * count
            for second in range(min(count, len(late_by_second))):
                late_by_second[second] += 1
            continue
        if phases is not None and port in phases:
            phase = phases[port] % interval
        else:
            phase = phase_of([p[0] for p in inside], interval)
        k = math.ceil((start - phase) / interval)
        j = 0
        while phase + k * interval < end:
            slot = phase + k * interval
            while j < len(times) and times[j] < slot - 1e-6:
                j += 1
            slots += 1
            if j < len(times) and times[j] - slot < interval:
                lateness = max(0.0, times[j] - slot)
            else:
                lateness = math.inf
            late.append(lateness)
            if lateness <= tolerance:
                on_time += 1
            else:
                second = min(len(late_by_second) - 1, max(0, int((slot - start) // interval)))
                late_by_second[second] += 1
            k += 1
    late.sort()
    return {
        "devices": len(ports),
        "slots": slots,
        "on_time": on_time,
        "on_time_share": on_time / slots if slots else 0.0,
        "polls": polled,
        "requests": requests,
        "registers": registers,
        "late_p50_ms": percentile(late, 0.50) * 1000,
        "late_p99_ms": percentile(late, 0.99) * 1000,
        "late_p999_ms": percentile(late, 0.999) * 1000,
        "late_by_second": late_by_second,
    }


def count_requests(polls, ports, start, end):
    """Requests that reached the devices on `ports` in the window."""
    return sum(p[1] for port in ports for p in polls.get(port, []) if start <= p[0] < end)


def percentile(values, share):
    if not values:
        return math.nan
    return values[min(len(values) - 1, int(share * len(values)))]
