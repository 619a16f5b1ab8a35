"""The bounded thread pool every vendor call shares, and the checks of its settings.

A call's tasks (one ticker's fetch, one ticker's files) run on up to ``workers``
threads; the results come back in task order and the first failing task in that
order raises, as if they had run one after another.
"""

from __future__ import annotations

import queue
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, List, Optional, Sequence

# While a task waits in pause(), the caller's progress is reported again this often (same numbers), so a
# caller that stops through its progress callback (a cancelled MCP call) is heard during a long wait.
HEARTBEAT_SECONDS = 0.5


class Stopped(Exception):
    """The call a task belongs to has stopped (its caller gave up, or an earlier task failed) while it waited."""


class _Run:
    """One run_tasks call as its tasks see it: a stop flag per task, and how many of them wait in pause()."""

    def __init__(self, count: int, heartbeat: Optional[Callable[[], object]] = None):
        self.stops: List[threading.Event] = [threading.Event() for _ in range(count)]
        self.heartbeat = heartbeat  # with one worker: pause() runs on the caller's thread and reports itself
        self.paused = 0
        self.lock = threading.Lock()


_task = threading.local()  # .run and .index of the task running on this thread, if any


def pause(seconds: float) -> None:
    """Wait ``seconds`` inside a task (e.g. for a vendor's request limit); raise Stopped when its call stops first.

    Outside a task this is ``time.sleep``. With one worker the caller's progress
    is reported again every HEARTBEAT_SECONDS of the wait, so an exception from
    it ends the wait too.
    """
    run: Optional[_Run] = getattr(_task, "run", None)
    if run is None:
        time.sleep(seconds)
        return
    stop = run.stops[_task.index]
    deadline = time.monotonic() + seconds
    with run.lock:
        run.paused += 1
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if stop.wait(min(left, HEARTBEAT_SECONDS) if run.heartbeat is not None else left):
                raise Stopped("the call stopped while this task waited")
            if run.heartbeat is not None:
                run.heartbeat()
    finally:
        with run.lock:
            run.paused -= 1


def _as_task_of(run: _Run, index: int, task: Callable[[], object]) -> Callable[[], object]:
    def call():
        outer = getattr(_task, "run", None), getattr(_task, "index", None)
        _task.run, _task.index = run, index
        try:
            return task()
        finally:
            _task.run, _task.index = outer

    return call


def check_workers(max_workers, default: int) -> int:
    """Threads for one call: ``default`` for None, else a positive int."""
    if max_workers is None:
        return default
    if type(max_workers) is not int:
        raise TypeError(f"max_workers must be None or a positive int, got {type(max_workers).__name__}")
    if max_workers < 1:
        raise ValueError(f"max_workers must be None or a positive int, got {max_workers}")
    return max_workers


def check_progress(progress, unit: str = "tickers") -> None:
    if progress is not None and not callable(progress):
        raise TypeError(
            f"progress must be None or a callable progress(done_{unit}, total_{unit}), got {type(progress).__name__}"
        )


def run_tasks(
    tasks: Sequence[Callable[[], object]],
    weights: Sequence[int],
    *,
    progress: Optional[Callable[[int, int], object]] = None,
    workers: int = 1,
    name: str = "pelorin",
) -> list:
    """Results of ``tasks`` in their order, computed on up to ``workers`` threads.

    ``progress(done, total)`` is called on this thread: once with 0 before any
    work, then after each task with the sum of the weights of the tasks done. When
    tasks fail, the error of the first failing task in list order is raised, as if
    they had run one after another; tasks after it are not started. An exception
    from ``progress`` stops the pool (tasks not started are dropped, those running
    end) and passes on. With one worker the tasks run in order on this thread.
    While a task waits in :func:`pause`, ``progress`` is called again with the
    same numbers every HEARTBEAT_SECONDS, and when the call stops (that
    exception, or an earlier task's failure for the tasks after it) the wait
    ends in :class:`Stopped`.
    """
    total = sum(weights)
    if progress is not None:
        progress(0, total)
    done = 0
    if workers <= 1 or len(tasks) <= 1:
        results = []
        run = _Run(len(tasks), None if progress is None else lambda: progress(done, total))
        for i, (task, weight) in enumerate(zip(tasks, weights)):
            results.append(_as_task_of(run, i, task)())
            done += weight
            if progress is not None:
                progress(done, total)
        return results
    run = _Run(len(tasks))
    pool = ThreadPoolExecutor(max_workers=min(workers, len(tasks)), thread_name_prefix=name)
    futures = []
    # Each future, once done or cancelled, puts itself here: one wake per task, where waiting on the set of
    # pending futures would visit all of them on every wake.
    ended: queue.SimpleQueue = queue.SimpleQueue()
    try:
        for i, task in enumerate(tasks):
            futures.append(pool.submit(_as_task_of(run, i, task)))
            futures[-1].add_done_callback(ended.put)
        position = {f: i for i, f in enumerate(futures)}
        failed = None
        left = len(futures)
        beat = HEARTBEAT_SECONDS if progress is not None else None
        while left:
            try:
                future = ended.get(timeout=beat)
            except queue.Empty:
                if run.paused:
                    progress(done, total)  # the same numbers again: tasks wait out a limit, the caller may stop us
                continue
            left -= 1
            i = position[future]
            if future.cancelled():
                continue
            if future.exception() is not None:
                if failed is None or i < failed:
                    failed = i
                    for stop in run.stops[i + 1:]:
                        stop.set()
                    for later in futures[i + 1:]:
                        later.cancel()
                continue
            if failed is None:
                done += weights[i]
                if progress is not None:
                    progress(done, total)
        if failed is not None:
            raise futures[failed].exception()
        return [f.result() for f in futures]
    finally:
        for future in futures:
            future.cancel()
        for stop in run.stops:
            stop.set()  # a task waiting in pause() ends now instead of sending its request late
        pool.shutdown(wait=True)
