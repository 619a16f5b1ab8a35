"""The benchmark runner works end to end on the installed package. Only that it runs is checked:
timings belong to bench/run.py and are never asserted here."""

import os
import subprocess
import sys
from pathlib import Path

RUNNER = Path(__file__).resolve().parent.parent / "bench" / "run.py"


def run_bench(tmp_path, script, *args, home=False):
    """The text a benchmark script writes into a RESULTS.md that holds an earlier section, checked kept."""
    results = tmp_path / "RESULTS.md"
    results.write_text("# Benchmark results\n\nearlier sections stay\n")
    done = subprocess.run(
        [sys.executable, str(RUNNER.parent / script), *args, "--results", str(results)],
        cwd=tmp_path,
        env={**os.environ, "HOME": str(tmp_path)} if home else None,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    text = results.read_text()
    assert "earlier sections stay" in text
    return text, done.stdout


def test_bench_quick_run_completes(tmp_path):
    results = tmp_path / "RESULTS.md"
    done = subprocess.run(
        [sys.executable, str(RUNNER), "--quick", "--results", str(results)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    for heading in ("Pure logic and frames", "Bridge: call('ping') round trips", "Import of the seven modules"):
        assert heading in done.stdout
    text = results.read_text()
    assert "## Pure logic" in text and "## Bridge" in text and "redis-server" in text


def test_localcsv_bench_small_run_completes(tmp_path):
    text, _ = run_bench(tmp_path, "bench_localcsv.py", "--sizes", "1x1,2x3", "--no-daily", "--repeat", "1",
                        "--trees", str(tmp_path / "trees"))
    assert "## localcsv: reading K-line folders" in text
    assert "| 2x3 | ours, compiled reader, 1 worker |" in text and "| 2x3 | ours, joined parse by pandas, 1 worker |" in text
    assert "Targets on the 2x3 tree" in text


def test_remote_bench_small_run_completes(tmp_path):
    text, _ = run_bench(tmp_path, "bench_remote.py", "--tickers", "3", "--latencies", "0", "--repeat", "1", home=True)
    assert "## Remote channels: many tickers at once (yahoo)" in text


def test_s3_bench_small_run_completes(tmp_path):
    text, stdout = run_bench(tmp_path, "bench_s3.py", "--rows", "4000", "--objects", "3", "--universe", "12",
                             "--tickers", "4", "--repeat", "1", "--workers", "2", "--no-memory")
    assert "## s3: get_datasets against the user's loop" in text
    assert "| ours: get_datasets, 2 workers |" in text and "values equal (1,332 rows)" in stdout


def test_store_bench_small_run_completes(tmp_path):
    text, _ = run_bench(tmp_path, "bench_store.py", "--tickers", "3", "--latency", "0", "--repeat", "1",
                        "--fill-tickers", "4", "--fill-years", "1", "--group-size", "2", "--workers", "2",
                        "--trees", str(tmp_path / "trees"), home=True)
    assert "## The bar store: served again, and filled on a cluster" in text
    assert "| ours, second run in a new process, warm store: the call |" in text
    assert "0 chart requests (0 requests of any kind)" in text and "| LocalCluster, 2 workers x 1 thread |" in text
