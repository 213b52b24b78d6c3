"""Where a sweep's runs take place, each as a ``concurrent.futures.Executor``:

- ``local``: a thread pool on this machine; each thread waits on one runner
  process, so ``jobs`` runs go at once;
- ``dask:tcp://HOST:PORT``: the workers of a running Dask scheduler
  (``dask.distributed.Client(address).get_executor(pure=False)``);
- ``ray`` or ``ray:ADDRESS``: a Ray cluster (``ray.init(address=...)``;
  ``ray:auto`` is the one ``ray start`` started on this machine, plain
  ``ray`` the one ``RAY_ADDRESS`` names or else a new one on this machine
  with ``jobs`` CPUs), each run a Ray task of one CPU. In a process where
  Ray is initialised already, that instance is used.

Dask and Ray are imported only when asked for.
"""

from __future__ import annotations

import concurrent.futures as cf
import importlib.metadata
import os
import secrets
import socket
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from urllib.parse import urlsplit

from tarvik.sim.sweep import warm
from tarvik.sim.sweep.plan import SweepError

CONNECT_TIMEOUT = 5.0  # s an address of a scheduler may take to answer


def needs_extra(extra: str, what: str) -> str:
    """The line saying how to install the optional ``extra`` (tarvik is
    installed from its checkout or its wheel, not from an index)."""
    try:
        version = importlib.metadata.version("tarvik")
    except importlib.metadata.PackageNotFoundError:
        version = "VERSION"
    return (
        f"--executor {extra} needs {what}: install tarvik with its {extra} extra, from the checkout "
        f"(python -m pip install '.[{extra}]') or from its wheel "
        f"(python -m pip install 'tarvik-{version}-...whl[{extra}]', the wheel's file name)"
    )


def check_executor(name: str | None) -> str:
    """``name`` as given to ``--executor``, or SweepError."""
    name = "local" if name is None else name
    kind, _, address = name.partition(":")
    if kind == "local" and not address:
        return name
    if kind == "dask":
        if not address:
            raise SweepError("--executor dask needs the scheduler's address: dask:tcp://HOST:PORT")
        return name
    if kind == "ray":
        return name
    raise SweepError(f"--executor {name!r}: unknown executor (local, dask:tcp://HOST:PORT, ray or ray:ADDRESS)")


@contextmanager
def opened(name: str | cf.Executor | None, jobs: int | None = None) -> Iterator[cf.Executor]:
    """The executor ``name`` names, open for the sweep and closed after it
    (an Executor given as it is stays open: it is the caller's). A
    scheduler that does not answer is a SweepError."""
    if isinstance(name, cf.Executor):
        yield name
        return
    name = check_executor(name)
    kind, _, address = name.partition(":")
    if kind == "local":
        try:
            with cf.ThreadPoolExecutor(
                max_workers=jobs or os.cpu_count() or 1, thread_name_prefix="tarvik-sweep"
            ) as pool:
                yield pool
        finally:
            warm.close()  # the process its runs started from ends with the sweep
    elif kind == "dask":
        with _dask(address) as executor:
            yield executor
    else:
        with _ray(address or None, jobs) as executor:
            yield executor


@contextmanager
def _dask(address: str) -> Iterator[cf.Executor]:
    try:
        from dask.distributed import Client
    except ImportError:
        raise SweepError(needs_extra("dask", "Dask")) from None
    parts = urlsplit(address)
    if not parts.scheme or not parts.hostname or parts.port is None:
        raise SweepError(f"--executor dask:{address}: give the scheduler's address as tcp://HOST:PORT")
    _answers(f"dask:{address}", parts.hostname, parts.port)
    try:
        client = Client(address, timeout=CONNECT_TIMEOUT)
    except (OSError, TimeoutError) as error:
        raise SweepError(f"--executor dask:{address}: the scheduler does not answer ({error})") from None
    try:
        yield client.get_executor(pure=False)
    finally:
        client.close()


class RayExecutor(cf.Executor):
    """Ray tasks behind the ``concurrent.futures`` interface: each call a
    task of ``num_cpus`` CPUs, its result a ``concurrent.futures.Future``."""

    def __init__(self, ray, num_cpus: float = 1) -> None:
        self._ray = ray
        self._num_cpus = num_cpus
        self._remote: dict[Callable, object] = {}
        self._refs: list = []

    def submit(self, fn, /, *args, **kwargs) -> cf.Future:
        remote = self._remote.get(fn)
        if remote is None:
            remote = self._remote[fn] = self._ray.remote(num_cpus=self._num_cpus)(fn)
        ref = remote.remote(*args, **kwargs)
        self._refs.append(ref)
        future = ref.future()
        future.add_done_callback(lambda f, ref=ref: f.cancelled() and self._ray.cancel(ref, force=True))
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        if cancel_futures:
            for ref in self._refs:
                try:
                    self._ray.cancel(ref, force=True)
                except Exception:  # noqa: BLE001 (a task that is done already)
                    pass
        self._refs.clear()


@contextmanager
def _ray(address: str | None, jobs: int | None) -> Iterator[cf.Executor]:
    try:
        import ray
    except ImportError:
        raise SweepError(needs_extra("ray", "Ray")) from None
    started, token = False, None
    if not ray.is_initialized():
        if address and address not in ("auto", "local") and not address.startswith("ray://"):
            host, _, port = address.rpartition(":")
            if not host or not port.isdigit():
                raise SweepError(f"--executor ray:{address}: give the cluster's address as HOST:PORT")
            _answers(f"ray:{address}", host, int(port))
        options: dict = {
            "address": address,
            "include_dashboard": False,
            "log_to_driver": False,
            "logging_level": "WARNING",
        }
        own = address is None and not os.environ.get("RAY_ADDRESS")
        if own:
            # Plain "ray": an instance of the sweep's own on this machine,
            # never by chance one that `ray start` left running.
            options["address"] = "local"
            if jobs:
                options["num_cpus"] = jobs
        token = _own_token() if own else None
        try:
            ray.init(**options)
        except (ConnectionError, OSError, TimeoutError, RuntimeError) as error:
            _forget_token(token)
            raise SweepError(f"--executor ray{':' + address if address else ''}: {error}".splitlines()[0]) from None
        started = True
    executor = RayExecutor(ray)
    try:
        yield executor
    finally:
        executor.shutdown(cancel_futures=True)
        if started:
            ray.shutdown()
            _forget_token(token)


# Where Ray looks for its authentication token, in this order: the token,
# a file holding it, else a file in the home folder (~/.ray/auth_token),
# which a new local instance writes when it finds none.
_TOKEN_SETTINGS = ("RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH")


def _own_token() -> str | None:
    """A token for the sweep's own Ray instance, in this process's
    environment only (its Ray processes inherit it), so that nothing is
    written into the home folder; None where the user set one (or turned
    authentication off), which Ray then uses."""
    if any(os.environ.get(name) for name in _TOKEN_SETTINGS) or os.environ.get("RAY_AUTH_MODE") == "disabled":
        return None
    token = secrets.token_hex(32)
    os.environ["RAY_AUTH_TOKEN"] = token
    return token


def _forget_token(token: str | None) -> None:
    if token is not None and os.environ.get("RAY_AUTH_TOKEN") == token:
        del os.environ["RAY_AUTH_TOKEN"]


def _answers(what: str, host: str, port: int) -> None:
    """SweepError unless something listens at host:port."""
    try:
        with socket.create_connection((host, port), timeout=CONNECT_TIMEOUT):
            pass
    except OSError as error:
        reason = error.strerror or str(error) or type(error).__name__
        raise SweepError(f"--executor {what}: nothing answers at {host}:{port} ({reason})") from None
