"""Ending the helper processes tests start (servers, agents)."""

import subprocess


def stop(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Ask `proc` to end, and kill it when it has not within `timeout` seconds."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
