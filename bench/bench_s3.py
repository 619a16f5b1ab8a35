"""Benchmark of the s3 channel: ``get_datasets`` against the loop a user writes, on one local S3 server.

A partition of ``--objects`` Parquet objects (default 200) holding ``--rows`` rows in all (default
10 million: ``--universe`` tickers with the same number of dated rows each, every object a sorted
run of tickers, row groups of ``ROW_GROUP_ROWS``) is written once into moto's S3 server, started
here as the channel's stand-in (``python -m pelorin_data.vendors.s3.standin``) on a loopback port.
Then, for ``--tickers`` tickers drawn from the universe (default 500), after checking that both give
the same rows:

- the user's loop: boto3 ``list_objects_v2`` + ``get_object`` per key, ``pd.read_parquet`` of each,
  one ``pd.concat``, then ``isin`` on the tickers (given the partition's folder: no as-of lookup);
- ours: ``get_datasets(tickers, ["economist_estimate"])``, which finds the partition itself, reads
  the objects on a bounded pool and selects the tickers in pyarrow before converting to pandas.

Peak memory is measured in a fresh interpreter per case (growth of the peak resident set over what
it held after its imports) and set against the size of the frame returned.

A second partition holds one large object of ``--unsorted-rows`` rows (default 10 million) whose
tickers are in no order, in pyarrow's default row groups: every row group may hold every ticker, so
statistics skip nothing. Three tickers are asked for; the peak memory of ``get_datasets`` is set
against pyarrow.dataset's filtered read of the same object (``--unsorted-rows 0`` leaves it out).

    python bench/bench_s3.py                                  # the full case (a few minutes)
    python bench/bench_s3.py --rows 20000 --objects 4 --universe 40 --tickers 8 --repeat 1   # small
    python bench/bench_s3.py --results bench/RESULTS.md       # also write the Markdown section

Needs the channel's extra and moto's server: ``pip install 'pelorin-data[s3]' 'moto[server]'``.
"""

from __future__ import annotations

import argparse
import gc
import io
import json
import os
import platform
import random
import resource
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd

from _sections import write_section  # bench/ is the script's folder, first on sys.path

DATASET = "economist_estimate"
UNSORTED_DATASET = "customer"
UNSORTED_TICKERS = ["T00007", "T00150", "T00299"]
AS_OF = "2024-06-28"
BUCKET = "pelorin-bench"
ROW_GROUP_ROWS = 10_000
READY = "Serving until interrupted"
SECTION_START = "<!-- s3 benchmark: begin -->"
SECTION_END = "<!-- s3 benchmark: end -->"
PLACEHOLDER_KEY = "testing"  # moto takes any key


# ---------------------------------------------------------------- the server and the partition


def start_server():
    """The stand-in on a free port, empty; returns (process, endpoint)."""
    proc = subprocess.Popen([sys.executable, "-m", "pelorin_data.vendors.s3.standin", "--port", "0", "--empty"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    endpoint = None
    for line in proc.stdout:
        if line.startswith("s3 stand-in serving at "):
            endpoint = line.split(" at ", 1)[1].split(";", 1)[0]
        if line.startswith(READY):
            break
    if endpoint is None:
        proc.kill()
        raise RuntimeError("the s3 stand-in did not start")
    threading.Thread(target=proc.stdout.read, daemon=True).start()  # keep the pipe drained
    return proc, endpoint


def point_at(endpoint):
    from pelorin_data.vendors import registry

    os.environ.update({
        "AWS_ENDPOINT_URL_S3": endpoint, "AWS_ACCESS_KEY_ID": PLACEHOLDER_KEY,
        "AWS_SECRET_ACCESS_KEY": PLACEHOLDER_KEY, "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_EC2_METADATA_DISABLED": "true", registry.setting("s3", "bucket").env: BUCKET,
    })
    os.environ.pop(registry.setting("s3", "prefix").env, None)


def universe(n):
    return [f"T{i:05d}" for i in range(n)]


def object_frame(tickers, per_ticker, seed):
    rng = np.random.default_rng(seed)
    n = len(tickers) * per_ticker
    days = pd.date_range("2000-01-03", periods=per_ticker, freq="D").date
    return pd.DataFrame({
        "ticker": np.repeat(tickers, per_ticker),
        "date": np.tile(days, len(tickers)),
        "metric": np.tile(np.array(["EPS", "REVENUE", "EBITDA", "DPS"], dtype=object), n // 4 + 1)[:n],
        "estimate": rng.normal(10.0, 3.0, n),
        "analysts": rng.integers(1, 40, n, dtype=np.int64),
    })


def write_partition(s3, n_rows, n_objects, n_universe):
    import pyarrow as pa
    import pyarrow.parquet as pq

    names = universe(n_universe)
    per_ticker = max(1, n_rows // n_universe)
    per_object = max(1, n_universe // n_objects)
    s3.create_bucket(Bucket=BUCKET)
    folder = f"{DATASET}/as_of={AS_OF}/"
    total = 0
    for number in range(n_objects):
        chunk = names[number * per_object:(number + 1) * per_object] if number < n_objects - 1 else \
            names[number * per_object:]
        frame = object_frame(chunk, per_ticker, number)
        sink = io.BytesIO()
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), sink, row_group_size=ROW_GROUP_ROWS)
        s3.put_object(Bucket=BUCKET, Key=f"{folder}part-{number:05d}.parquet", Body=sink.getvalue())
        total += len(frame)
    return folder, total


def write_unsorted(s3, n_rows, n_universe):
    """One object of ``n_rows`` rows, tickers drawn at random, in pyarrow's default row groups."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    names = np.array(universe(max(n_universe, 300)))
    rng = np.random.default_rng(11)
    per_ticker = 1_000
    frame = object_frame(["x"] * (n_rows // per_ticker + 1), per_ticker, 0).iloc[:n_rows]
    frame["ticker"] = names[rng.integers(0, len(names), len(frame))]
    table = pa.Table.from_pandas(frame, preserve_index=False)
    del frame
    sink = io.BytesIO()
    pq.write_table(table, sink)
    del table
    folder = f"{UNSORTED_DATASET}/as_of={AS_OF}/"
    size = sink.getbuffer().nbytes
    s3.put_object(Bucket=BUCKET, Key=f"{folder}part-00000.parquet", Body=sink.getvalue())
    return folder, size


# ---------------------------------------------------------------- the two readers


def plain_loop(folder, tickers):
    """What a user writes: every object of the partition into pandas, joined, then filtered."""
    import boto3

    s3 = boto3.client("s3")
    keys = [o["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=folder)
            for o in page.get("Contents", ()) if o["Key"].endswith(".parquet")]
    frames = [pd.read_parquet(io.BytesIO(s3.get_object(Bucket=BUCKET, Key=k)["Body"].read())) for k in keys]
    frame = pd.concat(frames, ignore_index=True)
    del frames
    return frame[frame["ticker"].isin(tickers)].reset_index(drop=True)


def load_unsorted():
    from pelorin_data.api import load_api

    return load_api("s3").get_datasets(UNSORTED_TICKERS, [UNSORTED_DATASET])


def ours(tickers, workers):
    from pelorin_data.api import load_api

    return load_api("s3").get_datasets(tickers, [DATASET], max_workers=workers)


def arrow_dataset(folder, tickers):
    """pyarrow.dataset over S3 with the tickers as a filter, then to pandas."""
    from urllib.parse import urlsplit

    import pyarrow.dataset as ds
    import pyarrow.fs as pafs

    endpoint = urlsplit(os.environ["AWS_ENDPOINT_URL_S3"])
    fs = pafs.S3FileSystem(endpoint_override=endpoint.netloc, scheme=endpoint.scheme, region="us-east-1")
    dataset = ds.dataset(f"{BUCKET}/{folder}", filesystem=fs, format="parquet")
    return dataset.to_table(filter=ds.field("ticker").isin(tickers)).to_pandas()


def same_rows(frame, plain):
    cols = ["ticker", "date", "metric", "estimate", "analysts"]
    a = frame[cols].assign(date=pd.to_datetime(frame["date"])).sort_values(["ticker", "date"], kind="stable")
    b = plain[cols].assign(date=pd.to_datetime(plain["date"])).sort_values(["ticker", "date"], kind="stable")
    pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True), check_dtype=False)
    assert set(frame["as_of"]) == {pd.Timestamp(AS_OF)} and set(frame["dataset"]) == {DATASET}


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ---------------------------------------------------------------- memory in a fresh interpreter


def high_water():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def frame_bytes(frame):
    return int(frame.memory_usage(index=True, deep=True).sum())


def child(job):
    import boto3  # noqa: F401  (imports are not part of the read)
    import pyarrow.parquet  # noqa: F401

    import pelorin_data.vendors.s3.read  # noqa: F401

    gc.collect()
    before = high_water()
    if job["kind"] == "plain":
        frame = plain_loop(job["folder"], job["tickers"])
    elif job["kind"] == "dataset":
        frame = arrow_dataset(job["folder"], job["tickers"])
    elif job["kind"] == "ours unsorted":
        from pelorin_data.api import load_api

        frame = load_api("s3").get_datasets(job["tickers"], [UNSORTED_DATASET], max_workers=job["workers"])
    else:
        frame = ours(job["tickers"], job["workers"])
    peak = high_water()
    print(json.dumps({"peak_growth": peak - before, "frame_bytes": frame_bytes(frame)}))


def peak_memory(job):
    done = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- the report


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def fmt_s(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def fmt_mb(n):
    return f"{n / 2**20:.0f} MB" if n >= 2**20 else f"{n / 1024:.0f} KB"


def markdown(rows, setup, argv, unsorted=None):
    import boto3
    import pyarrow

    lines = [
        SECTION_START,
        "## s3: get_datasets against the user's loop",
        "",
        f"- machine: {cores()} cores (nproc), CPython {platform.python_version()}, pandas {pd.__version__}, "
        f"numpy {np.__version__}, pyarrow {pyarrow.__version__}, boto3 {boto3.__version__}",
        f"- command: `python bench/bench_s3.py {' '.join(argv)}`".rstrip() + "",
        f"- partition: {setup['objects']} objects, {setup['rows']:,} rows of {setup['universe']:,} tickers "
        f"({fmt_mb(setup['bytes'])} of Parquet, row groups of {ROW_GROUP_ROWS:,} rows), in moto's S3 server "
        "(the channel's stand-in) on a loopback port; "
        f"{setup['tickers']} tickers asked for, {setup['returned']:,} rows returned",
        "",
        "Both readers get the same rows (checked before timing). Time is the best of the repeats; speed-up is the "
        "user's loop's time over the case's. Peak is the growth of the peak resident set of a fresh interpreter "
        "doing that one read, against the size of the frame it returns.",
        "",
        "| case | time | speed-up | peak memory | frame | peak / frame |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    base = rows[0][1]
    for label, seconds, memory in rows:
        mem = ("", "", "") if memory is None else (
            fmt_mb(memory["peak_growth"]), fmt_mb(memory["frame_bytes"]),
            f"{memory['peak_growth'] / max(memory['frame_bytes'], 1):.2f}")
        lines.append(f"| {label} | {fmt_s(seconds)} | {base / seconds:.2f}x | {mem[0]} | {mem[1]} | {mem[2]} |")
    lines += [
        "",
        "Targets: at least 3x the loop's speed on 4 or more cores, peak memory at most 2x the returned frame. "
        "The loop converts every row of every object to pandas before it filters; ours skips row groups whose "
        "statistics exclude the tickers, selects in Arrow, and converts only the rows kept.",
    ]
    if unsorted:
        lines += [
            "",
            f"A large object not sorted by ticker: one object of {unsorted['rows']:,} rows "
            f"({fmt_mb(unsorted['bytes'])} of Parquet, pyarrow's default row groups), tickers in no order, "
            f"{len(UNSORTED_TICKERS)} tickers asked for, {unsorted['returned']:,} rows returned. Peak as above.",
            "",
            "| case | peak memory | frame | peak / object |",
            "|---|---:|---:|---:|",
        ]
        for label, memory in unsorted["cases"]:
            lines.append(f"| {label} | {fmt_mb(memory['peak_growth'])} | {fmt_mb(memory['frame_bytes'])} | "
                         f"{memory['peak_growth'] / max(unsorted['bytes'], 1):.2f} |")
        lines += [
            "",
            "Target: at most pyarrow.dataset's peak, and not growing with the object: ours reads and filters the "
            "row groups one by one, fetched in spans of up to 8 MB that it lets go of before the next, so a worker "
            "holds one span and one decoded row group besides the rows kept.",
        ]
    lines.append(SECTION_END)
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows in the partition")
    parser.add_argument("--objects", type=int, default=200, help="objects in the partition")
    parser.add_argument("--universe", type=int, default=5_000, help="tickers in the partition")
    parser.add_argument("--tickers", type=int, default=500, help="tickers asked for")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--unsorted-rows", type=int, default=10_000_000,
                        help="rows of the large object not sorted by ticker (0: leave that case out)")
    parser.add_argument("--workers", default="4,16", help="pool sizes of ours, comma-separated")
    parser.add_argument("--no-memory", action="store_true", help="leave out the fresh-interpreter memory runs")
    parser.add_argument("--results", metavar="PATH", help="also write the Markdown section into PATH")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(json.loads(args.child))
        return 0
    if args.tickers > args.universe:
        parser.error("--tickers must not exceed --universe")
    proc, endpoint = start_server()
    try:
        point_at(endpoint)
        import boto3

        s3 = boto3.client("s3")
        print(f"cores: {cores()}; writing {args.objects} objects, {args.rows:,} rows to {endpoint} ...", flush=True)
        folder, total = write_partition(s3, args.rows, args.objects, args.universe)
        size = sum(o["Size"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=folder)
                   for o in page.get("Contents", ()))
        tickers = sorted(random.Random(7).sample(universe(args.universe), args.tickers))
        workers = [int(w) for w in args.workers.split(",")]
        plain = plain_loop(folder, tickers)
        for w in workers:
            same_rows(ours(tickers, w), plain)
        returned = len(plain)
        del plain
        print(f"values equal ({returned:,} rows); timing ...", flush=True)
        cases = [("user's loop: get_object + read_parquet + concat + filter", "plain", 1)]
        cases += [(f"ours: get_datasets, {w} workers", "ours", w) for w in workers]
        rows = []
        for label, kind, w in cases:
            fn = (lambda: plain_loop(folder, tickers)) if kind == "plain" else (lambda w=w: ours(tickers, w))
            seconds = best_of(fn, args.repeat)
            memory = None if args.no_memory else peak_memory(
                {"kind": kind, "folder": folder, "tickers": tickers, "workers": w})
            print(f"  {label}: {fmt_s(seconds)}", flush=True)
            rows.append((label, seconds, memory))
        setup = {"objects": args.objects, "rows": total, "universe": args.universe, "bytes": size,
                 "tickers": args.tickers, "returned": returned}
        unsorted = None
        if args.unsorted_rows > 0 and not args.no_memory:
            print(f"writing one unsorted object of {args.unsorted_rows:,} rows ...", flush=True)
            loose, loose_bytes = write_unsorted(s3, args.unsorted_rows, args.universe)
            cases = [("pyarrow.dataset, filter on ticker", {"kind": "dataset", "folder": loose})]
            cases += [(f"ours: get_datasets, {w} workers", {"kind": "ours unsorted", "workers": w})
                      for w in workers[:1]]
            measured = []
            for label, job in cases:
                memory = peak_memory({**job, "tickers": UNSORTED_TICKERS})
                print(f"  {label}: peak {fmt_mb(memory['peak_growth'])}", flush=True)
                measured.append((label, memory))
            returned_rows = len(load_unsorted())
            unsorted = {"rows": args.unsorted_rows, "bytes": loose_bytes, "returned": returned_rows,
                        "cases": measured}
        text = markdown(rows, setup, argv if argv is not None else sys.argv[1:], unsorted)
        print("\n" + text)
        if args.results:
            write_section(args.results, text, SECTION_START, SECTION_END)
            print(f"\nwritten: {args.results}")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
