"""The plug-in's port and who holds it, read from the kernel's socket tables."""

import os
import socket
import time

from velmorine_test.wire import PORT

TCP_STATES = {"01": "ESTABLISHED", "06": "TIME_WAIT", "0A": "LISTEN"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port=PORT):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_for_free_port(test, timeout=30.0):
    """Each case starts with no plug-in of an earlier one holding the port."""
    deadline = time.monotonic() + timeout
    while not port_is_free():
        test.assertLess(time.monotonic(), deadline, "port %d stays taken" % PORT)
        time.sleep(0.2)


def tcp_sockets(port, tables=("/proc/net/tcp", "/proc/net/tcp6")):
    """(state, inode) of each TCP socket whose local port is port, from the kernel's tables."""
    found = []
    for table in tables:
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                found.append((fields[3], fields[9]))
    return found


def listening_sockets(port):
    """The inodes of the TCP sockets that listen on port."""
    return {inode for state, inode in tcp_sockets(port) if state == "0A"}


def socket_states(port):
    """The TCP states of this machine's IPv4 sockets on port, by name."""
    return [TCP_STATES.get(state, state) for state, _ in tcp_sockets(port, ("/proc/net/tcp",))]


def sockets_of(pid):
    """The inodes of the sockets that process pid has open."""
    inodes = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes
