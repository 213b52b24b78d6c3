"""Warm starts for a sweep's runs: a server process, one per worker
process, that has imported once the standard-library modules every run
imports, and forks each run from there, so that a run skips the
interpreter's start and those imports.

Every run is still a fresh interpreter of its own: a fork of a server that
has never run a program nor loaded the hardware layer (``tarvik.hal`` and
``tarvik._sim`` start native threads as they load, which a fork would not
carry), so the run imports tarvik itself, as a cold start does, and gets
a fresh hardware state and emergency stop. From inside, the fork looks as
``python -m tarvik.sim ...`` does: that command line (in
/proc/self/cmdline too, where it is followed by the unused room of the
server's), ``sys.argv`` and ``sys.orig_argv``, its working folder first on
``sys.path``, a ``__main__`` of its own, the worker's folder, umask and
environment (a new server starts when the environment changes), the
standard streams, descriptors, signal dispositions and mask of a cold
start. It finds imported the modules a cold start has imported when its
program starts (warmstart.py imports them; the server's own imports are
dropped from ``sys.modules`` before the run begins). What the runs of a
server share: the seed of ``hash()`` for strings; the objects of those
imports, which stand outside the collector's generations (``gc.freeze()``);
and re's cache, which holds the world-file reader's patterns.

The processes hold together as guard.py's do:

- the server is started by path (``python warmstart.py FD ROOM``, with
  site, as the runner is) in a session of its own and serves requests on
  FD, a socket whose other end only the worker holds: it ends when that
  end closes;
- for each run the worker sends its command, folder and umask with two
  descriptors: one end of a fresh socket pair and the run's standard
  error. The server forks the run's guard, which forks the runner as the
  leader of a process group of its own and holds it as guard.py holds a
  run (:func:`guard.hold`): the group dies whole when the runner ends, on
  SIGTERM, and when the socket reads end-of-file, that is when the worker
  shuts its end (a timeout, an interrupted sweep) or dies. On the socket
  the guard says that the run has started and, at its end, the runner's
  exit code.

:func:`start` is the worker's side: None where a run cannot start warm (no
server could start, a command line longer than the room, a folder that
holds a module of the name of one the server imported, which a cold start
would import in its place), and the worker starts that run cold. With ``TARVIK_SWEEP_COLD=1`` in the worker's
environment every run starts cold (the benchmark's side-by-side figure).
"""

from __future__ import annotations

import gc
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading

if __name__ == "warm":  # in the server, imported from this folder (warmstart.py)
    import guard

# The server's script (warmstart.py, beside this file).
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "warmstart.py")
COLD = "TARVIK_SWEEP_COLD"  # set to 1: every run starts cold
ROOM = 4096  # bytes of command line a warm run may have
START_WAIT = 30.0  # s a run may take to start before it is started cold
_STATUS = struct.Struct("=i")
_STARTED = b"started"
_COLD = b"cold"  # this run is one to start cold
_REQUEST = 1 << 20  # most bytes of a request
_REAP_EVERY = 1.0  # s between two looks for the server's ended children
_CLOSE_WAIT = 5.0  # s a server may take to end once closed


class Run:
    """A run started warm, handled as the worker handles a process:
    :meth:`wait`, :meth:`terminate` and ``returncode``."""

    def __init__(self, channel: socket.socket) -> None:
        self._channel = channel
        self._lock = threading.Lock()
        self.returncode: int | None = None

    def wait(self, timeout: float | None = None) -> int:
        """The runner's exit code (minus the signal that killed it) once
        the run has ended; subprocess.TimeoutExpired after ``timeout``."""
        if self.returncode is None:
            self._channel.settimeout(timeout)
            try:
                status = self._channel.recv(_STATUS.size)
            except TimeoutError:
                raise subprocess.TimeoutExpired("python -m tarvik.sim", timeout) from None
            except OSError:
                status = b""
            with self._lock:
                # No status: the guard itself was killed.
                self.returncode = _STATUS.unpack(status)[0] if len(status) == _STATUS.size else -signal.SIGKILL
                self._channel.close()
        return self.returncode

    def terminate(self) -> None:
        """Has the guard kill the run's group; its status follows."""
        with self._lock:
            if self.returncode is None:
                try:
                    self._channel.shutdown(socket.SHUT_WR)
                except OSError:
                    pass


class _Server:
    """The worker's end of a server."""

    def __init__(self) -> None:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        command = [sys.executable, SCRIPT, str(theirs.fileno()), " " * ROOM]
        try:
            self.process = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                start_new_session=True,
                pass_fds=(theirs.fileno(),),
            )
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        self.control = ours
        self.environ = dict(os.environ)
        # The kernel's copy of the server's argv, which a run's command line overwrites.
        self.room = sum(len(os.fsencode(part)) + 1 for part in command)
        self.lock = threading.Lock()

    def close(self) -> None:
        self.control.close()  # the server ends; the runs it started go on
        try:
            self.process.wait(_CLOSE_WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


_server: _Server | None = None
_broken = False  # a server failed: this process starts its runs cold
_server_lock = threading.Lock()


def start(command: list[str], cwd: str | None, stderr: int) -> Run | None:
    """Starts ``command`` (``python -m MODULE ...``) warm, in folder ``cwd``
    (None: this process's), with standard error on descriptor ``stderr``
    and the standard input and output on /dev/null; None where it cannot
    start warm."""
    if command[:2] != [sys.executable, "-m"] or len(command) < 3 or os.environ.get(COLD) == "1":
        return None
    server = _current()
    if server is None or sum(len(os.fsencode(part)) + 1 for part in command) > server.room:
        return None
    try:
        request = {"argv": command, "cwd": os.path.abspath(cwd or os.getcwd()), "umask": _umask()}
    except OSError:  # no working folder
        return None
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        with theirs:
            with server.lock:
                socket.send_fds(server.control, [json.dumps(request).encode()], [theirs.fileno(), stderr])
        ours.settimeout(START_WAIT)
        started = ours.recv(len(_STARTED))
    except OSError:
        started = b""
    if started != _STARTED:  # closing our end kills a run that starts late
        ours.close()
        if started != _COLD:
            _fail(server)
        return None
    return Run(ours)


def close() -> None:
    """Ends this process's server (a new one starts for the next run)."""
    global _server
    with _server_lock:
        server, _server = _server, None
    if server is not None:
        server.close()


def _current() -> _Server | None:
    global _server, _broken
    with _server_lock:
        if _broken:
            return None
        if _server is not None and _server.environ != dict(os.environ):
            old, _server = _server, None
            old.close()
        if _server is None:
            try:
                _server = _Server()
            except OSError:
                _broken = True
        return _server


def _fail(server: _Server) -> None:
    """A start on ``server`` failed: unless it was closed meanwhile, it is
    broken, and the runs of this process start cold from now on."""
    global _server, _broken
    with _server_lock:
        if _server is server:
            _server, _broken = None, True
    server.close()


def _after_fork() -> None:
    """A fork of the worker starts a server of its own (the lock may have
    been held by another thread at the fork)."""
    global _server, _server_lock
    _server_lock = threading.Lock()
    if _server is not None:
        _server.control.close()  # this process's copy only
        _server = None


os.register_at_fork(after_in_child=_after_fork)


def _umask() -> int:
    """This process's umask, read without setting it."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    raise OSError("no umask in /proc/self/status")


# The server's side, run as a script.


def main(argv: list[str], kept: frozenset[str]) -> int:
    """Serves the worker on descriptor ``argv[1]``; ``kept``: the modules a
    run starts with (warmstart.py imported them), which leaves out the ones
    the server imported for itself."""
    request = _serve(socket.socket(fileno=int(argv[1])), _from_path(kept))
    if request is None:
        return 0
    return _run(request, kept)  # in a run: raises SystemExit, as python -m does


def _serve(control: socket.socket, shadowable: frozenset[str]) -> dict | None:
    """Forks a run for each request; returns in a run only, its request
    (None: the worker is gone)."""
    if threading.active_count() != 1 or len(os.listdir("/proc/self/task")) != 1 or not _can_set_command_line():
        return None  # no warm start here: the worker starts its runs cold
    # What the imports made lives as long as a run: kept out of the
    # collector's reach, a run's collections (and the last one, at its
    # exit) leave those pages shared with the server instead of copying
    # them, page by page, to walk them.
    gc.collect()
    gc.freeze()
    while True:
        _reap()
        if not select.select([control], [], [], _REAP_EVERY)[0]:
            continue
        try:
            message, fds, _flags, _address = socket.recv_fds(control, _REQUEST, 2)
        except OSError:
            return None
        if not message:
            return None
        guard_pid = -1  # no fork: the worker sees no start, and starts the run cold
        if len(fds) == 2:
            try:
                guard_pid = os.fork()
            except OSError:
                pass
        if guard_pid == 0:
            control.close()
            return _guard(json.loads(message), *fds, shadowable)
        for fd in fds:
            os.close(fd)


def _from_path(kept: frozenset[str]) -> frozenset[str]:
    """The top-level modules of ``kept`` found on the path (not built in,
    not frozen): those a module of the same name in a run's folder, first
    on its path, would have stood in for in a cold start."""
    return frozenset(
        name
        for name in kept
        if "." not in name and getattr(getattr(sys.modules.get(name), "__spec__", None), "has_location", False)
    )


def _shadows(folder: str, names: frozenset[str]) -> bool:
    """Whether ``folder`` holds a module or package of one of ``names``
    (or cannot be listed)."""
    from importlib.machinery import all_suffixes

    suffixes = tuple(all_suffixes())
    try:
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.name.partition(".")[0] not in names:
                    continue
                if entry.is_dir():
                    if entry.name in names and any(
                        os.path.exists(os.path.join(entry.path, "__init__" + suffix)) for suffix in suffixes
                    ):
                        return True
                elif entry.name.endswith(suffixes):
                    return True
    except OSError:
        return True
    return False


def _reap() -> None:
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


def _guard(request: dict, channel: int, stderr: int, shadowable: frozenset[str]) -> dict:
    """The run's guard: never returns but in the runner it forks."""
    try:
        os.setsid()
        os.dup2(stderr, 2)
        os.close(stderr)
        os.chdir(request["cwd"])
        if _shadows(request["cwd"], shadowable):
            os.write(channel, _COLD)
            os._exit(0)
        os.umask(request["umask"])
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        runner = os.fork()
    except BaseException:  # noqa: BLE001 (the worker starts the run cold)
        os._exit(1)
    if runner == 0:
        os.setpgid(0, 0)
        os.close(channel)
        signal.pthread_sigmask(signal.SIG_SETMASK, ())
        return request
    held = False
    try:
        try:
            os.setpgid(runner, runner)
        except OSError:
            pass  # the runner did it first
        os.write(channel, _STARTED)
        code = guard.hold(runner, channel)
        held = True
        os.write(channel, _STATUS.pack(code))
    finally:
        if not held:
            guard.kill(runner)
        os._exit(0)


def _run(request: dict, kept: frozenset[str]) -> int:
    """Makes this fork the interpreter of ``python -m MODULE ARGS...``, with
    the modules ``kept`` only, and runs it."""
    import builtins
    import importlib
    import runpy
    import types
    from importlib.machinery import BuiltinImporter

    argv = request["argv"]
    _set_command_line(b"".join(os.fsencode(part) + b"\0" for part in argv))
    sys.orig_argv = list(argv)
    sys.argv = ["-m", *argv[3:]]
    sys.path.insert(0, os.getcwd())
    for name in set(sys.modules) - kept:
        del sys.modules[name]
    main = types.ModuleType("__main__")
    main.__loader__ = BuiltinImporter
    main.__annotations__ = {}
    main.__builtins__ = builtins
    sys.modules["__main__"] = main
    importlib.invalidate_caches()
    runpy._run_module_as_main(argv[2])
    return 0


def _arguments() -> tuple[int, int]:
    """Where the kernel keeps this process's argv: /proc/self/cmdline."""
    with open("/proc/self/stat", "rb") as stat:
        fields = stat.read().rpartition(b")")[2].split()
    return int(fields[45]), int(fields[46])  # arg_start, arg_end


def _set_command_line(line: bytes) -> None:
    begin, end = _arguments()
    fd = os.open("/proc/self/mem", os.O_RDWR)
    try:
        os.pwrite(fd, line.ljust(end - begin, b"\0")[: end - begin], begin)
    finally:
        os.close(fd)


def _can_set_command_line() -> bool:
    try:
        with open("/proc/self/cmdline", "rb") as cmdline:
            _set_command_line(cmdline.read())
    except (OSError, ValueError, IndexError):
        return False
    return True
