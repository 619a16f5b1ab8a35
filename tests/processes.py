"""Ending the helper processes tests start (servers, agents), and running many short command lines at once."""

import os
import subprocess


def stop(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Ask `proc` to end, and kill it when it has not within `timeout` seconds."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# A child that keeps to one core, runs its setup lines, then the command line's main with the rest of argv.
_ON_ONE_CORE = """
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
exec(sys.argv[2])
from pelorin_data.cli import main
sys.exit(main(sys.argv[3:]))
"""


def cli_side_by_side(args, setup: str = "", runs: int = 32, at_once: int = 2, env=None, timeout: float = 180):
    """Run ``pelorin-data ARGS`` ``runs`` times, ``at_once`` processes at a time, all on one core.

    Processes that share a core interleave their exits with each other's work, which shows faults that a
    lone run on an idle machine hides (a thread of a library still running when the interpreter
    finalizes). Two at a time showed such a fault most often (more share the core more evenly, and one
    alone runs its threads before it exits). Returns ``(returncode, stderr)`` of every run that failed.
    """
    import sys

    core = str(min(os.sched_getaffinity(0)))
    argv = [sys.executable, "-c", _ON_ONE_CORE, core, setup, *args]
    failed = []
    for first in range(0, runs, at_once):
        batch = [subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  env=env) for _ in range(min(at_once, runs - first))]
        for proc in batch:
            try:
                _, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
            if proc.returncode != 0:
                failed.append((proc.returncode, err.decode(errors="replace")[-500:]))
    return failed
