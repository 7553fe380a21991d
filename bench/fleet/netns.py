"""A network namespace of the benchmark's own, made afresh for every case:
its simulators and pollers see only their own sockets (no other process's
TIME_WAIT sockets in the port search of a connect, no other process's ports
taken), all on that namespace's loopback. Needs CAP_SYS_ADMIN (root); where
the process cannot make one, the benchmark runs in the machine's namespace as
before and says so.

Inside a namespace of its own the simulators listen on fixed ports from
LISTEN_BASE up, and the clients' ephemeral range (net.ipv4.ip_local_port_range,
a setting of each namespace) starts above them and ends at 65535, so 15,000
devices leave more than 48,000 ports for the pollers' ends."""

import ctypes
import fcntl
import os
import socket
import struct

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
SIOCSIFADDR = 0x8916
IFF_UP = 0x1

LISTEN_BASE = 1024
PORT_TOP = 65535
# The clients need at least this many ports of their own beside the listeners.
MIN_CLIENT_PORTS = 16384


def plan_ports(devices):
    """(first listening port, client range low, high) for a fleet of `devices`
    in a namespace of its own, or None when they do not fit: the clients'
    range starts at the next thousand above the last listening port."""
    last_listener = LISTEN_BASE + devices - 1
    low = (last_listener // 1000 + 1) * 1000
    if PORT_TOP - low + 1 < MIN_CLIENT_PORTS:
        return None
    return LISTEN_BASE, low, PORT_TOP


def _bring_loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))


def _add_loopback_alias():
    """127.0.0.2 on lo as well: where lo holds 127.0.0.1 alone, collectd's
    modbus plugin finds no address for 127.0.0.1 ("getaddrinfo failed: Name
    or service not known", its lookup asks for addresses of a family the
    system has configured) and polls nothing."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sHH4s8x", b"lo:1", socket.AF_INET, 0,
                              socket.inet_aton("127.0.0.2"))
        fcntl.ioctl(probe, SIOCSIFADDR, request)


def _set_port_range(low, high):
    # /proc/sys/net is the namespace of the process that opens it.
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as out:
        out.write("%d %d\n" % (low, high))


def port_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as source:
        low, high = source.read().split()
    return int(low), int(high)


def _libc_call(name, *arguments):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*arguments) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "%s: %s" % (name, os.strerror(error)))


def enter_fresh(devices):
    """Moves this process (and every process it starts from now on) into a
    new network namespace with its loopback up and the port range planned for
    `devices`; returns the first listening port. The namespace before is left
    when the last process in it ends. Raises OSError when the namespace cannot
    be made or set up (this process is back in the namespace it was in)."""
    ports = plan_ports(devices)
    if ports is None:
        raise OSError("%d devices leave too few client ports below %d" % (devices, PORT_TOP))
    home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _libc_call("unshare", CLONE_NEWNET)
        try:
            _bring_loopback_up()
            _add_loopback_alias()
            first, low, high = ports
            _set_port_range(low, high)
        except OSError:
            _libc_call("setns", home, CLONE_NEWNET)
            raise
    finally:
        os.close(home)
    return first


class CaseNamespaces:
    """--netns: "auto" (a namespace of its own for every case when this
    process can make one, else the machine's, said once), "on" (or fail),
    "off" (the machine's namespace, ports picked by the system)."""

    def __init__(self, mode, out):
        self.mode = mode
        self.out = out

    def enter(self, devices):
        """Enters a fresh namespace for a case of `devices`; returns the
        first listening port, or None in the machine's namespace."""
        if self.mode == "off":
            return None
        try:
            first = enter_fresh(devices)
        except OSError as failure:
            if self.mode == "on":
                raise RuntimeError("--netns on: no network namespace of its own: %s" % failure)
            self.out.write("no network namespace of its own (%s): the benchmark runs in the "
                           "machine's, beside every other process's sockets, ports picked by "
                           "the system (--netns off to ask for that)\n" % failure)
            self.mode = "off"
            return None
        low, high = port_range()
        self.out.write("  %d devices in a network namespace of their own: listening on "
                       "127.0.0.1:%d-%d, client ports %d-%d\n" % (
                           devices, first, first + devices - 1, low, high))
        self.out.flush()
        return first
