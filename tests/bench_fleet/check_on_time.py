#!/usr/bin/env python3
"""The fleet benchmark's judging of "on time": device-side poll times in,
slots, on-time slots and polls out, for a table of cadences."""

import os
import sys
import tempfile

sys.path.insert(0, sys.argv[1])
import on_time  # noqa: E402

START, END = 1000.0, 1010.0  # a window of ten one-second slots


def cadence(phase, late=None, missing=(), extra=()):
    """Poll times at START + phase + k, some late (k -> seconds), some left out."""
    late = late or {}
    times = [START + phase + k + late.get(k, 0.0) for k in range(-1, 11) if k not in missing]
    return sorted(times + list(extra))


def seconds(*late):
    """Slots not on time per second of the window: one in each second named."""
    return [1 if k in late else 0 for k in range(10)]


CASES = [
    # name, poll times, expected (slots, on time, polls in the window), and
    # the slots not on time in each second of the window
    ("steady", cadence(0.3), (10, 10, 10), seconds()),
    ("one poll 80 ms late", cadence(0.3, late={4: 0.080}), (10, 9, 10), seconds(4)),
    ("one poll 49 ms late", cadence(0.3, late={4: 0.049}), (10, 10, 10), seconds()),
    ("one slot skipped", cadence(0.3, missing={6}), (10, 9, 9), seconds(6)),
    ("phase across the second", [t + (0.02 if i % 2 else -0.02) for i, t in
                                 enumerate(cadence(0.99))], (10, 10, 10), seconds()),
    ("a burst of two does not fill a skipped slot", cadence(0.5, missing={3}, extra=[1003.6]),
     (10, 9, 10), seconds(3)),
    ("never polled", [], (10, 0, 0), seconds(*range(10))),
    # The device's own grid falls on the later polls' phase (0.8 s): the
    # first five slots are the ones missed.
    ("every poll 0.6 s late from slot 5 on", cadence(0.2, late={k: 0.6 for k in range(5, 11)}),
     (10, 5, 10), seconds(0, 1, 2, 3, 4)),
]


def main():
    failures = 0
    for name, times, expected, late_seconds in CASES:
        polls = {1: [(t, 1, 10) for t in times]}
        got = on_time.judge(polls, [1], START, END)
        seen = (got["slots"], got["on_time"], got["polls"])
        if seen != expected:
            print("FAIL %s: slots, on time, polls %s, expected %s" % (name, seen, expected))
            failures += 1
        if got["late_by_second"] != late_seconds:
            print("FAIL %s: not on time per second %s, expected %s" % (
                name, got["late_by_second"], late_seconds))
            failures += 1
        if got["registers"] != 10 * got["polls"]:
            print("FAIL %s: registers %d for %d polls" % (name, got["registers"], got["polls"]))
            failures += 1
    # The arrival file: one line per connection; a device's connections are
    # joined by listening port, in time order.
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as out:
        out.write("127.0.0.1:5000 127.0.0.1:40000 1001.5 10 10 1002.5 10 10\n")
        out.write("127.0.0.1:5001 127.0.0.1:40001\n")
        out.write("127.0.0.1:5000 127.0.0.1:40002 1000.5 1 1\n")
        path = out.name
    polls = on_time.read_arrivals([path])
    os.unlink(path)
    expected = {5000: [(1000.5, 1, 1), (1001.5, 10, 10), (1002.5, 10, 10)], 5001: []}
    if polls != expected:
        print("FAIL arrival file: %s" % polls)
        failures += 1
    got = on_time.judge(polls, [5000, 5001], 1000.0, 1003.0)
    if (got["slots"], got["on_time"], got["requests"], got["devices"]) != (6, 3, 21, 2):
        print("FAIL two devices: %s" % got)
        failures += 1
    # Both devices' slots per second: device 5001 never polled, 5000 on time.
    if got["late_by_second"] != [1, 1, 1]:
        print("FAIL two devices, not on time per second: %s" % got["late_by_second"])
        failures += 1
    print("%d cases, %d failures" % (len(CASES) + 2, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
