"""The bounded thread pool every vendor call shares, and the checks of its settings.

A call's tasks (one ticker's fetch, one ticker's files) run on up to ``workers``
threads; the results come back in task order and the first failing task in that
order raises, as if they had run one after another.
"""

from __future__ import annotations

import queue
import threading
import time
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


_ALL_ENDED = None  # on a call's queue of ended tasks: the last one has ended, or a worker has died
_CLEAN = object()  # in _Workers.exits: the worker ran out of tasks


class _Workers:
    """What one call's worker threads share: the next task to start, each task's outcome, how each worker ended.

    A worker's failure outside its task (its own bookkeeping, say a MemoryError) is kept in ``exits`` and
    ends the call with that error; ``check`` also finds a worker that died before it could keep it, so the
    caller never waits without a bound.
    """

    def __init__(self, run: _Run, tasks: Sequence[Callable[[], object]], workers: int,
                 ended: Optional[queue.SimpleQueue]):
        self.run = run
        self.calls = [_as_task_of(run, i, task) for i, task in enumerate(tasks)]
        self.results: list = [None] * len(tasks)
        self.errors: List[Optional[BaseException]] = [None] * len(tasks)
        # Filled in before any worker starts, so that a worker records how it ended without allocating.
        self.exits: List[object] = [None] * workers  # None while it runs; then _CLEAN or the error that ended it
        self.next = 0
        self.failed: Optional[int] = None  # the first failing task in list order, as far as known
        self.stopped = False
        self.left = len(tasks)  # tasks neither ended nor dropped
        self.lock = threading.Lock()
        self.all_ended = threading.Event()
        # With a progress callback the caller hears of each task as it ends; without one it sleeps until all have.
        self.ended = ended

    def take(self) -> Optional[int]:
        """The next task to start, or None when none is left for this call."""
        with self.lock:
            i = self.next
            if self.stopped or i >= len(self.calls):
                return None
            self.next = i + 1
            return i

    def end(self, i: int, result: object, error: Optional[BaseException]) -> None:
        """Record task ``i``'s outcome; a failure drops the tasks after it not started and stops those waiting."""
        self.results[i] = result
        self.errors[i] = error
        first = False
        with self.lock:
            if error is not None and (self.failed is None or i < self.failed):
                first = True
                self.failed = i
                self.left -= len(self.calls) - self.next  # all after i, as tasks start in list order
                self.next = len(self.calls)
        if first:
            for stop in self.run.stops[i + 1:]:
                stop.set()
        if self.ended is not None:
            self.ended.put(i)
        with self.lock:
            self.left -= 1
            last = not self.left
        if last:
            self.wake()

    def wake(self) -> None:
        if self.ended is not None:
            self.ended.put(_ALL_ENDED)
        else:
            self.all_ended.set()

    def check(self, threads: Sequence[threading.Thread]) -> None:
        """Raise the error a worker died of outside its task, if one did."""
        for k, thread in enumerate(threads):
            ending = self.exits[k]
            if ending is None and not thread.is_alive():
                ending = self.exits[k]  # read again: the worker may have recorded it just before it ended
                if ending is None:
                    raise RuntimeError(f"pool worker {thread.name} died without telling why; the call has stopped")
            if ending is not None and ending is not _CLEAN:
                raise ending


def _work(pool: _Workers, k: int) -> None:
    """One worker thread: runs the call's next task until none is left."""
    try:
        while True:
            i = pool.take()
            if i is None:
                break
            try:
                result = pool.calls[i]()
            except BaseException as exc:
                pool.end(i, None, exc)
            else:
                pool.end(i, result, None)
        pool.exits[k] = _CLEAN
    except BaseException as exc:
        pool.exits[k] = exc
        pool.stopped = True
        try:
            pool.wake()
        except BaseException:
            pass  # the caller finds the error all the same, at its next look at the workers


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
    ends in :class:`Stopped`. A worker thread's failure outside its task (say
    a MemoryError in the pool's own bookkeeping) stops the pool the same way
    and ends the call with that error.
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
    pool = _Workers(run, tasks, min(workers, len(tasks)), queue.SimpleQueue() if progress is not None else None)
    threads = [
        threading.Thread(target=_work, args=(pool, k), name=f"{name}_{k}") for k in range(len(pool.exits))
    ]
    started = 0
    try:
        for thread in threads:
            thread.start()
            started += 1
        if pool.ended is None:
            # No wake per task (it would take the interpreter lock from the tasks each time), only one when all
            # have ended, and a look at the workers now and then in case one of them died where it cannot tell.
            while not pool.all_ended.wait(HEARTBEAT_SECONDS):
                pool.check(threads)
        else:
            while True:
                try:
                    i = pool.ended.get(timeout=HEARTBEAT_SECONDS)
                except queue.Empty:
                    pool.check(threads)
                    if run.paused:  # the same numbers again: tasks wait out a limit, the caller may stop us
                        progress(done, total)
                    continue
                pool.check(threads)
                if i is _ALL_ENDED:
                    break
                if pool.failed is None and pool.errors[i] is None:
                    done += weights[i]
                    progress(done, total)
        pool.check(threads)
        if pool.failed is not None:
            raise pool.errors[pool.failed]
        return pool.results
    finally:
        pool.stopped = True  # tasks not started are dropped
        for stop in run.stops:
            stop.set()  # a task waiting in pause() ends now instead of sending its request late
        for thread in threads[:started]:
            thread.join()
