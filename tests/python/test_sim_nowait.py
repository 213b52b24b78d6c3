"""Writes that never wait: what a socket takes now, and which sockets take more."""

from __future__ import annotations

import socket

import pytest

from tarvik.sim import nowait


@pytest.fixture(params=["C library", "socket module"])
def way(request, monkeypatch):
    """Both ways of making the calls: through the C library (the lock held) and the socket module."""
    if request.param == "socket module":
        monkeypatch.setattr(nowait, "_LIBC", None)
    elif nowait._LIBC is None:
        pytest.skip("no C library to call here")
    return request.param


def test_a_socket_takes_what_fits_then_nothing_until_it_is_read(way):
    sender, reader = socket.socketpair()
    with sender, reader:
        sender.setblocking(False)
        data = bytes(range(256)) * 4096  # 1 MB: more than the buffers hold
        assert nowait.ready([sender]) == {sender.fileno()}
        sent = 0
        while True:
            taken = nowait.send(sender, data, sent)
            if taken == 0:
                break
            sent += taken
        assert 0 < sent < len(data)
        assert nowait.ready([sender]) == set()  # full
        received = b""
        reader.settimeout(5)
        while len(received) < sent:
            received += reader.recv(1 << 20)
        assert received == data[:sent]  # in order, from where each send began
        assert nowait.ready([sender]) == {sender.fileno()}
        assert nowait.send(sender, data, sent) > 0


def test_a_send_to_a_closed_socket_fails(way):
    sender, reader = socket.socketpair()
    with sender:
        sender.setblocking(False)
        reader.close()
        assert nowait.ready([sender]) == {sender.fileno()}  # ready to tell how it failed
        with pytest.raises(OSError):
            nowait.send(sender, b"news")
