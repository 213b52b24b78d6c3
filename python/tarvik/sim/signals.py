"""Ctrl-C and SIGTERM in a simulated run: the motors stop first, then the
run says what happened.

Importing ``tarvik.hal`` arms the robot's emergency stop: SIGINT or SIGTERM
commands every motor off, latched, from a native thread that needs no
Python, and then ends the process by the signal. A :class:`SignalTaker`
asks the stop to hand the signal over instead: once the motors are off, it
is told (on a thread of its own) and can stop the robot program and report,
before the process ends by the signal as usual. If Python does not answer
within a second (the program holds the interpreter in a long native call),
the process ends by the signal all the same, with the trace flushed.
"""

from __future__ import annotations

import threading
from collections.abc import Callable

from tarvik import _sim

_WAIT = 3600.0  # s the taker's thread waits natively at a time (closing does not wake it)


class SignalTaker:
    """Takes the emergency stop's signals over while it is open.

    ``on_signal(signum)`` runs on the taker's thread once the motors are
    off; from then on the process ends by the signal at
    ``_sim.end_by_signal()`` or ``limit`` seconds later (``None``: only by
    a second signal or at the process's exit).
    """

    def __init__(self, on_signal: Callable[[int], None], limit: float | None) -> None:
        self._on_signal = on_signal
        self._limit = limit
        self._closed = threading.Event()
        self.signal = 0  # the signal taken over, 0 while none came
        _sim.hand_over_signals(True)
        self._thread = threading.Thread(target=self._wait, name="tarvik-sim-signals", daemon=True)
        self._thread.start()

    def _wait(self) -> None:
        while not self._closed.is_set():
            signum = _sim.wait_stop_signal(_WAIT)
            if signum and not self._closed.is_set():
                _sim.take_over_signal(self._limit)
                self.signal = signum
                self._on_signal(signum)
                return

    def close(self) -> int:
        """Stops taking signals over; returns the signal the stop acted on
        (0: none), taken over, so the caller ends the process by it
        (``_sim.end_by_signal()``). Does not wait for the taker's thread."""
        self._closed.set()
        _sim.hand_over_signals(False)
        signum = _sim.wait_stop_signal(0.0)
        if signum and not self.signal:
            _sim.take_over_signal(self._limit)
        return signum
