"""One tool call's life off the event loop: its worker thread, its progress reports, its cancellation, its log line.

A call runs on a daemon thread of its own. When the client cancels it, its wait
times out or the client goes away, the call's ``cancelled`` flag is set and the
next progress report of the vendor function raises ``CallCancelled``: a load
that reports progress (localcsv, between tickers) stops there and drops
what it read. A call that cannot be stopped (a vendor request in flight) runs
on unseen; ``end_process`` ends the process without waiting for it once the
server is done (a daemon thread caught in compiled code at interpreter exit
would abort the process instead).
"""

from __future__ import annotations

import asyncio
import ctypes
import functools
import gc
import os
import sys
import threading
import time
import traceback
from typing import Any, Callable, Optional, Set, Tuple

from pelorin_data._errors import VendorThrottled, one_line_text

# How long a progress report waits to be written before the load goes on without it.
PROGRESS_WAIT_SECONDS = 10.0
_LOG_NAME_CHARS = 80
# The worker threads of calls that have not returned yet.
_RUNNING: Set[threading.Thread] = set()
_RUNNING_LOCK = threading.Lock()


class CallCancelled(Exception):
    """The call was cancelled or its client went away; raised inside the vendor function to stop it."""


class LoadTooLarge(ValueError):
    """A load larger than the server's per-call limit, refused at its first progress report, before it reads."""


class Call:
    """The state one call shares between the event loop and its worker thread."""

    def __init__(self, name: str, report: Optional[Callable[[float, Optional[float]], Any]] = None,
                 max_total: Optional[int] = None):
        self.name = name
        self.max_total = max_total
        self.cancelled = threading.Event()
        self.started = time.monotonic()
        self.last_progress: Optional[Tuple[float, Optional[float]]] = None
        self._report = report
        self._loop: Optional[asyncio.AbstractEventLoop] = None

    def progress(self, done, total=None) -> None:
        """``progress(done, total)`` for the vendor function, called on the worker thread."""
        self.last_progress = (float(done), None if total is None else float(total))
        self._stop_if_cancelled()
        if self.max_total is not None and total is not None and total > self.max_total:
            raise LoadTooLarge(f"{self.name} would read {total} files, more than this server's limit of "
                               f"{self.max_total} (--max-load-files): ask for fewer tickers or a shorter range")
        if self._report is not None and self._loop is not None:
            # Progress is advisory: a report that cannot be written (the client is gone) must not fail the load.
            try:
                sent = asyncio.run_coroutine_threadsafe(self._report(*self.last_progress), self._loop)
                sent.result(timeout=PROGRESS_WAIT_SECONDS)
            except Exception:
                pass
        self._stop_if_cancelled()

    def _stop_if_cancelled(self) -> None:
        if self.cancelled.is_set():
            self.log("stopped", "" if self.last_progress is None else f"at progress={_shown(*self.last_progress)}")
            raise CallCancelled(f"{self.name} was cancelled")

    async def run(self, body: Callable[..., Any], *args, on_end: Optional[Callable[[], Any]] = None,
                  release: bool = False) -> Any:
        """``body(*args)`` on a daemon thread; the call is marked cancelled whenever this await ends early.

        ``on_end()`` runs on the event loop once the thread is done, which for a
        cancelled call may be after this await has ended. With ``release``, the
        thread then hands the memory the call freed back to the system (see
        ``release_memory``).
        """
        loop = self._loop = asyncio.get_running_loop()
        future = loop.create_future()

        def deliver(value, error):
            if not future.done():
                if error is not None:
                    future.set_exception(error)
                else:
                    future.set_result(value)

        def work():
            value = error = None
            try:
                value = body(*args)
            except BaseException as exc:  # delivered to the awaiting task, which reports it
                # The report needs the exception, not the frames' locals (the rows read so far, say).
                traceback.clear_frames(exc.__traceback__)
                error = reported(exc)
            try:
                loop.call_soon_threadsafe(deliver, value, error)
                if on_end is not None:
                    loop.call_soon_threadsafe(on_end)
            except RuntimeError:
                pass  # the event loop is closed: nobody waits for this call any more
            del value, error
            if release:
                release_memory()
            with _RUNNING_LOCK:
                _RUNNING.discard(thread)

        thread = threading.Thread(target=work, name=f"pelorin-mcp {self.name[:40]}", daemon=True)
        with _RUNNING_LOCK:
            _RUNNING.add(thread)
        thread.start()
        try:
            return await future
        finally:
            self.cancelled.set()

    def log(self, outcome: str, detail: str = "") -> None:
        """One line on stderr for the operator: tool, outcome, duration, rows or error class; never arguments."""
        seconds = time.monotonic() - self.started
        name = one_line_text(self.name, _LOG_NAME_CHARS)
        line = f"pelorin-data mcp: {name} {outcome} in {seconds:.3f}s"
        if detail:
            line += f" {detail}"
        try:
            print(line, file=sys.stderr, flush=True)
        except (OSError, ValueError):
            pass  # stderr closed: the log is for the operator, never a reason to fail a call


def reported(exc: BaseException) -> BaseException:
    """``exc`` as the agent is told of it: a throttled call in the command line's one line (vendor, tickers
    left unanswered, the wait to take: ``cli_text.throttled_text``), every other error as it was raised."""
    if not isinstance(exc, VendorThrottled):
        return exc
    from pelorin_data.cli_text import throttled_text

    worded = type(exc)(throttled_text(exc), exc.vendor, exc.causes, exc.retry_after)
    worded.__cause__ = exc
    return worded


def release_memory() -> None:
    """Free what a finished load left behind and return the allocator's free pages to the system.

    glibc's malloc keeps freed memory in its arenas (one per worker thread, and blocks
    below its mmap threshold, which grows after each large free), so a long-running
    server would stay at the size of its largest load; ``malloc_trim`` gives it back.
    Elsewhere (musl, macOS, Windows) there is no such call and this only collects.
    """
    gc.collect()
    trim = _malloc_trim()
    if trim is not None:
        trim(0)


@functools.cache
def _malloc_trim():
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (AttributeError, OSError, TypeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


def _shown(done: float, total: Optional[float]) -> str:
    return f"{done:g}/{'?' if total is None else f'{total:g}'}"


def end_process(code: int) -> int:
    """``code``, or the process ended with it at once when calls are still running (their client is gone)."""
    with _RUNNING_LOCK:
        running = any(t.is_alive() for t in _RUNNING)
    if not running:
        return code
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(code)
