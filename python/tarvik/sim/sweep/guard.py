"""The first process of a sweep's run, between the worker and the runner:
it starts the runner as the leader of a process group of its own (the
run's group), and kills that group whole

- when the runner ends (whatever the program started and left going),
  before it reaps the runner, so that the group's id names no other;
- on SIGTERM (the worker's timeout, or an interrupted sweep);
- when the process that started it dies: the pipe it was handed reads
  end-of-file once every copy of its other end, which only its starter
  holds, is closed.

It ends as the runner ends: the same exit status, or death by the same
signal. Run as ``python -I -S guard.py FD COMMAND...`` (by path, with no
site and nothing but the standard library, so that it starts in a few
milliseconds on any machine that has the worker).
"""

import os
import resource
import select
import signal
import sys


def main(argv: list[str]) -> int:
    starter = int(argv[1])
    command = argv[2:]
    os.set_inheritable(starter, False)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    runner = os.posix_spawn(command[0], command, os.environ, setpgroup=0, setsigmask=())
    code = hold(runner, starter)
    if code >= 0:
        return code
    # Died by a signal: so does this process, without a second core dump.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(-code, signal.SIG_DFL)
    os.kill(os.getpid(), -code)
    return 128 - code


def hold(runner: int, starter: int) -> int:
    """Holds the run of ``runner`` (the leader of its process group, started
    with SIGTERM blocked in this process) until it ends, killing the group
    on SIGTERM and when ``starter`` reads end-of-file, then kills the group
    and reaps the runner: its exit code, or minus the signal that killed it."""
    signal.signal(signal.SIGTERM, lambda *_: kill(runner))
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    ended = os.pidfd_open(runner)
    while ended not in select.select([ended, starter], [], [])[0]:
        if not os.read(starter, 1):  # the starter is gone: so is the run
            kill(runner)
    os.waitid(os.P_PID, runner, os.WEXITED | os.WNOWAIT)
    kill(runner)
    os.close(ended)
    return os.waitstatus_to_exitcode(os.waitpid(runner, 0)[1])


def kill(group: int) -> None:
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    sys.exit(main(sys.argv))
