"""The bounded thread pool every vendor call shares, and the checks of its settings.

A call's tasks (one ticker's fetch, one ticker's files) run on up to ``workers``
threads; the results come back in task order and the first failing task in that
order raises, as if they had run one after another.
"""

from __future__ import annotations

import queue
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor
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
        if run.stops[index].is_set():
            raise Stopped("the call stopped before this task started")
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
    futures: List[Future] = []
    lock = threading.Lock()
    failed: Optional[int] = None  # the first failing task in list order, as far as known
    left = len(tasks)
    all_ended = threading.Event()
    # With a progress callback this thread hears of each task as it ends; without one it sleeps until all
    # have: a wake per task would take the interpreter lock from the tasks each time.
    ended: Optional[queue.SimpleQueue] = queue.SimpleQueue() if progress is not None else None

    def on_end(future: Future, i: int) -> None:
        """Runs where the task ends (its thread, or this one for a cancel): a failure stops the tasks after it."""
        nonlocal failed, left
        first = False
        if not future.cancelled() and future.exception() is not None:
            with lock:
                first = failed is None or i < failed
                if first:
                    failed = i
        if first:
            for stop in run.stops[i + 1:]:
                stop.set()
            for later in futures[i + 1:]:
                later.cancel()
        if ended is not None:
            ended.put(i)
        with lock:
            left -= 1
            if not left:
                all_ended.set()

    try:
        for i, task in enumerate(tasks):
            if failed is not None:
                break
            futures.append(pool.submit(_as_task_of(run, i, task)))
            futures[-1].add_done_callback(lambda f, i=i: on_end(f, i))
        with lock:
            left -= len(tasks) - len(futures)  # never submitted: a task before them failed
            if not left:
                all_ended.set()
        if ended is None:
            all_ended.wait()
        else:
            beat = HEARTBEAT_SECONDS
            for _ in range(len(futures)):
                while True:
                    try:
                        i = ended.get(timeout=beat)
                        break
                    except queue.Empty:
                        if run.paused:  # the same numbers again: tasks wait out a limit, the caller may stop us
                            progress(done, total)
                future = futures[i]
                if failed is None and not future.cancelled() and future.exception() is None:
                    done += weights[i]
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
