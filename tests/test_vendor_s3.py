"""The s3 channel against moto's S3 server on 127.0.0.1 (its stand-in, run as a subprocess), through real boto3."""

import io
import json
import os
import subprocess
import sys
import threading
import time
import traceback
import uuid

import boto3
import pandas as pd
import processes
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.fs as pafs
import pyarrow.parquet as pq
import pytest

from pelorin_data import api
from pelorin_data.vendors import registry
from pelorin_data.vendors._loopback import LoopbackServer
from pelorin_data.vendors.s3 import sample

SECRET = "pelorin-test-secret-Zq8x"  # moto takes any key; this one must never show in a message
KEY_ID = "PELORINTESTKEYID"
REGION = "us-east-1"
BUCKET_ENV = registry.setting("s3", "bucket").env
PREFIX_ENV = registry.setting("s3", "prefix").env
START_TIMEOUT = 60
READY = "Serving until interrupted"


# -- the server and the environment ------------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def s3_endpoint(tmp_path_factory):
    """The stand-in (moto's server with the sample loaded) on a free loopback port, for the whole session."""
    log_path = tmp_path_factory.mktemp("s3") / "standin.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            [sys.executable, "-m", "pelorin_data.vendors.s3.standin", "--port", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True,
        )
    lines = []
    found = threading.Event()

    def watch():
        for line in proc.stdout:
            lines.append(line)
            if line.startswith(READY):
                found.set()
        found.set()

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    found.wait(START_TIMEOUT)
    served = [ln for ln in lines if ln.startswith("s3 stand-in serving at ")]
    if not served:
        processes.stop(proc)
        watcher.join(10)
        proc.stdout.close()
        pytest.fail("the s3 stand-in did not start:\n" + "".join(lines) + log_path.read_text(errors="replace"))
    endpoint = served[0].split(" at ", 1)[1].split(";", 1)[0]
    try:
        yield {"endpoint": endpoint, "printed": "".join(lines)}
    finally:
        processes.stop(proc)
        watcher.join(10)  # the pipe ends with the process; its reader is done before the pipe is closed
        proc.stdout.close()


def _clean_aws(monkeypatch, tmp_path):
    for name in list(os.environ):
        if name.startswith("AWS_") or name in (BUCKET_ENV, PREFIX_ENV):
            monkeypatch.delenv(name)
    # No profile files and no instance metadata: the credential chain looks at the environment only.
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-aws-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-aws-credentials"))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_DEFAULT_REGION", REGION)


@pytest.fixture
def s3_env(s3_endpoint, monkeypatch, tmp_path):
    _clean_aws(monkeypatch, tmp_path)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEY_ID)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET)
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", s3_endpoint["endpoint"])
    return s3_endpoint["endpoint"]


@pytest.fixture
def client(s3_env):
    return boto3.session.Session().client("s3")


@pytest.fixture
def bucket(client, monkeypatch):
    """A new bucket of this test, set as the channel's bucket."""
    name = f"pelorin-t-{uuid.uuid4().hex[:16]}"
    client.create_bucket(Bucket=name)
    monkeypatch.setenv(BUCKET_ENV, name)
    return name


@pytest.fixture
def s3():
    return api.load_api("s3")


def parquet_bytes(frame):
    sink = io.BytesIO()
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), sink)
    return sink.getvalue()


def sample_frame(dataset, number=0):
    return [f for d, _, f in sample.sample_partitions() if d == dataset][number]


def expected_rows(frame, dataset, as_of, tickers):
    """What get_datasets should give for ``frame`` published as one partition: our own ordering rule, by hand."""
    rows = frame[frame["ticker"].isin(tickers)].copy()
    rows["__rank"] = rows["ticker"].map({t: i for i, t in enumerate(tickers)})
    keys = ["__rank"] + (["date"] if "date" in rows else [])
    rows = rows.sort_values(keys, kind="stable").drop(columns="__rank").reset_index(drop=True)
    if "date" in rows:
        rows["date"] = rows["date"].astype("datetime64[ns]")  # the frame's dates are naive nanosecond stamps
    rows.insert(0, "dataset", dataset)
    rows.insert(2, "as_of", pd.Timestamp(as_of).as_unit("ns"))
    rest = [c for c in rows.columns if c not in ("dataset", "ticker", "as_of", "date")]
    return rows[["dataset", "ticker", "as_of"] + (["date"] if "date" in rows else []) + rest]


def assert_one_clear_line(exc, *names):
    text = str(exc)
    assert "\n" not in text and text
    for name in names:
        assert name in text, (name, text)
    shown = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    assert SECRET not in shown and SECRET not in repr(exc)


# -- round trips and the sample ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("dataset", ["supplier", "customer", "competitor", "economist_estimate"])
def test_each_dataset_round_trips(s3, bucket, dataset):
    frame = sample_frame(dataset)
    where = s3.put_dataset(frame, dataset, "2024-04-30")
    assert where == f"s3://{bucket}/{dataset}/as_of=2024-04-30/part-00000.parquet"
    tickers = ["US.AAPL", "HK.00700", "600000.SH"]
    got = s3.get_datasets(tickers, [dataset])
    pd.testing.assert_frame_equal(got, expected_rows(frame, dataset, "2024-04-30", tickers))
    meta = got.attrs["pelorin_meta"]
    assert meta["frame_schema"] == "datasets" and meta["partitions"] == {dataset: "2024-04-30"}


def test_the_stand_in_serves_the_sample_and_says_how_to_reach_it(s3, s3_env, s3_endpoint, monkeypatch):
    printed = s3_endpoint["printed"]
    assert f"export AWS_ENDPOINT_URL_S3={s3_env}\n" in printed
    assert f"export {BUCKET_ENV}={sample.SAMPLE_BUCKET}\n" in printed
    monkeypatch.setenv(BUCKET_ENV, sample.SAMPLE_BUCKET)
    got = s3.get_datasets(list(sample.SAMPLE_TICKERS), ["supplier", "economist_estimate"], as_of_date="2024-02-29")
    assert got.attrs["pelorin_meta"]["partitions"] == {"supplier": "2024-02-29", "economist_estimate": "2024-02-29"}
    want = [expected_rows(sample_frame(d, 1), d, "2024-02-29", list(sample.SAMPLE_TICKERS))
            for d in ("supplier", "economist_estimate")]
    pd.testing.assert_frame_equal(got, pd.concat(want, ignore_index=True)[list(got.columns)])
    assert list(got.columns[:4]) == ["dataset", "ticker", "as_of", "supplier_ticker"]


def test_rows_follow_the_requested_datasets_then_tickers(s3, bucket):
    for dataset in ("supplier", "customer"):
        s3.put_dataset(sample_frame(dataset), dataset, "2024-01-31")
    got = s3.get_datasets(["US.AAPL", "HK.00700"], ["customer", "supplier"])
    pairs = list(dict.fromkeys(zip(got["dataset"], got["ticker"])))
    assert pairs == [("customer", "US.AAPL"), ("customer", "HK.00700"), ("supplier", "US.AAPL"),
                     ("supplier", "HK.00700")]


# -- point in time -----------------------------------------------------------------------------------------------------


@pytest.fixture
def three_partitions(s3, bucket, client):
    """economist_estimate at 2024-01-31, 2024-02-29 and 2024-03-29, each row telling its partition; a fourth,
    later partition is a corrupt object, so reading it would fail the call."""
    for day in ("2024-01-31", "2024-02-29", "2024-03-29"):
        frame = pd.DataFrame({"ticker": ["A", "B"], "date": pd.to_datetime([day, day]), "written": [day, day]})
        s3.put_dataset(frame, "economist_estimate", day)
    client.put_object(Bucket=bucket, Key="economist_estimate/as_of=2024-06-28/part-00000.parquet", Body=b"future")
    return bucket


@pytest.mark.parametrize(
    "as_of_date, partition",
    [("2024-02-15", "2024-01-31"), ("2024-02-29", "2024-02-29"), ("2024-03-28", "2024-02-29"),
     ("2024-05-01", "2024-03-29")],
)
def test_as_of_reads_the_latest_partition_on_or_before_it(s3, three_partitions, as_of_date, partition):
    got = s3.get_datasets(["A", "B"], "economist_estimate", as_of_date=as_of_date)
    assert got["written"].tolist() == [partition, partition]
    assert got["as_of"].tolist() == [pd.Timestamp(partition)] * 2
    assert got.attrs["pelorin_meta"]["partitions"] == {"economist_estimate": partition}


def test_without_as_of_the_latest_partition_is_read(s3, three_partitions):
    with pytest.raises(RuntimeError) as e:
        s3.get_datasets(["A"], "economist_estimate")
    assert_one_clear_line(e.value, "economist_estimate/as_of=2024-06-28/part-00000.parquet", "Parquet")


def test_as_of_before_every_partition_names_the_dataset_and_the_earliest(s3, three_partitions):
    with pytest.raises(ValueError) as e:
        s3.get_datasets(["A"], "economist_estimate", as_of_date="2024-01-30")
    assert_one_clear_line(e.value, "'economist_estimate'", "2024-01-30", "earliest is 2024-01-31")


# -- dates and tickers -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, days",
    [
        ("2024-03-08", "2024-03-22", ["2024-03-08", "2024-03-15", "2024-03-22"]),
        ("2024-03-09", None, ["2024-03-15", "2024-03-22", "2024-03-29"]),
        (None, "2024-03-15", ["2024-03-08", "2024-03-15"]),
        ("2024-03-29", "2024-03-29", ["2024-03-29"]),
    ],
)
def test_start_and_end_filter_the_date_column_inclusively(s3, bucket, start, end, days):
    frame = sample_frame("economist_estimate", 2)
    s3.put_dataset(frame, "economist_estimate", "2024-03-29")
    got = s3.get_datasets(["US.AAPL"], ["economist_estimate"], start=start, end=end)
    assert sorted(set(got["date"].dt.strftime("%Y-%m-%d"))) == days
    assert len(got) == 2 * len(days)  # two metrics per estimate date


def test_timestamp_dates_are_inside_their_end_day(s3, bucket, client):
    stamps = pd.to_datetime(["2024-03-01 00:00", "2024-03-01 23:59", "2024-03-02 00:00"])
    frame = pd.DataFrame({"ticker": ["A"] * 3, "date": stamps, "v": [1, 2, 3]})
    client.put_object(Bucket=bucket, Key="economist_estimate/as_of=2024-03-02/x.parquet", Body=parquet_bytes(frame))
    got = s3.get_datasets(["A"], ["economist_estimate"], start="2024-03-01", end="2024-03-01")
    assert got["v"].tolist() == [1, 2]


def test_dates_on_a_dataset_without_them_are_refused(s3, bucket):
    s3.put_dataset(sample_frame("supplier"), "supplier", "2024-01-31")
    with pytest.raises(ValueError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"], start="2024-01-01")
    assert_one_clear_line(e.value, "'supplier'", "'date'")


def test_tickers_found_in_none_of_the_datasets_are_all_named(s3, bucket):
    s3.put_dataset(sample_frame("supplier"), "supplier", "2024-01-31")
    s3.put_dataset(pd.DataFrame({"ticker": ["ONLY.CUSTOMER"], "customer_ticker": ["X"]}), "customer", "2024-01-31")
    got = s3.get_datasets(["US.AAPL", "ONLY.CUSTOMER"], ["supplier", "customer"])
    assert set(got["ticker"]) == {"US.AAPL", "ONLY.CUSTOMER"}
    with pytest.raises(ValueError) as e:
        s3.get_datasets(["US.AAPL", "NO.ONE", "NOR.THIS"], ["supplier", "customer"])
    assert_one_clear_line(e.value, "'NO.ONE'", "'NOR.THIS'", "supplier as_of=2024-01-31")
    assert "'US.AAPL'" not in str(e.value)


# -- many objects, other writers, corrupt objects ----------------------------------------------------------------------


def test_a_partition_of_more_than_a_thousand_objects_is_read_whole(s3, bucket, client):
    from concurrent.futures import ThreadPoolExecutor

    count = 1_003
    folder = "competitor/as_of=2024-01-31/"

    def put(i):
        frame = pd.DataFrame({"ticker": [f"T{i % 4}"], "competitor_ticker": [f"C{i}"], "n": [i]})
        client.put_object(Bucket=bucket, Key=f"{folder}part-{i:05d}.parquet", Body=parquet_bytes(frame))

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(put, range(count)))
    # Not data: markers and side files of other writers.
    client.put_object(Bucket=bucket, Key=folder + "_SUCCESS", Body=b"")
    client.put_object(Bucket=bucket, Key=folder + ".part-00000.parquet.crc", Body=b"crc")
    client.put_object(Bucket=bucket, Key=folder + "_temporary.parquet", Body=b"partial")
    # A writer's leftovers in folders of their own: real Parquet, but not the partition's data.
    leftover = parquet_bytes(pd.DataFrame({"ticker": ["T0"], "competitor_ticker": ["LEFT"], "n": [-1]}))
    for side in ("_temporary/0/task_1/part-00000.parquet", ".staging/part-00000.parquet"):
        client.put_object(Bucket=bucket, Key=folder + side, Body=leftover)
    got = s3.get_datasets(["T0", "T1", "T2", "T3"], ["competitor"], max_workers=8)
    assert len(got) == count
    assert sorted(got["n"]) == list(range(count))
    assert got["ticker"].tolist() == sorted(got["ticker"])  # requested order: T0 first


@pytest.fixture
def by_ranges(monkeypatch):
    """Objects above 64 KB are read by ranges (footer, then row groups), not in one GET."""
    from pelorin_data.vendors.s3 import read

    monkeypatch.setattr(read, "WHOLE_OBJECT_BYTES", 64 << 10)


@pytest.fixture
def large_object(bucket, client, by_ranges):
    """One object of several MB in row groups of 5,000 rows, sorted by ticker, as another writer made it."""
    import numpy as np

    rng = np.random.default_rng(5)
    tickers = [f"K{i:03d}" for i in range(300)]
    frame = pd.DataFrame({"ticker": np.repeat(tickers, 1_000),
                          "date": np.tile(pd.date_range("2020-01-01", periods=1_000).to_numpy(), 300),
                          "value": rng.normal(size=300_000)})
    sink = io.BytesIO()
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), sink, row_group_size=5_000)
    assert sink.getbuffer().nbytes > 2 << 20
    client.put_object(Bucket=bucket, Key="economist_estimate/as_of=2024-01-31/big.parquet", Body=sink.getvalue())
    return frame


@pytest.mark.parametrize("tickers", [["K150"], ["K299", "K000", "K151"], [f"K{i:03d}" for i in range(0, 300, 2)]])
def test_a_large_object_read_by_ranges_gives_every_requested_row(s3, large_object, tickers):
    got = s3.get_datasets(tickers, ["economist_estimate"], start="2020-01-10", end="2022-06-30")
    want = large_object[large_object["ticker"].isin(tickers) & large_object["date"].between("2020-01-10",
                                                                                              "2022-06-30")]
    pd.testing.assert_frame_equal(got, expected_rows(want, "economist_estimate", "2024-01-31", tickers))


def test_a_large_corrupt_object_is_named_by_its_key(s3, bucket, client, by_ranges):
    client.put_object(Bucket=bucket, Key="supplier/as_of=2024-01-31/huge.parquet", Body=b"x" * (1 << 20))
    with pytest.raises(RuntimeError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"])
    assert_one_clear_line(e.value, f"s3://{bucket}/supplier/as_of=2024-01-31/huge.parquet", "Parquet")


# The child reads the large object once (imports, the client, pyarrow's and the allocator's first growth), then
# reports how far its resident set rises above where it stands when it reads three other tickers of it.
_PEAK_OF_A_READ = """
import json
from pelorin_data import api

def high_water():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

s3 = api.load_api("s3")
s3.get_datasets(["T001"], ["economist_estimate"])
try:
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")  # the high-water mark starts again from the resident set now
except OSError:
    pass
before = high_water()
got = s3.get_datasets(["T007", "T150", "T299"], ["economist_estimate"])
print(json.dumps({"rows": len(got), "growth_kib": high_water() - before}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="measures Linux's resident high-water mark")
def test_a_large_unsorted_object_is_read_in_little_more_memory_than_the_rows_kept(s3, bucket, client):
    import numpy as np
    import pyarrow.compute as pc

    rng = np.random.default_rng(7)
    rows = 2_000_000
    tickers = np.array([f"T{i:03d}" for i in range(300)])[rng.integers(0, 300, rows)]  # every row group has all
    table = pa.table({"ticker": tickers, "a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    del tickers
    sink = io.BytesIO()
    pq.write_table(table, sink, row_group_size=100_000)
    size = sink.getbuffer().nbytes
    kept = int(pc.sum(pc.is_in(table["ticker"], pa.array(["T007", "T150", "T299"]))).as_py())
    del table
    client.put_object(Bucket=bucket, Key="economist_estimate/as_of=2024-01-31/big.parquet", Body=sink.getvalue())
    del sink
    done = subprocess.run([sys.executable, "-c", _PEAK_OF_A_READ], capture_output=True, text=True,
                          env=dict(os.environ), timeout=180)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["rows"] == kept
    # Read whole and then filtered, the object took more than its size again; row group by row group, a read
    # holds a few row groups' bytes (8 MB at most) and the group it decodes.
    assert report["growth_kib"] << 10 < size // 2, (report, size)


@pytest.mark.parametrize("name, shown", [("broken.parquet", "broken.parquet"),
                                         ("bro\x1bken.parquet", "bro\\x1bken.parquet")])
def test_a_corrupt_object_is_named_by_its_key(s3, bucket, client, name, shown):
    s3.put_dataset(sample_frame("supplier"), "supplier", "2024-01-31")
    client.put_object(Bucket=bucket, Key=f"supplier/as_of=2024-01-31/{name}", Body=b"PAR1 not really")
    with pytest.raises(RuntimeError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"])
    assert_one_clear_line(e.value, f"s3://{bucket}/supplier/as_of=2024-01-31/{shown}")


def test_an_object_without_a_ticker_column_is_named(s3, bucket, client):
    client.put_object(Bucket=bucket, Key="supplier/as_of=2024-01-31/a.parquet",
                      Body=parquet_bytes(pd.DataFrame({"name": ["x"]})))
    with pytest.raises(RuntimeError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"])
    assert_one_clear_line(e.value, "supplier/as_of=2024-01-31/a.parquet", "'ticker'")


def test_row_groups_are_chosen_by_the_ticker_column_behind_a_nested_one(s3, bucket, client):
    # A struct before `ticker` holds two Parquet columns: the ticker's statistics are the third column's.
    table = pa.table({"info": pa.array([{"src": "x", "note": note} for note in ["A"] * 5 + ["zzz"] * 5]),
                      "ticker": ["A"] * 10, "n": list(range(10))})
    sink = io.BytesIO()
    pq.write_table(table, sink, row_group_size=5)
    client.put_object(Bucket=bucket, Key="supplier/as_of=2024-01-31/nested.parquet", Body=sink.getvalue())
    got = s3.get_datasets(["A"], ["supplier"])
    assert got["n"].tolist() == list(range(10))


@pytest.mark.parametrize("dates", [pa.array(["2024-01-03", "2024-01-01", "2024-01-02"]),
                                   pa.array([20240103, 20240101, 20240102], type=pa.int32())])
def test_a_date_column_of_text_or_numbers_orders_the_rows(s3, bucket, client, dates):
    sink = io.BytesIO()
    pq.write_table(pa.table({"ticker": ["A"] * 3, "date": dates, "n": [3, 1, 2]}), sink)
    client.put_object(Bucket=bucket, Key="customer/as_of=2024-01-31/dated.parquet", Body=sink.getvalue())
    got = s3.get_datasets(["A"], ["customer"])
    assert got["n"].tolist() == [1, 2, 3]
    assert got["date"].tolist() == sorted(dates.to_pylist())


def put_table(client, bucket, key, table, **options):
    sink = io.BytesIO()
    pq.write_table(table, sink, **options)
    client.put_object(Bucket=bucket, Key=key, Body=sink.getvalue())


_DAY = pd.Timestamp("2024-01-02").date()
_NO_VIEW = pytest.mark.skipif(not hasattr(pa, "string_view"), reason="string views came with pyarrow 16")
_PLAIN = {"ticker": pa.array(["A", "B"]), "date": pa.array([_DAY, _DAY], pa.date32()), "note": pa.array(["x", "y"])}


@pytest.mark.parametrize("column, stored, alone", [
    ("note", pa.array(["x", "y"]).dictionary_encode(), False),  # a pandas Categorical as pyarrow writes it
    ("ticker", pa.array(["A", "B"]).dictionary_encode(), False),
    ("date", pa.array([pd.Timestamp("2024-01-02")] * 2, pa.timestamp("ns")), False),
    pytest.param("ticker", "string_view", False, marks=_NO_VIEW),
    pytest.param("ticker", "string_view", True, marks=_NO_VIEW),
], ids=["categorical", "dictionary ticker", "date as timestamp", "ticker as string view",
        "ticker as string view alone"])
def test_objects_that_differ_by_encoding_or_unit_are_read_as_one(s3, bucket, client, column, stored, alone):
    if stored == "string_view":
        stored = pa.array(["A", "B"], pa.string_view())
    folder = "customer/as_of=2024-01-31/"
    if not alone:
        put_table(client, bucket, folder + "a.parquet", pa.table(_PLAIN))
    put_table(client, bucket, folder + "b.parquet", pa.table({**_PLAIN, column: stored}))
    got = s3.get_datasets(["B", "A"], ["customer"], start="2024-01-01")
    rows = 1 if alone else 2
    assert got["ticker"].tolist() == ["B"] * rows + ["A"] * rows
    assert got["note"].astype(str).tolist() == ["y"] * rows + ["x"] * rows
    assert got["date"].tolist() == [pd.Timestamp("2024-01-02")] * (2 * rows)
    assert str(got["date"].dtype) == "datetime64[ns]"


def test_objects_of_conflicting_column_types_are_named_with_their_partition(s3, bucket, client):
    folder = "customer/as_of=2024-01-31/"
    put_table(client, bucket, folder + "a.parquet", pa.table({"ticker": ["A"], "n": pa.array([1])}))
    put_table(client, bucket, folder + "b.parquet", pa.table({"ticker": ["A"], "n": pa.array(["one"])}))
    with pytest.raises(RuntimeError) as e:
        s3.get_datasets(["A"], ["customer"])
    assert_one_clear_line(e.value, f"s3://{bucket}/{folder} ", "'n'", f"s3://{bucket}/{folder}a.parquet",
                          f"s3://{bucket}/{folder}b.parquet", "int64", "string")


@pytest.mark.parametrize("stored", [
    pa.array([_DAY.replace(day=31)] * 2, pa.date32()),  # polars and DuckDB keep the partition's type
    pa.array(["2024-01-31"] * 2),
    pa.array(["2024-01-31"] * 2).dictionary_encode(),
    pa.array([pd.Timestamp("2024-01-31")] * 2, pa.timestamp("us")),
], ids=["date", "text", "dictionary", "timestamp"])
def test_an_object_that_holds_its_partition_value_is_read(s3, bucket, client, stored):
    put_table(client, bucket, "customer/as_of=2024-01-31/a.parquet", pa.table({**_PLAIN, "as_of": stored}))
    got = s3.get_datasets(["A", "B"], ["customer"])
    assert list(got.columns) == ["dataset", "ticker", "as_of", "date", "note"]
    assert got["as_of"].tolist() == [pd.Timestamp("2024-01-31")] * 2


@pytest.mark.parametrize("stored, shown", [
    (pa.array([_DAY.replace(day=31), _DAY], pa.date32()), "as_of=2024-01-02"),
    (pa.array(["2024-01-31", "2024-1-31"]), "as_of=2024-1-31"),
    (pa.array([pd.Timestamp("2024-01-31 12:00")] * 2, pa.timestamp("ns")), "as_of=2024-01-31 12:00:00"),
    (pa.array([None, None], pa.date32()), "as_of=None"),
], ids=["another day", "other text", "a time of day", "null"])
def test_an_object_whose_partition_value_differs_from_its_folder_is_refused(s3, bucket, client, stored, shown):
    put_table(client, bucket, "customer/as_of=2024-01-31/a.parquet", pa.table({**_PLAIN, "as_of": stored}))
    with pytest.raises(RuntimeError) as e:
        s3.get_datasets(["A", "B"], ["customer"])
    assert_one_clear_line(e.value, "customer/as_of=2024-01-31/a.parquet", shown, "folder's as_of=2024-01-31")


# -- failures of the connection, the bucket and the credentials --------------------------------------------------------


def _denying_server():
    body = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code>'
            b"<Message>Access Denied</Message><RequestId>1</RequestId></Error>")
    return LoopbackServer(lambda method, target, headers, payload: (403, "application/xml", body))


def test_a_missing_bucket_is_named_with_the_endpoint(s3, s3_env):
    with pytest.raises(FileNotFoundError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"], bucket="pelorin-no-such-bucket")
    assert_one_clear_line(e.value, "'pelorin-no-such-bucket'", s3_env)


def test_missing_credentials_are_one_line(s3, s3_env, monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID")
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    with pytest.raises(PermissionError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"], bucket=sample.SAMPLE_BUCKET)
    assert_one_clear_line(e.value, f"s3://{sample.SAMPLE_BUCKET}/", "No AWS credentials")


def test_access_denied_is_one_line(s3, s3_env, monkeypatch):
    with _denying_server() as server:
        url = server.url
        monkeypatch.setenv("AWS_ENDPOINT_URL_S3", url)
        with pytest.raises(PermissionError) as e:
            s3.get_datasets(["US.AAPL"], ["supplier"], bucket="locked-bucket")
    assert_one_clear_line(e.value, "s3://locked-bucket/", "Access denied", url)


def test_a_refused_connection_names_the_endpoint(s3, s3_env, monkeypatch, unused_port):
    endpoint = f"http://127.0.0.1:{unused_port}"
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", endpoint)
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    with pytest.raises(ConnectionError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"], bucket="any-bucket")
    assert_one_clear_line(e.value, endpoint, "s3://any-bucket/")


def test_a_password_in_the_endpoint_address_is_not_shown(s3, s3_env, monkeypatch):
    host_port = s3_env.split("://", 1)[1]
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", f"http://user:{SECRET}@{host_port}")
    with pytest.raises(FileNotFoundError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"], bucket="pelorin-no-such-bucket")
    assert_one_clear_line(e.value, "'pelorin-no-such-bucket'", s3_env)


class _GetObjectFault:
    """A proxy on loopback in front of the S3 server: listings pass, the ``nth`` GET of an object fails as
    ``fault`` says (``deny``: AccessDenied; ``gone``: the object is deleted just before; ``cut``: the
    connection closes halfway through the body; None: none fails). ``got`` lists the keys of the objects
    GET asked for, in the order asked."""

    def __init__(self, upstream, fault, nth, delete):
        import http.client
        import socket
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        from urllib.parse import unquote, urlsplit

        target = urlsplit(upstream)
        state = {"gets": 0}
        got = self.got = []
        lock = threading.Lock()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                listing = "?" in self.path and ("list-type" in self.path or "location" in self.path)
                with lock:
                    if not listing:
                        state["gets"] += 1
                        got.append(unquote(self.path.split("?")[0]).lstrip("/").partition("/")[2])
                    hit = not listing and state["gets"] == nth
                if hit and fault == "deny":
                    body = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code>'
                            b"<Message>Access Denied</Message></Error>")
                    return self._send(403, [("Content-Type", "application/xml")], body)
                if hit and fault == "gone":
                    bucket, key = unquote(self.path.split("?")[0]).lstrip("/").split("/", 1)
                    delete(bucket, key)
                upstream_conn = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() != "host"}
                    upstream_conn.request("GET", self.path, headers=headers)
                    reply = upstream_conn.getresponse()
                    body = reply.read()
                    kept = [(k, v) for k, v in reply.getheaders()
                            if k.lower() not in ("content-length", "transfer-encoding", "connection")]
                finally:
                    upstream_conn.close()
                if hit and fault == "cut":
                    self.send_response(reply.status)
                    for k, v in kept:
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return None
                return self._send(reply.status, kept, body)

            def _send(self, status, headers, body):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(10)


@pytest.mark.parametrize("fault, error, words", [
    ("deny", PermissionError, ["Access denied", "AccessDenied"]),
    ("gone", FileNotFoundError, ["was not found"]),
    ("cut", ConnectionError, ["stopped answering"]),
])
@pytest.mark.parametrize("nth", [1, 2], ids=["first GET", "a row group's GET"])
def test_a_failed_object_read_is_the_s3_failure_naming_the_object(s3, bucket, client, s3_env, monkeypatch,
                                                                   by_ranges, fault, error, words, nth):
    import numpy as np

    # Above the ranged-read size, so the second GET is the row groups' (the first is the footer's).
    frame = pd.DataFrame({"ticker": ["A"] * 20_000, "v": np.random.default_rng(1).normal(size=20_000)})
    key = "supplier/as_of=2024-01-31/part-00000.parquet"
    client.put_object(Bucket=bucket, Key=key, Body=parquet_bytes(frame))
    with _GetObjectFault(s3_env, fault, nth, lambda b, k: client.delete_object(Bucket=b, Key=k)) as proxy:
        monkeypatch.setenv("AWS_ENDPOINT_URL_S3", proxy.url)
        with pytest.raises(error) as e:
            s3.get_datasets(["A"], ["supplier"])
    assert_one_clear_line(e.value, f"s3://{bucket}/{key}", proxy.url, *words)
    assert "Parquet" not in str(e.value)


def test_an_endpoint_that_never_answers_fails_within_the_set_bound(s3, s3_env, monkeypatch):
    import socket

    monkeypatch.setenv("PELORIN_S3_READ_TIMEOUT", "0.2")
    monkeypatch.setenv("PELORIN_S3_MAX_ATTEMPTS", "2")
    outcome = []
    # Connections complete in the listen queue and are never read: the request waits for a reply.
    with socket.create_server(("127.0.0.1", 0), backlog=16) as silent:
        endpoint = f"http://127.0.0.1:{silent.getsockname()[1]}"
        monkeypatch.setenv("AWS_ENDPOINT_URL_S3", endpoint)

        def call():
            try:
                s3.get_datasets(["US.AAPL"], ["supplier"], bucket="quiet-bucket")
            except Exception as exc:  # collected: the main thread checks it
                outcome.append(exc)

        worker = threading.Thread(target=call, daemon=True)
        worker.start()
        worker.join(60)  # bounds a hang only: the settings above end the call in about a second
        assert not worker.is_alive(), "the call did not end"
    (exc,) = outcome
    assert isinstance(exc, ConnectionError), repr(exc)
    assert_one_clear_line(exc, endpoint, "s3://quiet-bucket/", "stopped answering")


@pytest.mark.parametrize("variable, value, words", [
    ("PELORIN_S3_READ_TIMEOUT", "0", ["positive number of seconds"]),
    ("PELORIN_S3_CONNECT_TIMEOUT", "inf", ["positive number of seconds"]),
    ("PELORIN_S3_READ_TIMEOUT", "soon", ["must be a number"]),
    ("PELORIN_S3_MAX_ATTEMPTS", "0", ["positive number of attempts"]),
    ("PELORIN_S3_MAX_ATTEMPTS", "2.5", ["must be an integer"]),
])
def test_bad_connection_settings_are_refused_before_any_request(s3, monkeypatch, tmp_path, variable, value, words):
    _clean_aws(monkeypatch, tmp_path)
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9")
    monkeypatch.setenv(BUCKET_ENV, "some-bucket")
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError) as e:
        s3.get_datasets(["US.AAPL"], ["supplier"])
    assert_one_clear_line(e.value, variable, *words)


# -- inputs ------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"datasets": ["supplier", "suppliers"]}, ValueError, ["'suppliers'", "supplier, customer, competitor"]),
        ({"datasets": []}, ValueError, ["datasets"]),
        ({"tickers": []}, ValueError, ["tickers"]),
        ({"tickers": 7}, TypeError, ["tickers"]),
        ({"start": "2024-03-02", "end": "2024-03-01"}, ValueError, ["end", "start"]),
        ({"as_of_date": "yesterday"}, ValueError, ["as_of_date"]),
        ({"bucket": "Not_A_Bucket"}, ValueError, ["bucket", "'Not_A_Bucket'"]),
        ({"bucket": 3}, TypeError, ["bucket"]),
        ({"prefix": "a/../b"}, ValueError, ["prefix"]),
        ({"prefix": "a\nb"}, ValueError, ["prefix"]),
        ({"max_workers": 0}, ValueError, ["max_workers"]),
        ({"max_workers": True}, TypeError, ["max_workers"]),
        ({"progress": 5}, TypeError, ["progress must be None or a callable progress(done_files, total_files)"]),
    ],
)
def test_bad_inputs_are_refused_before_any_request(s3, monkeypatch, tmp_path, kwargs, error, words):
    _clean_aws(monkeypatch, tmp_path)
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9")  # nothing listens: a request would fail otherwise
    monkeypatch.setenv(BUCKET_ENV, "some-bucket")
    call = {"tickers": ["US.AAPL"], "datasets": ["supplier"], **kwargs}
    with pytest.raises(error) as e:
        s3.get_datasets(**call)
    assert "\n" not in str(e.value)
    for word in words:
        assert word in str(e.value)


def test_no_bucket_set_says_where_to_set_it(s3, monkeypatch, tmp_path):
    _clean_aws(monkeypatch, tmp_path)
    with pytest.raises(ValueError, match=rf"^The s3 channel needs a bucket: pass bucket= or set {BUCKET_ENV} "):
        s3.get_datasets(["US.AAPL"], ["supplier"])


def test_the_prefix_setting_places_the_datasets(s3, bucket, client, monkeypatch):
    monkeypatch.setenv(PREFIX_ENV, "team/alt-data/")
    s3.put_dataset(sample_frame("supplier"), "supplier", "2024-01-31")
    keys = [o["Key"] for o in client.list_objects_v2(Bucket=bucket)["Contents"]]
    assert keys == ["team/alt-data/supplier/as_of=2024-01-31/part-00000.parquet"]
    assert len(s3.get_datasets(["US.AAPL"], ["supplier"])) > 0
    with pytest.raises(ValueError, match="has no partition"):
        s3.get_datasets(["US.AAPL"], ["supplier"], prefix="")


# -- concurrency and publishing ----------------------------------------------------------------------------------------


def test_concurrent_calls_get_the_same_frame(s3, bucket):
    for dataset in sample.sample_partitions():
        s3.put_dataset(dataset[2], dataset[0], dataset[1], overwrite=True)
    args = (list(sample.SAMPLE_TICKERS), list(s3.DATASETS))
    first = s3.get_datasets(*args, as_of_date="2024-02-29")
    results, errors = [], []

    def call():
        try:
            results.append(s3.get_datasets(*args, as_of_date="2024-02-29", max_workers=2))
        except Exception as exc:  # collected: a failure in a thread must fail the test
            errors.append(exc)

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and len(results) == 8
    for frame in results:
        pd.testing.assert_frame_equal(frame, first)


def put_parts(client, bucket, count, dataset="competitor", as_of="2024-01-31"):
    """``count`` objects in one partition, object ``i`` holding one row of ticker ``T{i}``; their keys."""
    keys = []
    for i in range(count):
        frame = pd.DataFrame({"ticker": [f"T{i}"], "competitor_ticker": [f"C{i}"], "n": [i]})
        keys.append(f"{dataset}/as_of={as_of}/part-{i:05d}.parquet")
        client.put_object(Bucket=bucket, Key=keys[-1], Body=parquet_bytes(frame))
    return keys


@pytest.mark.parametrize("workers", [1, 3])
def test_progress_counts_objects_read_on_the_callers_thread(s3, bucket, client, workers):
    put_parts(client, bucket, 5)
    calls = []
    got = s3.get_datasets([f"T{i}" for i in range(5)], ["competitor"], max_workers=workers,
                          progress=lambda done, total: calls.append((done, total, threading.get_ident())))
    assert got["n"].tolist() == list(range(5))
    assert [(done, total) for done, total, _ in calls] == [(k, 5) for k in range(6)]
    assert {thread for _, _, thread in calls} == {threading.get_ident()}


class Stop(Exception):
    pass


@pytest.mark.parametrize("workers", [1, 2])
def test_an_exception_from_progress_stops_the_read(s3, bucket, client, s3_env, monkeypatch, workers):
    keys = put_parts(client, bucket, 8)

    def progress(done, total):
        if done == 2:
            raise Stop()

    with _GetObjectFault(s3_env, None, 0, None) as proxy:
        monkeypatch.setenv("AWS_ENDPOINT_URL_S3", proxy.url)
        with pytest.raises(Stop):
            s3.get_datasets([f"T{i}" for i in range(8)], ["competitor"], max_workers=workers, progress=progress)
    if workers == 1:
        assert proxy.got == keys[:2]
    # Nothing is left running: every thread of the pool has ended when the call returns.
    assert not [t for t in threading.enumerate() if t.name.startswith("pelorin-s3")]


def test_the_mcp_server_refuses_a_read_of_more_objects_than_its_limit_before_reading(s3_env, bucket, client):
    import anyio
    from mcp import ClientSession, StdioServerParameters, stdio_client

    put_parts(client, bucket, 3)

    async def body(endpoint):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELORIN_MCP_")}
        params = StdioServerParameters(command=sys.executable, args=["-m", "pelorin_data", "mcp", "--max-load-files",
                                                                     "2"], env={**env, "AWS_ENDPOINT_URL_S3": endpoint})
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await session.call_tool("s3__get_datasets", {"tickers": ["T0"], "datasets": ["competitor"]})

    with _GetObjectFault(s3_env, None, 0, None) as proxy:
        result = anyio.run(body, proxy.url)
    assert proxy.got == []  # the partition was listed, none of its objects read
    assert result.is_error
    assert result.content[0].text == (
        "s3__get_datasets would read 3 files, more than this server's limit of 2 (--max-load-files): "
        "ask for fewer tickers or a shorter range")


def test_publishing_refuses_an_existing_partition_unless_asked(s3, bucket, client):
    old = sample_frame("customer", 0)
    new = sample_frame("customer", 1)
    s3.put_dataset(old, "customer", "2024-01-31")
    with pytest.raises(FileExistsError) as e:
        s3.put_dataset(new, "customer", "2024-01-31")
    assert_one_clear_line(e.value, f"s3://{bucket}/customer/as_of=2024-01-31/", "overwrite=True")
    tickers = list(sample.SAMPLE_TICKERS)
    pd.testing.assert_frame_equal(s3.get_datasets(tickers, "customer"), expected_rows(old, "customer", "2024-01-31",
                                                                                       tickers))
    # A partition another tool wrote in two objects is replaced by ours alone.
    client.put_object(Bucket=bucket, Key="customer/as_of=2024-01-31/part-00001.parquet", Body=parquet_bytes(old))
    s3.put_dataset(new, "customer", "2024-01-31", overwrite=True)
    keys = [o["Key"] for o in client.list_objects_v2(Bucket=bucket, Prefix="customer/")["Contents"]]
    assert keys == ["customer/as_of=2024-01-31/part-00000.parquet"]
    pd.testing.assert_frame_equal(s3.get_datasets(tickers, "customer"), expected_rows(new, "customer", "2024-01-31",
                                                                                       tickers))


def test_of_two_racing_publishers_one_wins_and_the_other_is_refused(s3, bucket):
    frames = [pd.DataFrame({"ticker": ["A"] * 20_000, "writer": str(i)}) for i in range(2)]
    gate = threading.Barrier(2)
    outcomes = []

    def publish(frame):
        gate.wait()
        try:
            outcomes.append(s3.put_dataset(frame, "supplier", "2024-01-31"))
        except FileExistsError as exc:
            outcomes.append(exc)

    threads = [threading.Thread(target=publish, args=(f,)) for f in frames]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(type(o).__name__ for o in outcomes) == ["FileExistsError", "str"]
    got = s3.get_datasets(["A"], "supplier")
    assert len(got) == 20_000 and got["writer"].nunique() == 1


def test_the_published_object_is_sorted_by_ticker(s3, bucket, client):
    frame = pd.DataFrame({"ticker": ["B", "A", "C", "A"], "supplier_ticker": ["1", "2", "3", "4"]})
    s3.put_dataset(frame, "supplier", "2024-01-31")
    body = client.get_object(Bucket=bucket, Key="supplier/as_of=2024-01-31/part-00000.parquet")["Body"].read()
    stored = pq.read_table(pa.BufferReader(body)).to_pandas()
    assert stored["ticker"].tolist() == ["A", "A", "B", "C"]
    assert stored["supplier_ticker"].tolist() == ["2", "4", "1", "3"]  # stable: the frame's order within a ticker


@pytest.mark.parametrize(
    "frame, dataset, as_of, error, words",
    [
        (pd.DataFrame({"name": ["x"]}), "supplier", "2024-01-31", ValueError, ["'ticker'"]),
        (pd.DataFrame({"ticker": ["A"], "as_of": [1]}), "supplier", "2024-01-31", ValueError, ["as_of"]),
        (pd.DataFrame({"ticker": ["A", None]}), "supplier", "2024-01-31", ValueError, ["'ticker'", "non-empty text"]),
        (pd.DataFrame({"ticker": ["A"], "date": ["2024-01-01"]}), "economist_estimate", "2024-01-31", ValueError,
         ["'date'"]),
        (pd.DataFrame({"ticker": pd.Series([], dtype=object)}), "supplier", "2024-01-31", ValueError, ["no rows"]),
        (pd.DataFrame({"ticker": ["A"]}), "suppliers", "2024-01-31", ValueError, ["'suppliers'"]),
        (pd.DataFrame({"ticker": ["A"]}), "supplier", "2024-01-31 10:00", ValueError, ["as_of_date"]),
        (pd.DataFrame({"ticker": ["A"]}), "supplier", None, ValueError, ["as_of_date"]),
        ({"ticker": ["A"]}, "supplier", "2024-01-31", TypeError, ["frame"]),
    ],
)
def test_publishing_refuses_bad_input(s3, bucket, client, frame, dataset, as_of, error, words):
    with pytest.raises(error) as e:
        s3.put_dataset(frame, dataset, as_of)
    for word in words:
        assert word in str(e.value)
    assert client.list_objects_v2(Bucket=bucket).get("KeyCount") == 0


@pytest.mark.parametrize("old_rows, new_rows, ranged", [(10_000, 16_000, False), (200_000, 320_000, True)],
                         ids=["one-get", "ranged"])
def test_a_reader_during_a_publish_sees_the_old_partition_or_the_whole_new_one(s3, bucket, request, old_rows,
                                                                               new_rows, ranged):
    import numpy as np

    if ranged:
        request.getfixturevalue("by_ranges")

    tickers = [f"T{i:03d}" for i in range(200)]

    def version(name, rows):
        # Random values do not compress: the larger case is read by ranges.
        values = np.random.default_rng(rows).normal(size=rows)
        return pd.DataFrame({"ticker": tickers * (rows // 200), "version": name, "n": range(rows), "v": values})

    old, new = version("old", old_rows), version("new", new_rows)
    s3.put_dataset(old, "supplier", "2024-01-31")
    stop = threading.Event()
    seen, errors = [], []

    def read():
        while not stop.is_set():
            try:
                got = s3.get_datasets(tickers[::3], "supplier", max_workers=2)
                partition = got.attrs["pelorin_meta"]["partitions"]["supplier"]
                seen.append((partition, tuple(sorted(set(got["version"]))), len(got)))
            except Exception as exc:  # collected: any failure of a reader fails the test
                errors.append(exc)
                return

    readers = [threading.Thread(target=read) for _ in range(3)]
    for t in readers:
        t.start()
    try:
        time.sleep(0.2)
        s3.put_dataset(new, "supplier", "2024-02-29")  # a new partition
        s3.put_dataset(old, "supplier", "2024-02-29", overwrite=True)  # replaced in place
        s3.put_dataset(new, "supplier", "2024-02-29", overwrite=True)
        time.sleep(0.2)
    finally:
        stop.set()
        for t in readers:
            t.join(60)
    assert not errors
    share = len(tickers[::3]) / len(tickers)
    old_n, new_n = round(old_rows * share), round(new_rows * share)
    assert set(seen) <= {("2024-01-31", ("old",), old_n), ("2024-02-29", ("old",), old_n),
                         ("2024-02-29", ("new",), new_n)}
    # A read begun after the last publish sees it (a reader that began before may end after another's read).
    after = s3.get_datasets(tickers[::3], "supplier", max_workers=2)
    assert (after.attrs["pelorin_meta"]["partitions"]["supplier"], set(after["version"]), len(after)) == (
        "2024-02-29", {"new"}, new_n)


# -- the layout is standard: another reader gets the same rows ---------------------------------------------------------


def test_pyarrow_s3_and_hive_partitioning_read_the_same_rows(s3, bucket, client, s3_env):
    for day in ("2024-01-31", "2024-02-29"):
        s3.put_dataset(sample_frame("economist_estimate", 0 if day == "2024-01-31" else 1), "economist_estimate", day)
    # A second writer's object in the later partition.
    extra = pd.DataFrame({"ticker": ["US.AAPL"], "date": pd.to_datetime(["2024-02-28"]), "metric": ["EPS"],
                          "fiscal_year": [2024], "estimate": [1.5], "analysts": [2]})
    client.put_object(Bucket=bucket, Key="economist_estimate/as_of=2024-02-29/other-writer.parquet",
                      Body=parquet_bytes(extra))
    ours = s3.get_datasets(["US.AAPL", "HK.00700"], ["economist_estimate"], start="2024-02-10")

    host_port = s3_env.split("://", 1)[1]
    fs = pafs.S3FileSystem(access_key=KEY_ID, secret_key=SECRET, endpoint_override=host_port, scheme="http",
                           region=REGION)
    partitioning = ds.partitioning(pa.schema([("as_of", pa.date32())]), flavor="hive")
    dataset = ds.dataset(f"{bucket}/economist_estimate", filesystem=fs, format="parquet", partitioning=partitioning)
    theirs = dataset.to_table(
        filter=(ds.field("as_of") == pa.scalar(pd.Timestamp("2024-02-29").date()))
        & ds.field("ticker").isin(["US.AAPL", "HK.00700"])
        & (ds.field("date") >= pa.scalar(pd.Timestamp("2024-02-10")))
    ).to_pandas()

    def rows(frame):
        frame = frame.assign(as_of=pd.to_datetime(frame["as_of"]), date=pd.to_datetime(frame["date"]))
        cols = ["ticker", "as_of", "date", "metric", "fiscal_year", "estimate", "analysts"]
        return sorted(map(tuple, frame[cols].astype(str).to_numpy().tolist()))

    assert len(theirs) == len(ours) > 0
    assert rows(theirs) == rows(ours)


# -- the channel in the package: status, tools, the MCP server, the command line ---------------------------------------


def test_the_channel_is_runnable_and_needs_both_packages(monkeypatch):
    assert api.channel_status("s3") == {"source": "s3", "runnable": True, "reason": None, "install": None}
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    status = api.channel_status("s3")
    assert status["runnable"] is False and status["reason"] == "pyarrow is not installed"
    assert status["install"] == "Install with: pip install 'pelorin-data[s3]'  or  pip install boto3 pyarrow"
    with pytest.raises(ImportError, match=r"^pyarrow is required for source='s3'\. Install with: pip install "):
        api.load_api("s3")


def test_get_datasets_takes_the_catalogs_parameters_then_the_registered_extras():
    import inspect

    from pelorin_data.capabilities import get_operation

    signature = inspect.signature(api.load_api("s3").get_datasets)
    declared = [(p.name, inspect.Parameter.empty if p.required else p.default)
                for p in get_operation("s3", "get_datasets").params]
    params = list(signature.parameters.values())
    assert [(p.name, p.default) for p in params[: len(declared)]] == declared
    rest = params[len(declared):]
    assert [p.name for p in rest] == list(registry.extras("s3", "get_datasets"))
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY and p.default is None for p in rest)


def _cli(*args, env):
    return subprocess.run([sys.executable, "-m", "pelorin_data", *args], capture_output=True, text=True, env=env,
                          timeout=120)


@pytest.mark.parametrize("setup", [
    "",  # each object in one GET
    "from pelorin_data.vendors.s3 import read\nread.WHOLE_OBJECT_BYTES = 0",  # by ranges: footer, then row groups
], ids=["whole objects", "by ranges"])
def test_runs_side_by_side_on_one_core_all_end_with_status_0(s3, bucket, setup):
    for dataset in ("competitor", "economist_estimate"):
        s3.put_dataset(sample_frame(dataset), dataset, "2024-01-31")
    args = ["run", "s3", "get_datasets", "-p", 'tickers=["US.AAPL", "HK.00700"]',
            "-p", 'datasets=["competitor", "economist_estimate"]', "--format", "csv"]
    failed = processes.cli_side_by_side(args, setup, env=dict(os.environ))
    assert not failed, f"{len(failed)} runs failed; the first: {failed[0]}"


def test_tools_available_include_the_s3_tool_without_operator_settings(s3_env, bucket):
    done = _cli("tools", "--available", "--format", "mcp", env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    tools = {t["name"]: t for t in json.loads(done.stdout)}
    schema = tools["s3__get_datasets"]["inputSchema"]
    assert list(schema["properties"]) == ["tickers", "datasets", "start", "end", "as_of_date"]
    assert SECRET not in done.stdout and bucket not in done.stdout


def test_the_mcp_server_serves_the_s3_tool(s3, s3_env, bucket):
    import anyio
    from mcp import ClientSession, StdioServerParameters, stdio_client

    s3.put_dataset(sample_frame("competitor"), "competitor", "2024-01-31")
    expected = s3.get_datasets(["US.AAPL"], ["competitor"])
    params = StdioServerParameters(command=sys.executable, args=["-m", "pelorin_data", "mcp"],
                                   env={k: v for k, v in os.environ.items() if not k.startswith("PELORIN_MCP_")})

    async def body():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                names = [t.name for t in (await session.list_tools()).tools]
                assert "s3__get_datasets" in names
                result = await session.call_tool("s3__get_datasets", {"tickers": ["US.AAPL"],
                                                                      "datasets": ["competitor"]})
                return result

    result = anyio.run(body)
    assert not result.is_error, result.content[0].text
    text = json.dumps(result.structured_content)
    assert SECRET not in text
    for value in expected["competitor_ticker"]:
        assert value in text


def test_the_publish_command_writes_a_partition_and_refuses_a_second(s3, bucket, tmp_path):
    frame = sample_frame("economist_estimate")
    csv = tmp_path / "estimates.csv"
    frame.to_csv(csv, index=False)
    env = dict(os.environ)
    done = _cli("s3", "put", "economist_estimate", "2024-01-31", str(csv), env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"wrote s3://{bucket}/economist_estimate/as_of=2024-01-31/part-00000.parquet "
                           f"({len(frame)} rows)\n")
    tickers = list(sample.SAMPLE_TICKERS)
    pd.testing.assert_frame_equal(s3.get_datasets(tickers, "economist_estimate"),
                                  expected_rows(frame, "economist_estimate", "2024-01-31", tickers))
    again = _cli("s3", "put", "economist_estimate", "2024-01-31", str(csv), env=env)
    assert again.returncode == 1
    assert again.stderr.startswith("error: Partition ") and again.stderr.count("\n") == 1
    assert "pass --overwrite to replace it" in again.stderr and SECRET not in again.stderr
    parquet = tmp_path / "estimates.parquet"
    frame.to_parquet(parquet, index=False)
    done = _cli("s3", "put", "economist_estimate", "2024-01-31", str(parquet), "--overwrite", env=env)
    assert done.returncode == 0, done.stderr
