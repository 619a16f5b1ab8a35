"""The bar store: history kept as Parquet, served again without the vendor, identical to a fetch without it."""

import json
import os
import subprocess
import sys

import pandas as pd
import pyarrow.dataset as ds
import pytest
import yfinance as yf
from yfinance.data import YfData

from pelorin_data import store as bar_store
from pelorin_data.store import _serve
from pelorin_data.vendors import tushare, yahoo
from pelorin_data.vendors.tushare.standin import TushareStandin, synthetic_daily, trading_days
from pelorin_data.vendors.yahoo.standin import YahooStandin, session_minutes, synthetic_bars

NY = "America/New_York"
DAYS = [str(d.date()) for d in pd.bdate_range("2024-01-02", "2024-03-29")]
TICKERS = [f"S{i}" for i in range(6)]
FIVE_MIN = session_minutes("2024-03-08", [("09:30", "16:00")], "5min") + session_minutes(
    "2024-03-11", [("09:30", "16:00")], "5min")
FIELDS = ["PX_OPEN", "PX_LAST", "PX_VOLUME"]
RECENT = ["R0", "R1", "R2"]  # bars up to today


def _today_days(count):
    days = pd.bdate_range(end=pd.Timestamp.now(tz=NY).tz_localize(None).normalize(), periods=count)
    return [str(d.date()) for d in days]


@pytest.fixture
def standin(tmp_path, monkeypatch):
    yf.set_tz_cache_location(str(tmp_path / "yfinance-cache"))
    with YahooStandin() as server:
        for i, symbol in enumerate(TICKERS):
            bars = {"1d": synthetic_bars(DAYS, seed=i), "5m": synthetic_bars(FIVE_MIN, seed=50 + i)}
            server.add_symbol(symbol, NY, bars)
        server.add_symbol("NOW", NY, {"1d": synthetic_bars(_today_days(8), seed=99)})
        for i, symbol in enumerate(RECENT):
            server.add_symbol(symbol, NY, {"1d": synthetic_bars(_today_days(20), seed=200 + i)})
        monkeypatch.setattr(yahoo, "SESSION", server.session())
        YfData.cache_get.cache_clear()  # yfinance's replies are keyed by Yahoo's address: another test's would answer
        yield server
    YfData.cache_get.cache_clear()


def fetch(**params):
    base = dict(tickers=TICKERS, flds=FIELDS, start="2024-01-01", end="2024-02-29")
    return yahoo.get_historical_data(**{**base, **params})


def charts(server, since=0):
    return [(symbol, query) for symbol, query in server.chart_requests()[since:] if "period1" in query]


def same(got, want):
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.attrs == want.attrs


@pytest.fixture(params=["folder", "s3"])
def location(request, tmp_path, monkeypatch):
    if request.param == "folder":
        return str(tmp_path / "bars")
    from pelorin_data.vendors.s3.standin import S3StandIn

    server = S3StandIn().start()
    request.addfinalizer(server.stop)
    for name, value in server.environment("bar-store"):
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-aws-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-aws-credentials"))
    server.client().create_bucket(Bucket="bar-store")
    return "s3://bar-store/team/bars"


def test_a_second_request_is_served_without_the_vendor_bit_for_bit(standin, location):
    plain = fetch()
    first = fetch(store=location)
    seen = len(standin.chart_requests())
    reported = []
    again = fetch(store=location, progress=lambda done, total: reported.append((done, total)))
    assert standin.chart_requests()[seen:] == []
    assert reported == [(0, len(TICKERS)), (len(TICKERS), len(TICKERS))]
    same(first, plain)
    same(again, plain)
    # A narrower request inside what is stored, fields in another order, is served too.
    narrow = fetch(tickers=TICKERS[:2], flds=["PX_LAST", "PX_OPEN"], start="2024-01-10", end="2024-01-20",
                   store=location)
    assert standin.chart_requests()[seen:] == []
    same(narrow, fetch(tickers=TICKERS[:2], flds=["PX_LAST", "PX_OPEN"], start="2024-01-10", end="2024-01-20"))
    # Volume alone is the vendor's integer column, though it was fetched beside prices.
    volume = dict(flds=["PX_VOLUME"], end="2024-03-07")
    same(fetch(**volume, store=location), fetch(**volume))
    same(fetch(**volume, store=location), fetch(**volume))


def test_a_later_end_fetches_only_the_days_the_store_lacks(standin, tmp_path):
    where = str(tmp_path / "bars")
    fetch(store=where)
    seen = len(standin.chart_requests())
    longer = fetch(end="2024-03-07", store=where)
    asked = charts(standin, seen)
    assert sorted(s for s, _ in asked) == sorted(TICKERS)
    march_first = int(pd.Timestamp("2024-03-01", tz=NY).timestamp())
    assert {int(q["period1"]) for _, q in asked} == {march_first}
    same(longer, fetch(end="2024-03-07"))
    # Another field is not in the store: fetched (with the stored ones) for the whole range, then served.
    more = fetch(flds=["PX_HIGH"], store=where)
    seen = len(standin.chart_requests())
    same(fetch(flds=["PX_HIGH", "PX_LAST"], store=where), fetch(flds=["PX_HIGH", "PX_LAST"]))
    assert charts(standin, seen) == []
    same(more, fetch(flds=["PX_HIGH"]))


def test_todays_bar_is_always_fetched_and_never_stored(standin, tmp_path):
    where = str(tmp_path / "bars")
    days = _today_days(8)
    params = dict(tickers=["NOW"], start=days[0], end=days[-1], store=where)
    fetch(**params)
    seen = len(standin.chart_requests())
    again = fetch(**params)
    asked = charts(standin, seen)
    today = pd.Timestamp.now(tz=NY).normalize()
    assert [int(q["period1"]) for _, q in asked] == [int(today.timestamp())]
    same(again, fetch(tickers=["NOW"], start=days[0], end=days[-1]))
    stored = ds.dataset(where, format="parquet", partitioning="hive").to_table().to_pandas()
    assert pd.Timestamp(stored["date"].max()) < today.tz_localize(None)


def test_a_split_is_noticed_once_max_age_has_passed(standin, tmp_path, monkeypatch):
    where = str(tmp_path / "bars")
    days = _today_days(20)
    params = dict(tickers=RECENT, start=days[0], end=days[-2])
    fetch(**params, store=where)
    today = str(pd.Timestamp.now(tz=NY).date())
    standin.split("R1", today, 4)  # Yahoo re-prices every earlier bar
    seen = len(standin.chart_requests())
    stale = fetch(**params, store=where)  # within max_age: served as stored, no request at all
    assert standin.chart_requests()[seen:] == []
    YfData.cache_get.cache_clear()  # yfinance's own replies of this process, from before the split
    fresh = fetch(**params)
    assert not stale.equals(fresh)
    monkeypatch.setenv(bar_store.MAX_AGE_ENV, "0")
    YfData.cache_get.cache_clear()
    seen = len(standin.chart_requests())
    revalidated = fetch(**params, store=where)
    # One small request per ticker for its splits, then R1's whole range again.
    assert sorted(s for s, _ in charts(standin, seen)) == ["R0", "R1", "R1", "R2"]
    same(revalidated, fresh)
    monkeypatch.setenv(bar_store.MAX_AGE_ENV, "3600")
    seen = len(standin.chart_requests())
    same(fetch(**params, store=where), fresh)
    assert standin.chart_requests()[seen:] == []


@pytest.mark.parametrize("start, end", [("0001-01-01", "2024-02-01"), ("2024-01-01", "9999-12-31"),
                                        ("0001-01-01", "9999-12-31")])
def test_bounds_at_the_edges_of_pandas_range_are_served_too(standin, tmp_path, start, end):
    # A range reaching before pandas' first nanosecond (1677) or past its last (2262) is split into periods too.
    params = dict(tickers=TICKERS[:2], start=start, end=end)
    plain = fetch(**params)
    for _ in range(2):
        same(fetch(**params, store=str(tmp_path / "bars")), plain)
    # The centuries without a bar are one record per ticker, not an empty object per year.
    assert sorted(p.parent.name for p in (tmp_path / "bars").rglob("bars.parquet")) == ["year=2024"] * 2
    if end != "9999-12-31":  # a range past today asks for today's bars every time
        seen = len(standin.chart_requests())
        same(fetch(**params, store=str(tmp_path / "bars")), plain)
        assert standin.chart_requests()[seen:] == []


@pytest.mark.parametrize("output_tz", [None, "UTC"])
def test_intraday_bars_are_stored_in_utc_and_served_in_either_form(standin, tmp_path, output_tz):
    where = str(tmp_path / "bars")
    params = dict(tickers=TICKERS[:3], freq="5M", start="2024-03-08 10:00", end="2024-03-11", output_tz=output_tz)
    first = fetch(**params, store=where)
    seen = len(standin.chart_requests())
    other = "UTC" if output_tz is None else None
    again = fetch(**dict(params, output_tz=other), store=where)
    assert charts(standin, seen) == []
    same(first, fetch(**params))
    same(again, fetch(**dict(params, output_tz=other)))


def test_other_tools_read_the_store_as_it_is(standin, tmp_path):
    import duckdb

    where = str(tmp_path / "bars")
    frame = fetch(store=where)
    table = ds.dataset(where, format="parquet", partitioning="hive").to_table().to_pandas()
    rows = duckdb.sql(
        f"SELECT ticker, date, PX_LAST FROM read_parquet('{where}/**/*.parquet', hive_partitioning = true) "
        "WHERE channel = 'yahoo' ORDER BY ticker, date"
    ).df()
    for ticker in TICKERS:
        want = frame.loc["PX_LAST", ticker]
        got = rows[rows["ticker"] == ticker]
        assert list(pd.to_datetime(got["date"])) == list(want.index)
        assert list(got["PX_LAST"]) == list(want)
        mine = table[table["ticker"] == ticker].sort_values("date")
        assert list(mine["PX_VOLUME"]) == list(frame.loc["PX_VOLUME", ticker])


def test_tushare_is_served_from_the_store_without_a_request(tmp_path, monkeypatch):
    token = "store-token"
    codes = ["600000.SH", "000001.SZ"]
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("PELORIN_TUSHARE_DAILY_PER_MINUTE", "1000000")
    with TushareStandin(token=token) as server:
        for i, code in enumerate(codes):
            server.add_daily(synthetic_daily(code, trading_days("20240102", "20240329"), seed=i))
        monkeypatch.setenv("TUSHARE_API_URL", server.url)
        params = dict(tickers=codes, flds=["PX_LAST", "PX_VOLUME"], start="2024-01-02", end="2024-03-29", token=token)
        plain = tushare.get_historical_data(**params)
        first = tushare.get_historical_data(**params, store=str(tmp_path / "bars"))
        seen = len(server.requests)
        again = tushare.get_historical_data(**params, store=str(tmp_path / "bars"))
        assert server.requests[seen:] == []
    same(first, plain)
    same(again, plain)


@pytest.mark.parametrize("store, error, message", [
    (7, TypeError, "store must be a folder or an s3://bucket/prefix address (str), None or False, got int"),
    ("  ", ValueError, "store must name a folder or an s3://bucket/prefix address, got an empty text"),
    ("s3:///x", ValueError, "store 's3:///x' names no bucket: give s3://bucket/prefix"),
])
def test_a_bad_store_is_refused_before_any_request(standin, store, error, message):
    with pytest.raises(error) as raised:
        fetch(store=store)
    assert str(raised.value) == message
    assert standin.chart_requests() == []


def test_an_unreadable_object_is_named(standin, tmp_path):
    where = tmp_path / "bars"
    fetch(store=str(where))
    (victim,) = (where / "channel=yahoo" / "freq=1D" / "ticker=S2").rglob("bars.parquet")
    victim.write_bytes(victim.read_bytes()[:40])
    with pytest.raises(ValueError) as raised:
        fetch(store=str(where))
    assert str(raised.value) == (f"store object channel=yahoo/freq=1D/ticker=S2/year=2024/bars.parquet is not "
                                 f"readable Parquet (ArrowInvalid); remove it (pelorin-data store clear) to have its "
                                 f"bars fetched again")


def test_the_setting_turns_the_store_on_and_false_turns_it_off(standin, tmp_path, monkeypatch):
    monkeypatch.setenv(bar_store.STORE_ENV, str(tmp_path / "bars"))
    fetch()
    seen = len(standin.chart_requests())
    fetch()
    assert standin.chart_requests()[seen:] == []
    YfData.cache_get.cache_clear()  # yfinance's own replies of this process would answer instead
    fetch(store=False)
    assert len(charts(standin, seen)) == len(TICKERS)
    monkeypatch.setenv(bar_store.MAX_AGE_ENV, "soon")
    with pytest.raises(ValueError, match=r"^Environment variable PELORIN_STORE_MAX_AGE must be a number of seconds"):
        fetch()


# -- filling and looking after it --------------------------------------------------------------------------------------


def write_tree(root, tickers, days, seed=0):
    """A localcsv daily tree: <ticker>/ohlcv.csv."""
    import random

    rng = random.Random(seed)
    for ticker in tickers:
        os.makedirs(root / ticker, exist_ok=True)
        lines = ["date,open,high,low,close,volume"]
        for day in days:
            price = round(rng.uniform(10, 20), 2)
            lines.append(f"{day},{price},{price + 1},{price - 1},{price + 0.5},{rng.randint(100, 9999)}")
        (root / ticker / "ohlcv.csv").write_text("\n".join(lines) + "\n")


def localcsv_frame(tree, tickers):
    from pelorin_data.vendors import localcsv

    return localcsv.get_historical_data(tickers, list(bar_store.FILL_FIELDS), "2024-01-01", "2024-03-29",
                                        str(tree), exchange_tz=NY)


def stored_frame(where, tickers):
    if where.startswith("s3://"):
        from pyarrow import fs

        s3 = fs.S3FileSystem(endpoint_override=os.environ["AWS_ENDPOINT_URL_S3"], region="us-east-1")
        found = ds.dataset(where[len("s3://"):], filesystem=s3, format="parquet", partitioning="hive")
    else:
        found = ds.dataset(where, format="parquet", partitioning="hive")
    table = found.to_table().to_pandas()
    table = table[table["ticker"].isin(tickers)]
    return table.sort_values(["ticker", "date"])


def test_fill_turns_a_csv_tree_into_the_layout_and_ls_clear_look_after_it(tmp_path):
    tree = tmp_path / "K_1D"
    names = [f"C{i}" for i in range(5)]
    write_tree(tree, names, DAYS)
    where = str(tmp_path / "bars")
    cli = [sys.executable, "-m", "pelorin_data.cli"]
    run = subprocess.run([*cli, "store", "fill", "localcsv", "--tickers", ",".join(names), "--start", "2024-01-01",
                          "--end", "2024-03-29", "--store", where, "--group-size", "2", "-p", f"csv_path={tree}",
                          "-p", f"exchange_tz={NY}"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "filled 5 tickers of localcsv in 3 groups\n"
    assert "3/3 ticker groups" in run.stderr
    frame = localcsv_frame(tree, names)
    table = stored_frame(where, names)
    for ticker in names:
        mine = table[table["ticker"] == ticker]
        assert list(mine["PX_LAST"]) == list(frame.loc["PX_LAST", ticker])
        assert list(pd.to_datetime(mine["date"])) == list(frame.loc["PX_LAST"].index)
    listed = json.loads(subprocess.run([*cli, "store", "ls", "--json", "--store", where], capture_output=True,
                                       text=True, timeout=120, check=True).stdout)
    assert [(r["channel"], r["ticker"], r["first"][:10], r["last"][:10], r["objects"]) for r in listed] == [
        ("localcsv", t, "2024-01-01", "2024-03-29", 1) for t in names]
    cleared = subprocess.run([*cli, "store", "clear", "localcsv", "--tickers", "C0,C3", "--store", where],
                             capture_output=True, text=True, timeout=120)
    assert (cleared.returncode, cleared.stdout) == (0, "removed 2 objects\n")
    assert sorted(bar_store.ls(where)["ticker"]) == ["C1", "C2", "C4"]
    refused = subprocess.run([*cli, "store", "clear", "--store", where], capture_output=True, text=True, timeout=120)
    assert refused.returncode != 0
    assert "store clear needs a CHANNEL, or --all for every channel (not both)" in refused.stderr


def test_two_processes_filling_one_store_at_once_lose_nothing(tmp_path, location):
    tree = tmp_path / "K_1D"
    names = [f"C{i}" for i in range(12)]
    write_tree(tree, names, DAYS)
    where = location
    code = ("import sys; from pelorin_data import store; "
            "store.fill('localcsv', sys.argv[1].split(','), sys.argv[2], '2024-03-29', store=sys.argv[3], "
            "group_size=1, csv_path=sys.argv[4], exchange_tz='America/New_York')")
    # The same tickers in the same order, and ranges that split each yearly object between the two writers.
    jobs = [subprocess.Popen([sys.executable, "-c", code, ",".join(names), start, where, str(tree)],
                             stderr=subprocess.PIPE, text=True)
            for start in ("2024-01-01", "2024-02-15")]
    for job in jobs:
        _, err = job.communicate(timeout=300)
        assert job.returncode == 0, err
    frame = localcsv_frame(tree, names)
    table = stored_frame(where, names)
    for ticker in names:
        assert list(table[table["ticker"] == ticker]["PX_LAST"]) == list(frame.loc["PX_LAST", ticker])


def test_fill_on_a_dask_cluster_writes_what_one_process_writes(tmp_path):
    from distributed import Client, LocalCluster

    tree = tmp_path / "K_1D"
    names = [f"C{i}" for i in range(8)]
    write_tree(tree, names, DAYS)
    alone, cluster_store = str(tmp_path / "alone"), str(tmp_path / "cluster")
    params = dict(csv_path=str(tree), exchange_tz=NY, group_size=3)
    bar_store.fill("localcsv", names, "2024-01-01", "2024-03-29", store=alone, **params)
    done = []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        got = bar_store.fill("localcsv", names, "2024-01-01", "2024-03-29", store=cluster_store, client=client,
                             progress=lambda d, n: done.append((d, n)), **params)
        # The command line's --dask: the same groups through the scheduler's address.
        through_cli = str(tmp_path / "cli")
        run = subprocess.run([sys.executable, "-m", "pelorin_data.cli", "store", "fill", "localcsv", "--tickers",
                              ",".join(names), "--start", "2024-01-01", "--end", "2024-03-29", "--store", through_cli,
                              "--group-size", "3", "--dask", cluster.scheduler_address, "-p", f"csv_path={tree}",
                              "-p", f"exchange_tz={NY}"], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
    assert got == {"tickers": 8, "groups": 3}
    assert done[-1] == (3, 3)
    columns = ["ticker", "date", *bar_store.FILL_FIELDS]
    mine = stored_frame(alone, names)[columns].reset_index(drop=True)
    for other in (cluster_store, through_cli):
        pd.testing.assert_frame_equal(mine, stored_frame(other, names)[columns].reset_index(drop=True))


def test_a_stopped_fill_resumes_where_it_stopped(standin, tmp_path):
    where = str(tmp_path / "bars")

    def stop_after_one_group(done, total):
        if done == 1:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        bar_store.fill("yahoo", TICKERS, "2024-01-01", "2024-02-29", store=where, group_size=2,
                       progress=stop_after_one_group)
    YfData.cache_get.cache_clear()
    seen = len(standin.chart_requests())
    bar_store.fill("yahoo", TICKERS, "2024-01-01", "2024-02-29", store=where, group_size=2)
    # The first group's objects stayed: only the other tickers are asked for.
    assert sorted(s for s, _ in charts(standin, seen)) == TICKERS[2:]
    same(fetch(flds=list(bar_store.FILL_FIELDS), store=where), fetch(flds=list(bar_store.FILL_FIELDS)))


def test_fill_refuses_before_fetching(tmp_path):
    tree = tmp_path / "K_1D"
    tree.mkdir()
    with pytest.raises(ValueError, match=r"^no store is set: give store= \(a folder or s3://bucket/prefix\) or set "
                                         r"PELORIN_STORE$"):
        bar_store.fill("localcsv", ["A"], "2024-01-01", "2024-01-31", store=None, csv_path=str(tmp_path))
    with pytest.raises(ValueError, match=r"^group_size must be a positive integer, got 0$"):
        bar_store.fill("localcsv", ["A"], "2024-01-01", "2024-01-31", store=str(tmp_path), group_size=0)
    # The channel's own checks run before anything is written.
    with pytest.raises(ValueError, match="start '2024-02-01' is after end '2024-01-31'"):
        bar_store.fill("localcsv", ["A"], "2024-02-01", "2024-01-31", store=str(tmp_path / "s"), csv_path=str(tree))
    assert not (tmp_path / "s").exists()
