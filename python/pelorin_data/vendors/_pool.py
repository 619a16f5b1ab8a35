"""The bounded thread pool every vendor call shares, and the checks of its settings.

A call's tasks (one ticker's fetch, one group of files) run on up to ``workers``
threads; the results come back in task order and the first failing task in that
order raises, as if they had run one after another.
"""

from __future__ import annotations

from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from typing import Callable, Optional, Sequence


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
    """
    total = sum(weights)
    if progress is not None:
        progress(0, total)
    done = 0
    if workers <= 1 or len(tasks) <= 1:
        results = []
        for task, weight in zip(tasks, weights):
            results.append(task())
            done += weight
            if progress is not None:
                progress(done, total)
        return results
    pool = ThreadPoolExecutor(max_workers=min(workers, len(tasks)), thread_name_prefix=name)
    futures = []
    try:
        futures = [pool.submit(task) for task in tasks]
        position = {f: i for i, f in enumerate(futures)}
        failed = None
        pending = set(futures)
        while pending:
            finished, pending = wait(pending, return_when=FIRST_COMPLETED)
            for future in sorted(finished, key=position.get):
                i = position[future]
                if future.cancelled():
                    continue
                if future.exception() is not None:
                    if failed is None or i < failed:
                        failed = i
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
        pool.shutdown(wait=True)
