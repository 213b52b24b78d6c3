"""Writing to sockets that are ready, without letting other threads run meanwhile.

The socket module lets go of the interpreter's lock for every system call,
even one that cannot wait, and a thread that wants the lock back from a
thread that computes (a fast run) waits for it several milliseconds. A
thread that serves many sockets in a row would give the lock away and wait
for it again at each: :func:`ready` and :func:`send` make the same calls
through the C library with the lock held, as they never wait (a timeout of
0, a send that does not block). Where the C library cannot be loaded, they
make them through :mod:`select` and :mod:`socket`.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import errno
import os
import select
import socket
from collections.abc import Sequence

_FLAGS = socket.MSG_DONTWAIT | getattr(socket, "MSG_NOSIGNAL", 0)


class _PollFd(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_short), ("revents", ctypes.c_short)]


def _libc() -> ctypes.PyDLL | None:
    name = ctypes.util.find_library("c")
    if name is None or os.name != "posix":
        return None
    try:
        libc = ctypes.PyDLL(name, use_errno=True)  # PyDLL: called with the interpreter's lock held
        libc.poll.argtypes = [ctypes.POINTER(_PollFd), ctypes.c_ulong, ctypes.c_int]
        libc.poll.restype = ctypes.c_int
        libc.send.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        libc.send.restype = ctypes.c_ssize_t
    except (OSError, AttributeError):
        return None
    return libc


_LIBC = _libc()


def ready(sockets: Sequence[socket.socket]) -> set[int]:
    """The file numbers of those of ``sockets`` that take more now (or have
    failed, so that a send tells how): a socket takes more while its buffers
    are less than about two thirds full."""
    if _LIBC is None:
        poll = select.poll()
        for sock in sockets:
            poll.register(sock, select.POLLOUT)
        return {fd for fd, _events in poll.poll(0)}
    fds = (_PollFd * len(sockets))(*((sock.fileno(), select.POLLOUT, 0) for sock in sockets))
    while _LIBC.poll(fds, len(sockets), 0) < 0:
        code = ctypes.get_errno()
        if code != errno.EINTR:
            raise OSError(code, os.strerror(code))
    return {fd.fd for fd in fds if fd.revents}


def send(sock: socket.socket, data: bytes, start: int = 0) -> int:
    """Sends what ``sock`` takes now of ``data`` from byte ``start`` on,
    without waiting: the number of bytes sent (0 when its buffers are full);
    OSError if the send failed."""
    if _LIBC is None:
        try:
            return sock.send(memoryview(data)[start:], _FLAGS)
        except BlockingIOError:
            return 0
    address = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value or 0  # data's own bytes, held by the caller
    while True:
        sent = _LIBC.send(sock.fileno(), address + start, len(data) - start, _FLAGS)
        if sent >= 0:
            return sent
        code = ctypes.get_errno()
        if code in (errno.EAGAIN, errno.EWOULDBLOCK):
            return 0
        if code != errno.EINTR:
            raise OSError(code, os.strerror(code))
