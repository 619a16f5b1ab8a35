"""The yahoo channel end to end: run_operation -> yfinance (its own requests and parsing) -> loopback stand-in."""

import threading

import pandas as pd
import pytest
import requests
import yfinance as yf  # pinned in tests/requirements.txt, like requests (a yfinance dependency)
from yfinance.data import YfData

from pelorin_data._errors import PartialHistoryWarning, VendorError, VendorThrottled
from pelorin_data.capabilities import run_operation
from pelorin_data.vendors.yahoo.standin import YahooStandin, session_minutes, synthetic_bars
from pelorin_data.vendors import yahoo

NY, HK = "America/New_York", "Asia/Hong_Kong"
US_DAYS = ["2024-03-07", "2024-03-08", "2024-03-11", "2024-03-12"]  # New York moved to daylight time on 03-10
HK_SESSIONS = [("09:30", "12:00"), ("13:00", "16:00")]
CALL_WAIT = 30  # seconds a paced test thread waits for the other one at most


def _recent_weekday() -> str:
    day = pd.Timestamp.now().normalize() - pd.Timedelta(days=3)
    while day.weekday() >= 5:
        day -= pd.Timedelta(days=1)
    return str(day.date())


RECENT = _recent_weekday()
FALL_BACK = ["00:30", "00:45", "01:00", "01:15", "01:30", "01:45", "01:00", "01:15", "01:30", "01:45", "02:00"]
BARS = {
    "AAPL": {
        "1d": synthetic_bars(US_DAYS, seed=1),
        "5m": synthetic_bars(
            session_minutes("2024-03-08", [("09:30", "16:00")], "5min")
            + session_minutes("2024-03-11", [("09:30", "16:00")], "5min"),
            seed=2,
        ),
    },
    "0700.HK": {
        "1d": synthetic_bars(["2024-03-07", "2024-03-08"], seed=3, start_price=300.0),
        "5m": synthetic_bars(session_minutes("2024-03-08", HK_SESSIONS, "5min"), seed=4, start_price=300.0),
    },
    "MSFT": {"1m": synthetic_bars(session_minutes(RECENT, [("09:30", "10:00")]), seed=5)},
    # New York's clocks went back at 02:00 on 2024-11-03: 01:00-01:45 comes twice, in this order.
    "SPY": {"15m": synthetic_bars([f"2024-11-03 {t}" for t in FALL_BACK], seed=6)},
    # Eleven hours west of UTC: the latest midnight there is later in UTC than anywhere else.
    "WEST": {"1d": synthetic_bars(US_DAYS, seed=7)},
}
ZONES = {"AAPL": NY, "0700.HK": HK, "MSFT": NY, "SPY": NY, "WEST": "Pacific/Pago_Pago"}
# Many tickers for the pool: each with its own days, so a ticker's bars landing in another's column would show.
POOL = [f"P{i:02d}" for i in range(12)]
POOL_DAYS = ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08"]


@pytest.fixture(scope="module")
def standin(tmp_path_factory):
    # yfinance keeps ticker zones and cookies in files: a private folder, not the user's cache.
    yf.set_tz_cache_location(str(tmp_path_factory.mktemp("yfinance-cache")))
    with YahooStandin() as server:
        for symbol, bars in BARS.items():
            server.add_symbol(symbol, ZONES[symbol], bars, currency="HKD" if symbol.endswith(".HK") else "USD")
        for i, symbol in enumerate(POOL):
            server.add_symbol(symbol, NY, {"1d": synthetic_bars(POOL_DAYS[i % 3:], seed=100 + i)})
        yield server


@pytest.fixture
def yahoo_session(standin, monkeypatch):
    monkeypatch.setattr(yahoo, "SESSION", standin.session())
    return standin


def history(**params):
    return run_operation("yahoo", "get_historical_data", params)


def column(symbol, interval, field):
    index = {"open": 1, "high": 2, "low": 3, "close": 4, "volume": 5}[field]
    return [bar[index] for bar in BARS[symbol][interval]]


def test_daily_bars_are_exchange_calendar_dates_across_a_clock_change(yahoo_session):
    frame = history(tickers=["AAPL"], flds=["PX_LAST", "PX_OPEN", "PX_VOLUME"], start="2024-03-07", end="2024-03-12")
    assert frame.index.names == ["FLDS", "DATE"]
    assert list(frame.columns) == ["AAPL"]
    assert list(frame.index.get_level_values("FLDS").unique()) == ["PX_LAST", "PX_OPEN", "PX_VOLUME"]
    assert list(frame.loc["PX_LAST"].index) == [pd.Timestamp(d) for d in US_DAYS]
    assert frame.loc["PX_LAST"].index.tz is None
    # Unadjusted values exactly as served.
    assert list(frame.loc["PX_LAST", "AAPL"]) == column("AAPL", "1d", "close")
    assert list(frame.loc["PX_OPEN", "AAPL"]) == column("AAPL", "1d", "open")
    assert list(frame.loc["PX_VOLUME", "AAPL"]) == column("AAPL", "1d", "volume")
    assert frame.attrs["pelorin_meta"] == {
        "freq": "1D",
        "index_semantics": "calendar_date",
        "output_tz": None,
        "exchange_tz": NY,
        "frame_schema": "ohlcv_wide",
    }
    # The request yfinance built: a whole-day window in New York time, end exclusive.
    symbol, query = [r for r in yahoo_session.chart_requests() if "period1" in r[1] and r[1]["interval"] == "1d"][-1]
    assert symbol == "AAPL"
    assert pd.Timestamp(int(query["period1"]), unit="s", tz="UTC") == pd.Timestamp("2024-03-07", tz=NY)
    assert pd.Timestamp(int(query["period2"]), unit="s", tz="UTC") == pd.Timestamp("2024-03-13", tz=NY)


@pytest.mark.parametrize("ticker", ["AAPL", "0700.HK", "WEST"])
@pytest.mark.parametrize("start, end", [("0001-01-01", "9999-12-31"), ("1677-09-21", "2262-04-11")])
def test_bounds_at_the_edges_of_time_read_every_bar(yahoo_session, ticker, start, end):
    frame = history(tickers=[ticker], flds=["PX_LAST"], start=start, end=end)
    assert list(frame.loc["PX_LAST", ticker]) == column(ticker, "1d", "close")


def test_bounds_are_inclusive_calendar_days(yahoo_session):
    frame = history(tickers=["AAPL"], flds=["PX_LAST"], start="2024-03-08", end="2024-03-11")
    assert list(frame.loc["PX_LAST"].index) == [pd.Timestamp("2024-03-08"), pd.Timestamp("2024-03-11")]


@pytest.mark.parametrize(
    "output_tz, first_bars",
    [
        (None, ["2024-03-08 09:30", "2024-03-11 09:30"]),
        # 09:30 New York is 14:30 UTC before the change and 13:30 after it.
        ("UTC", ["2024-03-08 14:30", "2024-03-11 13:30"]),
    ],
)
def test_intraday_times_follow_the_requested_zone(yahoo_session, output_tz, first_bars):
    frame = history(
        tickers=["AAPL"], flds=["PX_LAST"], start="2024-03-08", end="2024-03-11", freq="5M", output_tz=output_tz
    )
    times = frame.loc["PX_LAST"].index
    assert frame.index.names == ["FLDS", "DATETIME"]
    assert times.tz is None
    assert [times[times.normalize() == pd.Timestamp(d)][0] for d in ("2024-03-08", "2024-03-11")] == [
        pd.Timestamp(t) for t in first_bars
    ]
    assert len(times) == len(BARS["AAPL"]["5m"])
    assert list(frame.loc["PX_LAST", "AAPL"]) == column("AAPL", "5m", "close")
    assert frame.attrs["pelorin_meta"] == {
        "freq": "5M",
        "index_semantics": "timestamp",
        "output_tz": output_tz,
        "exchange_tz": NY,
        "frame_schema": "ohlcv_wide",
    }


def test_hong_kong_lunch_break_and_two_zones_in_one_frame(yahoo_session):
    frame = history(tickers=["0700.HK", "AAPL"], flds=["PX_LAST"], start="2024-03-08", end="2024-03-08", freq="5m")
    assert frame.attrs["pelorin_meta"]["exchange_tz"] == {"0700.HK": HK, "AAPL": NY}
    hk = frame.loc["PX_LAST", "0700.HK"].dropna()
    assert list(hk) == column("0700.HK", "5m", "close")
    clock = hk.index.strftime("%H:%M")
    assert clock[0] == "09:30" and clock[-1] == "15:55"
    assert "11:55" in clock and "13:00" in clock
    assert not any("12:00" <= c < "13:00" for c in clock)
    utc = history(
        tickers=["0700.HK"], flds=["PX_LAST"], start="2024-03-08", end="2024-03-08", freq="5m", output_tz="UTC"
    )
    assert utc.loc["PX_LAST"].index[0] == pd.Timestamp("2024-03-08 01:30")


def test_a_repeated_hour_is_refused_in_local_time_and_kept_apart_in_utc(yahoo_session):
    params = dict(tickers=["SPY"], flds=["PX_LAST"], start="2024-11-03", end="2024-11-03", freq="15M")
    with pytest.raises(ValueError, match=r"^Duplicate bar time 2024-11-03 01:00:00 for ticker 'SPY' .*output_tz='UTC'"):
        history(**params)
    utc = history(**params, output_tz="UTC").loc["PX_LAST", "SPY"]
    # 00:30 EDT is 04:30 UTC; the second 01:00 (EST) is 06:00 UTC; 02:00 EST is 07:00 UTC.
    assert list(utc.index) == list(pd.date_range("2024-11-03 04:30", "2024-11-03 07:00", freq="15min"))
    assert list(utc) == column("SPY", "15m", "close")


def test_a_time_of_day_bound_is_inclusive(yahoo_session):
    frame = history(tickers=["0700.HK"], flds=["PX_OPEN"], start="2024-03-08 11:50", end="2024-03-08T13:05", freq="5M")
    assert list(frame.loc["PX_OPEN"].index.strftime("%H:%M")) == ["11:50", "11:55", "13:00", "13:05"]


def test_one_minute_bars_within_yahoos_window(yahoo_session):
    frame = history(tickers=["MSFT"], flds=["PX_HIGH", "PX_LOW"], start=RECENT, end=RECENT, freq="1M")
    assert list(frame.loc["PX_HIGH", "MSFT"]) == column("MSFT", "1m", "high")
    assert frame.loc["PX_LOW"].index[0] == pd.Timestamp(f"{RECENT} 09:30")
    assert frame.attrs["pelorin_meta"]["freq"] == "1M"
    symbol, query = yahoo_session.chart_requests()[-1]
    assert (symbol, query["interval"]) == ("MSFT", "1m")


@pytest.mark.parametrize(
    "start, end, message",
    [
        (
            "2024-03-01",
            "2024-03-02",
            "Yahoo Finance 1m data is only available within the last 60 days; start 2024-03-01",
        ),
        (
            str((pd.Timestamp.now().normalize() - pd.Timedelta(days=9)).date()),
            str(pd.Timestamp.now().date()),
            "Yahoo Finance 1m data is limited to 7 days per request; requested span is 10 days",
        ),
        ("2024-03-02", "2024-03-01", "start '2024-03-02' is after end '2024-03-01'"),
    ],
)
def test_one_minute_guard_refuses_before_any_request(yahoo_session, start, end, message):
    seen = len(yahoo_session.requests)
    with pytest.raises(ValueError) as err:
        history(tickers=["MSFT"], flds=["PX_LAST"], start=start, end=end, freq="1m")
    assert str(err.value).startswith(message)
    assert len(yahoo_session.requests) == seen


@pytest.mark.parametrize(
    "tickers, start, end, named, not_named",
    [
        (["AAPL", "NOPE"], "2024-03-07", "2024-03-12", ["'NOPE'"], ["'AAPL'"]),  # Yahoo's 404 error envelope
        (["AAPL"], "2024-04-08", "2024-04-09", ["'AAPL'"], []),  # a range without bars
        (["0700.HK", "ZZZZ"], "2024-03-07", "2024-03-07", ["'ZZZZ'"], ["'0700.HK'"]),
    ],
)
def test_unknown_tickers_and_empty_ranges_are_named(yahoo_session, tickers, start, end, named, not_named):
    hidden = yf.config.debug.hide_exceptions
    with pytest.raises(ValueError) as err:
        history(tickers=tickers, flds=["PX_LAST"], start=start, end=end)
    # The channel asks yfinance to raise for the call only; the caller's yfinance setting is back.
    assert yf.config.debug.hide_exceptions == hidden
    message = str(err.value)
    assert message.startswith(f"Channel `yahoo` has no daily bars between {start} and {end} for ")
    assert all(n in message for n in named)
    assert not any(n in message for n in not_named)


def test_snapshot_is_the_latest_bar_per_ticker(yahoo_session):
    frame = run_operation("yahoo", "get_data", {"tickers": ["AAPL", "0700.HK"], "flds": ["PX_LAST", "PX_VOLUME"]})
    assert list(frame.index) == ["AAPL", "0700.HK"]
    assert list(frame.columns) == ["PX_LAST", "PX_VOLUME"]
    assert frame.loc["AAPL", "PX_LAST"] == column("AAPL", "1d", "close")[-1]
    assert frame.loc["0700.HK", "PX_VOLUME"] == column("0700.HK", "1d", "volume")[-1]
    meta = frame.attrs["pelorin_meta"]
    assert meta["frame_schema"] == "snapshot"
    assert meta["exchange_tz"] == {"AAPL": NY, "0700.HK": HK}
    with pytest.raises(ValueError, match=r"'NOPE'"):
        run_operation("yahoo", "get_data", {"tickers": ["NOPE"], "flds": ["PX_LAST"]})


@pytest.mark.parametrize(
    "params, error, match",
    [
        (dict(flds=["PX_TURNOVER"]), ValueError, r"^Unsupported field `PX_TURNOVER`"),
        (dict(freq="1W"), ValueError, r"^Unsupported intraday freq `1W` for Yahoo"),
        (dict(freq="5m", output_tz="Asia/Tokyo"), ValueError, r"^output_tz must be None"),
        (dict(start=20240307), TypeError, r"^start must be"),
        (dict(end="yesterday"), ValueError, r"^end 'yesterday' is not a date"),
        (dict(start="2024-03-12", end="2024-03-07"), ValueError, r"^start '2024-03-12' is after end '2024-03-07'$"),
    ],
)
def test_bad_input_is_refused_before_any_request(yahoo_session, params, error, match):
    seen = len(yahoo_session.requests)
    full = {**dict(tickers=["AAPL"], flds=["PX_LAST"], start="2024-03-07", end="2024-03-12"), **params}
    with pytest.raises(error, match=match):
        history(**full)
    assert len(yahoo_session.requests) == seen


def test_an_unreachable_server_is_not_taken_for_a_missing_ticker(standin, monkeypatch):
    gone = YahooStandin().start()
    session = gone.session()
    gone.stop()
    monkeypatch.setattr(yahoo, "SESSION", session)
    with pytest.raises(requests.exceptions.ConnectionError):
        history(tickers=["IBM"], flds=["PX_LAST"], start="2024-03-07", end="2024-03-12")


def test_overlapping_calls_keep_raising_and_leave_the_callers_setting(yahoo_session, monkeypatch):
    # Call A starts first and ends first, while call B, started in between, is still waiting on its server,
    # which then goes away: B must still see the failure, and the caller's yfinance setting must be back.
    import threading

    a_waiting, b_waiting, a_done = threading.Event(), threading.Event(), threading.Event()
    session = yahoo_session.session()
    adapter = session.get_adapter("https://query2.finance.yahoo.com")
    send = adapter.send

    def paced_send(request, **kwargs):
        if "/v8/finance/chart/PACED" in request.url and not a_waiting.is_set():
            a_waiting.set()
            b_waiting.wait(CALL_WAIT)
        if "/v8/finance/chart/SLOW" in request.url:
            b_waiting.set()
            a_done.wait(CALL_WAIT)
            raise requests.exceptions.ConnectionError("the server went away")
        return send(request, **kwargs)

    monkeypatch.setattr(adapter, "send", paced_send)
    monkeypatch.setattr(yahoo, "SESSION", session)
    # A symbol of its own: yfinance keeps replies for past ranges in memory, so a symbol asked before
    # would not reach the transport at all.
    yahoo_session.add_symbol("PACED", NY, {"1d": synthetic_bars(US_DAYS, seed=7)})
    hidden = yf.config.debug.hide_exceptions
    outcome = {}

    def call(name, ticker):
        try:
            outcome[name] = history(tickers=[ticker], flds=["PX_LAST"], start="2024-03-07", end="2024-03-12")
        except Exception as exc:
            outcome[name] = exc

    a = threading.Thread(target=call, args=("a", "PACED"))
    b = threading.Thread(target=call, args=("b", "SLOW"))
    a.start()
    assert a_waiting.wait(CALL_WAIT)
    b.start()
    a.join(CALL_WAIT)
    a_done.set()
    b.join(CALL_WAIT)
    assert isinstance(outcome["a"], pd.DataFrame), outcome
    assert isinstance(outcome["b"], requests.exceptions.ConnectionError), outcome
    assert yf.config.debug.hide_exceptions == hidden



# -- many tickers at once ----------------------------------------------------------------------------------------------


def pool_history(tickers, **extra):
    # yfinance answers a repeated request for a past range from its in-memory cache: every call here asks the server.
    YfData.cache_get.cache_clear()
    return yahoo.get_historical_data(tickers, ["PX_OPEN", "PX_LAST", "PX_VOLUME"], "2024-03-04", "2024-03-08", **extra)


def chart_symbols(server, seen):
    """The symbols asked for since request ``seen``, in the order first asked (a zone lookup may come first)."""
    return list(dict.fromkeys(symbol for symbol, _ in server.chart_requests()[seen:]))


@pytest.mark.parametrize("workers", [2, 5, 12])
def test_a_pool_gives_the_frame_of_one_ticker_after_another(yahoo_session, workers):
    seen = len(yahoo_session.chart_requests())
    one_by_one = pool_history(POOL, max_workers=1)
    # One worker: one request per ticker, in the requested order.
    assert chart_symbols(yahoo_session, seen) == POOL
    pooled = pool_history(POOL, max_workers=workers)
    pd.testing.assert_frame_equal(pooled, one_by_one)
    assert pooled.attrs == one_by_one.attrs
    assert list(pooled.columns) == POOL
    for i, symbol in enumerate(POOL):
        assert pooled.loc["PX_LAST", symbol].dropna().tolist() == column_of(symbol, i, "close")


def yfinance_frame(tickers, fields, start, end):
    """The wide frame built from yfinance's own per-ticker frames with plain pandas: the channel's expected result."""
    histories = {
        t: yf.Ticker(t, session=yahoo.SESSION).history(start=start, end=end, auto_adjust=False, actions=False)
        for t in tickers
    }
    names = {"PX_OPEN": "Open", "PX_HIGH": "High", "PX_LOW": "Low", "PX_LAST": "Close", "PX_VOLUME": "Volume"}
    per_field = {}
    for field in fields:
        columns = {}
        for t, h in histories.items():
            column = h[names[field]].copy()
            column.index = pd.DatetimeIndex(column.index).tz_localize(None)
            columns[t] = column
        per_field[field] = pd.concat(columns, axis=1)
    wide = pd.concat(per_field, names=["FLDS", "DATE"])
    wide.columns.name = None
    return wide


@pytest.mark.parametrize("fields", [
    ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"],
    ["PX_VOLUME", "PX_LAST"],  # an int64 field before a float64 one
    ["PX_VOLUME"],  # every field int64
    ["PX_LAST"],
])
@pytest.mark.parametrize("tickers", [POOL[:6], [POOL[0], POOL[3]]], ids=["unequal-dates", "same-dates"])
def test_the_frame_holds_yfinances_own_values_and_types(yahoo_session, fields, tickers):
    YfData.cache_get.cache_clear()
    got = yahoo.get_historical_data(tickers, fields, "2024-03-04", "2024-03-08", max_workers=3)
    expected = yfinance_frame(tickers, fields, "2024-03-04", "2024-03-09")
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_index_type=False)


def column_of(symbol, i, field):
    index = {"open": 1, "close": 4}[field]
    return [bar[index] for bar in synthetic_bars(POOL_DAYS[i % 3:], seed=100 + i)]


def test_progress_counts_tickers_on_the_callers_thread(yahoo_session):
    calls = []
    pool_history(POOL, max_workers=4, progress=lambda done, total: calls.append((done, total, threading.get_ident())))
    assert [(done, total) for done, total, _ in calls] == [(k, len(POOL)) for k in range(len(POOL) + 1)]
    assert {thread for _, _, thread in calls} == {threading.get_ident()}


@pytest.mark.parametrize("workers", [1, 4])
def test_a_pool_names_every_ticker_without_bars_after_trying_all(yahoo_session, workers):
    tickers = POOL[:3] + ["NOPE"] + POOL[3:6] + ["ZZZZ"] + POOL[6:]
    seen = len(yahoo_session.chart_requests())
    with pytest.raises(ValueError) as err:
        pool_history(tickers, max_workers=workers)
    message = str(err.value)
    assert message.startswith("Channel `yahoo` has no daily bars between 2024-03-04 and 2024-03-08 for 'NOPE' (")
    assert "), 'ZZZZ' (" in message and not any(repr(t) in message for t in POOL)
    assert sorted(chart_symbols(yahoo_session, seen)) == sorted(tickers)


class Stop(Exception):
    pass


@pytest.mark.parametrize("workers", [1, 3])
def test_an_exception_from_progress_stops_the_pool(yahoo_session, workers):
    def progress(done, total):
        if done == 2:
            raise Stop()

    seen = len(yahoo_session.chart_requests())
    with pytest.raises(Stop):
        pool_history(POOL, max_workers=workers, progress=progress)
    asked = chart_symbols(yahoo_session, seen)
    if workers == 1:
        assert asked == POOL[:2]
    # Nothing is left running: every thread of the pool has ended when the call returns.
    assert not [t for t in threading.enumerate() if t.name.startswith("pelorin-yahoo")]


@pytest.mark.parametrize(
    "extra, error, message",
    [
        (dict(max_workers=0), ValueError, "max_workers must be None or a positive int, got 0"),
        (dict(max_workers="4"), TypeError, "max_workers must be None or a positive int, got str"),
        (dict(max_workers=True), TypeError, "max_workers must be None or a positive int, got bool"),
        (
            dict(progress=5),
            TypeError,
            "progress must be None or a callable progress(done_tickers, total_tickers), got int",
        ),
    ],
)
def test_bad_pool_settings_are_refused_before_any_request(yahoo_session, extra, error, message):
    seen = len(yahoo_session.requests)
    with pytest.raises(error) as err:
        pool_history(POOL, **extra)
    assert str(err.value) == message
    assert len(yahoo_session.requests) == seen


# -- a busy Yahoo: throttles, hung replies, bad bodies -----------------------------------------------------------------

BUSY = POOL[:8]


@pytest.fixture
def busy(standin, monkeypatch):
    """A stand-in of this test's own (its faults reach no other test), retries with tiny waits, a short timeout."""
    monkeypatch.setenv("PELORIN_YAHOO_RETRY_WAIT", "0.001")
    monkeypatch.setenv("PELORIN_YAHOO_RETRY_SECONDS", "30")
    monkeypatch.setattr(yahoo, "TIMEOUT", 0.5)  # a hung reply times out soon; the stand-in answers in microseconds
    with YahooStandin() as server:
        server.hang_seconds = 5
        for i, symbol in enumerate(BUSY):
            server.add_symbol(symbol, NY, {"1d": synthetic_bars(POOL_DAYS[i % 3:], seed=100 + i)})
        monkeypatch.setattr(yahoo, "SESSION", server.session())
        YfData.cache_get.cache_clear()
        yield server
    YfData.cache_get.cache_clear()


def busy_history(tickers=BUSY, **extra):
    return yahoo.get_historical_data(tickers, ["PX_OPEN", "PX_LAST", "PX_VOLUME"], "2024-03-04", "2024-03-08", **extra)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_429s_and_a_hung_reply_give_the_frame_of_a_clean_run(busy, seed):
    clean = busy_history(max_workers=1)
    YfData.cache_get.cache_clear()
    busy.throttle(0.2, seed=seed)
    busy.fail_next("hang", BUSY[3])
    got = busy_history(max_workers=4)
    pd.testing.assert_frame_equal(got, clean)
    # The faults did happen: the frame came through them.
    assert ("hang", BUSY[3]) in busy.faults and any(fault == "429" for fault, _ in busy.faults)


@pytest.mark.parametrize("fault", ["429", "truncate", "drop", "hang"])
def test_a_failed_reply_is_asked_again(busy, fault):
    clean = busy_history(max_workers=1)
    YfData.cache_get.cache_clear()
    for _ in range(2):  # yfinance itself asks once more after a 429
        busy.fail_next(fault, BUSY[1])
    pd.testing.assert_frame_equal(busy_history(max_workers=2), clean)
    assert busy.faults.count((fault, BUSY[1])) >= 1


def test_a_truncated_reply_is_not_kept_for_the_next_call(busy, monkeypatch):
    monkeypatch.setenv("PELORIN_YAHOO_RETRY_SECONDS", "0")  # no retry: the next call must ask Yahoo again
    busy.fail_next("truncate", BUSY[0])
    with pytest.raises(VendorError, match=r"'P00' \(malformed reply\)"):
        busy_history([BUSY[0]])
    seen = len(busy.chart_requests())
    frame = busy_history([BUSY[0]])
    assert frame.loc["PX_LAST", BUSY[0]].tolist() == column_of(BUSY[0], 0, "close")
    assert len(busy.chart_requests()) > seen


@pytest.mark.parametrize(
    "fault, error, cause",
    [
        ("429", VendorThrottled, "throttled"),
        ("truncate", VendorError, "malformed reply"),
        ("drop", VendorError, "connection dropped"),
        ("hang", VendorError, "timed out"),
    ],
)
def test_tickers_still_failing_are_named_with_their_cause(busy, monkeypatch, fault, error, cause):
    monkeypatch.setenv("PELORIN_YAHOO_RETRY_SECONDS", "0")
    for _ in range(2):
        busy.fail_next(fault, BUSY[1])
    with pytest.raises(error) as err:
        busy_history([BUSY[0], BUSY[1], "NOPE"], max_workers=1)
    assert type(err.value) is error and isinstance(err.value, RuntimeError)
    assert (err.value.vendor, err.value.tickers) == ("yahoo", [BUSY[1], "NOPE"])
    assert err.value.causes[BUSY[1]] == cause and err.value.causes["NOPE"].startswith("refused: ")
    message = str(err.value)
    assert message.startswith("Channel `yahoo` ") and f"'{BUSY[1]}' ({cause})" in message
    assert "'NOPE' (refused: " in message and f"'{BUSY[0]}'" not in message
    assert (err.value.retry_after is not None) is (error is VendorThrottled)


@pytest.mark.parametrize("through_store", [False, True])
def test_partial_returns_what_arrived_and_names_what_did_not(busy, monkeypatch, tmp_path, through_store):
    extra = {"store": str(tmp_path / "bars")} if through_store else {}
    clean = busy_history(max_workers=1)
    YfData.cache_get.cache_clear()
    monkeypatch.setenv("PELORIN_YAHOO_RETRY_SECONDS", "0")
    for _ in range(2):  # as in the test above: a ticker's first chart request may be its zone's
        busy.fail_next("429", BUSY[1])
        busy.fail_next("truncate", BUSY[4])
    with pytest.warns(PartialHistoryWarning) as warned:
        got = busy_history(max_workers=2, on_error="partial", **extra)
    kept = [t for t in BUSY if t not in (BUSY[1], BUSY[4])]
    pd.testing.assert_frame_equal(got, clean[kept], check_exact=True)
    assert got.attrs["pelorin_failed"] == {BUSY[1]: "throttled", BUSY[4]: "malformed reply"}
    assert got.attrs["pelorin_meta"] == clean.attrs["pelorin_meta"]
    (message,) = [str(w.message) for w in warned if w.category is PartialHistoryWarning]
    assert message.startswith("Channel `yahoo` was throttled by its vendor: 'P01' (throttled), 'P04' (malformed reply)")
    assert message.endswith(f"the frame holds the other {len(kept)} of {len(BUSY)} tickers "
                            "(on_error='partial', attrs['pelorin_failed'])")
    if through_store:
        # What was left out is not taken for a range without bars: the next call asks for it again
        # (with a budget for the faults still queued).
        monkeypatch.setenv("PELORIN_YAHOO_RETRY_SECONDS", "30")
        seen = len(busy.chart_requests())
        pd.testing.assert_frame_equal(busy_history(**extra), clean, check_exact=True)
        assert {s for s, _ in busy.chart_requests()[seen:]} == {BUSY[1], BUSY[4]}


@pytest.mark.parametrize("on_error, error, message", [
    ("ignore", ValueError, "on_error must be 'raise' or 'partial', got 'ignore'"),
    (1, TypeError, "on_error must be 'raise' or 'partial' (str) or None, got int"),
])
def test_on_error_takes_raise_or_partial(busy, on_error, error, message):
    with pytest.raises(error) as raised:
        busy_history(on_error=on_error)
    assert str(raised.value) == message
    assert busy.chart_requests() == []


def test_partial_still_raises_when_nothing_arrived(busy, monkeypatch):
    monkeypatch.setenv("PELORIN_YAHOO_RETRY_SECONDS", "0")
    busy.throttle(1.0)
    with pytest.raises(VendorThrottled):
        busy_history(tickers=BUSY[:2], on_error="partial")


def test_a_throttle_to_the_end_is_one_error_with_the_wait_to_try_after(busy, monkeypatch):
    monkeypatch.setenv("PELORIN_YAHOO_RETRY_SECONDS", "0.05")
    busy.throttle(1.0)
    with pytest.raises(VendorThrottled) as err:
        busy_history(max_workers=3)
    assert err.value.tickers == BUSY
    assert set(err.value.causes.values()) == {"throttled"}
    assert err.value.retry_after > 0
    assert str(err.value).startswith("Channel `yahoo` was throttled by its vendor: 'P00' (throttled), ")


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("PELORIN_YAHOO_RETRY_SECONDS", "-1",
         "Environment variable PELORIN_YAHOO_RETRY_SECONDS must be a number of seconds, 0 or more"),
        ("PELORIN_YAHOO_RETRY_WAIT", "soon", "Environment variable PELORIN_YAHOO_RETRY_WAIT must be a number"),
        ("PELORIN_YAHOO_WORKERS", "0", "Environment variable PELORIN_YAHOO_WORKERS must be a positive integer, got 0"),
    ],
)
def test_bad_retry_settings_are_refused_before_any_request(busy, monkeypatch, name, value, message):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as err:
        busy_history()
    assert str(err.value) == message
    assert busy.requests == []
