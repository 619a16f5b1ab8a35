"""Lines for the operator on stderr; an event that repeats (a refused flood, a failing accept) at most once a while."""

from __future__ import annotations

import sys
import time
from typing import Optional

# How often a repeated event is written again, with the count of those left out in between.
REPEAT_SECONDS = 10.0


def operator_line(text: str) -> None:
    try:
        print(f"pelorin-data mcp: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass  # stderr closed: the log is for the operator, never a reason to fail a request


class Throttled:
    """One event's lines: the first is written, then at most one per ``interval`` seconds, saying how many
    were left out, so that a flood of the event cannot flood the log."""

    def __init__(self, interval: float = REPEAT_SECONDS):
        self.interval = interval
        self.last: Optional[float] = None
        self.left_out = 0

    def __call__(self, text: str) -> None:
        now = time.monotonic()
        if self.last is not None and now - self.last < self.interval:
            self.left_out += 1
            return
        if self.left_out and self.last is not None:
            text += f" ({self.left_out} more like it in the last {now - self.last:.0f}s)"
        self.last, self.left_out = now, 0
        operator_line(text)
