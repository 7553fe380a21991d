#!/usr/bin/env python3
"""The fleet benchmark's port plan inside a namespace of its own: the
simulators' fixed listening ports and the clients' ephemeral range never
overlap, and a fleet that would leave the clients too few ports is refused."""

import sys

sys.path.insert(0, sys.argv[1])
import netns  # noqa: E402

CASES = [
    # devices, expected (first listening port, clients' low, high) or None
    (5, (1024, 2000, 65535)),
    (976, (1024, 2000, 65535)),  # the last listener is 1999: clients from 2000
    (977, (1024, 3000, 65535)),  # the last listener is 2000
    (15000, (1024, 17000, 65535)),
    (47000, (1024, 49000, 65535)),  # 16,536 client ports
    (48000, None),  # 15,536 client ports: too few
]


def main():
    failures = 0
    for devices, expected in CASES:
        got = netns.plan_ports(devices)
        if got != expected:
            print("FAIL %d devices: %s, expected %s" % (devices, got, expected))
            failures += 1
        elif got is not None and got[0] + devices - 1 >= got[1]:
            print("FAIL %d devices: listeners reach the clients' range: %s" % (devices, got))
            failures += 1
    print("%d cases, %d failures" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
