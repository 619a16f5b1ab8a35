"""The tushare channel end to end: run_operation -> the tushare Pro client -> loopback stand-in of its JSON API."""

import math

import pandas as pd
import pytest

# tushare is pinned in tests/requirements.txt: without it this module fails to import, it is not skipped.
from pelorin_data._errors import VendorError, VendorThrottled
from pelorin_data.capabilities import run_operation
from pelorin_data.vendors.tushare import standin as standin_module
from pelorin_data.vendors.tushare.standin import TushareStandin, synthetic_daily, trading_days
from pelorin_data.vendors import tushare

SH, SZ = "600000.SH", "000001.SZ"
TOKEN = "test-token-7f3a"
ROWS = {
    SH: synthetic_daily(SH, trading_days("20240102", "20240329"), seed=1),
    SZ: synthetic_daily(SZ, trading_days("20240102", "20240329"), seed=2),
}


@pytest.fixture
def server(monkeypatch):
    monkeypatch.delenv("TUSHARE_TOKEN", raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")  # the client posts with requests, which honours proxy settings
    # The stand-in has no quota unless a test sets one: neither has the channel's pacing.
    monkeypatch.setenv("PELORIN_TUSHARE_DAILY_PER_MINUTE", "1000000")
    with TushareStandin(token=TOKEN) as ts:
        for rows in ROWS.values():
            ts.add_daily(rows)
        monkeypatch.setenv("TUSHARE_API_URL", ts.url)
        yield ts


def daily(**params):
    base = dict(tickers=[SH], flds=["PX_LAST"], start="2024-01-02", end="2024-01-31", token=TOKEN)
    return run_operation("tushare", "get_historical_data", {**base, **params})


def served(ticker, column, first, last):
    return [r[column] for r in ROWS[ticker] if first <= r["trade_date"] <= last]


def test_daily_bars_in_tushares_own_units(server):
    frame = daily(tickers=[SH, SZ], flds=["PX_OPEN", "PX_LAST", "PX_VOLUME", "PX_TURNOVER"], end="2024-01-10")
    assert frame.index.names == ["FLDS", "DATE"]
    assert list(frame.columns) == [SH, SZ]
    assert list(frame.index.get_level_values("FLDS").unique()) == ["PX_OPEN", "PX_LAST", "PX_VOLUME", "PX_TURNOVER"]
    days = frame.loc["PX_LAST"].index
    assert list(days) == [pd.Timestamp(d) for d in trading_days("20240102", "20240110")]
    for ticker in (SH, SZ):
        assert list(frame.loc["PX_OPEN", ticker]) == served(ticker, "open", "20240102", "20240110")
        assert list(frame.loc["PX_LAST", ticker]) == served(ticker, "close", "20240102", "20240110")
        # vol in lots and amount in thousands of yuan, not rescaled
        assert list(frame.loc["PX_VOLUME", ticker]) == served(ticker, "vol", "20240102", "20240110")
        assert list(frame.loc["PX_TURNOVER", ticker]) == served(ticker, "amount", "20240102", "20240110")
    assert frame.attrs["pelorin_meta"] == {
        "freq": "1D",
        "index_semantics": "calendar_date",
        "output_tz": None,
        "exchange_tz": "Asia/Shanghai",
        "frame_schema": "ohlcv_wide",
    }
    (request,) = server.requests
    assert request["path"] == "/dataapi/daily"
    assert request["api_name"] == "daily"
    assert request["token"] == TOKEN
    assert request["params"]["ts_code"] == f"{SH},{SZ}"
    assert (request["params"]["start_date"], request["params"]["end_date"]) == ("20240102", "20240110")
    assert request["fields"].split(",") == ["ts_code", "trade_date", "open", "close", "vol", "amount"]


@pytest.mark.parametrize("row_limit", [1, 7, 40, 59])
def test_paging_at_the_row_limit_loses_and_repeats_nothing(server, monkeypatch, row_limit):
    server.row_limit = row_limit
    monkeypatch.setattr(tushare, "ROW_LIMIT", row_limit)
    frame = daily(tickers=[SH, SZ], flds=["PX_LAST"], start="2024-01-02", end="2024-03-29")
    for ticker in (SH, SZ):
        assert list(frame.loc["PX_LAST", ticker]) == served(ticker, "close", "20240102", "20240329")
    assert len(server.requests) > 1
    # Every reply came back under the limit, so none was cut short.
    pieces = [(r["params"]["ts_code"], r["params"]["start_date"], r["params"]["end_date"]) for r in server.requests]
    assert len(set(pieces)) == len(pieces)


def test_token_from_the_environment(server, monkeypatch):
    monkeypatch.setenv("TUSHARE_TOKEN", TOKEN)
    frame = daily(token="")
    assert list(frame.loc["PX_LAST", SH]) == served(SH, "close", "20240102", "20240131")
    assert server.requests[0]["token"] == TOKEN


def test_missing_token_is_refused_before_any_request(server):
    with pytest.raises(ValueError, match=r"^Tushare Pro needs a token: pass token= or set TUSHARE_TOKEN"):
        daily(token="")
    assert server.requests == []


@pytest.mark.parametrize(
    "failure, token",
    [
        (None, "wrong-token"),
        (standin_module.NO_PERMISSION, TOKEN),
    ],
)
def test_error_replies_become_one_clear_error_without_the_token(server, failure, token):
    if failure is not None:
        server.fail_next(*failure)
    code, msg = failure or standin_module.BAD_TOKEN
    with pytest.raises(RuntimeError) as err:
        daily(token=token)
    assert str(err.value) == f"Tushare Pro refused `daily` for {SH} 20240102-20240131: {msg}"
    assert token not in str(err.value) and token not in repr(err.value)
    assert len(server.requests) == 1  # a refusal is never asked again


@pytest.mark.parametrize("status", [403, 502])
def test_an_http_error_status_is_not_taken_for_an_empty_range(server, monkeypatch, status):
    # The client turns an HTTP error into an empty frame; inside a paged range that would lose rows quietly.
    server.row_limit = 7
    monkeypatch.setattr(tushare, "ROW_LIMIT", 7)
    server.fail_next_http(status)
    with pytest.raises(RuntimeError, match=r"^Tushare Pro answered `daily` for 600000.SH .* with an HTTP error status"):
        daily()
    assert len(server.requests) == 1


def test_unknown_ts_code_is_named(server):
    with pytest.raises(ValueError) as err:
        daily(tickers=[SH, "688999.SH"])
    assert "'688999.SH'" in str(err.value) and f"'{SH}'" not in str(err.value)


@pytest.mark.parametrize(
    "params, error, match",
    [
        (dict(freq="1M"), NotImplementedError, r"daily bars only"),
        (dict(freq="5m"), NotImplementedError, r"daily bars only"),
        (dict(flds=["NUM_TRDS"]), ValueError, r"^Unsupported field `NUM_TRDS`"),
        (dict(tickers=["600000.SH,000001.SZ"]), ValueError, r"is not a Tushare ts_code"),
        (dict(start="2024-02-01", end="2024-01-01"), ValueError, r"^start '2024-02-01' is after end '2024-01-01'$"),
        (dict(start=20240102), TypeError, r"^start must be"),
        (dict(output_tz="Asia/Shanghai"), ValueError, r"^output_tz must be None"),
        (dict(token=123), TypeError, r"^token must be str"),
    ],
)
def test_bad_input_is_refused_before_any_request(server, params, error, match):
    with pytest.raises(error, match=match):
        daily(**params)
    assert server.requests == []


@pytest.mark.parametrize("freq", [None, "1D", "d"])
def test_daily_frequencies_are_accepted(server, freq):
    assert daily(freq=freq).attrs["pelorin_meta"]["freq"] == "1D"


def test_api_url_must_be_http(server, monkeypatch):
    monkeypatch.setenv("TUSHARE_API_URL", "file:///etc/passwd")
    with pytest.raises(ValueError, match=r"^TUSHARE_API_URL must be an http:// or https:// address"):
        daily()
    assert server.requests == []


# -- a busy Tushare: quotas, hung replies, bad bodies ------------------------------------------------------------------


@pytest.fixture
def retrying(server, monkeypatch):
    monkeypatch.setenv("PELORIN_TUSHARE_RETRY_WAIT", "0.001")
    monkeypatch.setenv("PELORIN_TUSHARE_RETRY_SECONDS", "30")
    monkeypatch.setattr(tushare, "TIMEOUT", 0.5)  # a hung reply times out soon; the stand-in answers at once
    server.hang_seconds = 5
    return server


@pytest.mark.parametrize(
    "codes, first, last, row_limit",
    [
        (12, "20220103", "20231229", 600),  # 12 codes x 2 years
        (1, "20220103", "20231229", 100),
        (3, "20230102", "20231229", 50),
    ],
)
def test_every_full_reply_is_kept_and_only_the_rest_asked_for(server, monkeypatch, codes, first, last, row_limit):
    tickers = [f"{600100 + i}.SH" for i in range(codes)]
    days = trading_days(first, last)
    rows = {t: synthetic_daily(t, days, seed=10 + i) for i, t in enumerate(tickers)}
    for mine in rows.values():
        server.add_daily(mine)
    server.row_limit = row_limit
    monkeypatch.setattr(tushare, "ROW_LIMIT", row_limit)
    frame = daily(tickers=tickers, start=first, end=last)
    for t in tickers:
        assert list(frame.loc["PX_LAST", t]) == [r["close"] for r in rows[t]]
    # One batch of codes: the fewest replies the rows fit in, and at most one more for the cut days asked again.
    assert len(server.requests) <= math.ceil(codes * len(days) / row_limit) + 1


@pytest.mark.parametrize("fault", ["hang", "truncate", "drop", "quota"])
def test_a_failed_request_is_sent_again(retrying, fault):
    if fault == "quota":
        retrying.fail_next(*standin_module.RATE_LIMITED)
    else:
        retrying.fail_next_fault(fault)
    frame = daily(tickers=[SH, SZ])
    for ticker in (SH, SZ):
        assert list(frame.loc["PX_LAST", ticker]) == served(ticker, "close", "20240102", "20240131")
    assert len(retrying.requests) == 2


def test_a_call_larger_than_the_per_minute_quota_completes(retrying, monkeypatch):
    # A quota of 3 requests in a short "minute", and a call that needs more than 3.
    retrying.quota(3, 0.2)
    monkeypatch.setattr(tushare, "QUOTA_SECONDS", 0.25)
    monkeypatch.setenv("PELORIN_TUSHARE_DAILY_PER_MINUTE", "3")
    retrying.row_limit = 7
    monkeypatch.setattr(tushare, "ROW_LIMIT", 7)
    frame = daily(tickers=[SH, SZ], start="2024-01-02", end="2024-02-29")
    for ticker in (SH, SZ):
        assert list(frame.loc["PX_LAST", ticker]) == served(ticker, "close", "20240102", "20240229")
    assert len(retrying.requests) > 3


@pytest.mark.parametrize(
    "fault, error, cause",
    [
        ("quota", VendorThrottled, "throttled"),
        ("truncate", VendorError, "malformed reply"),
        ("hang", VendorError, "timed out"),
    ],
)
def test_codes_still_failing_are_named_with_their_cause(retrying, monkeypatch, fault, error, cause):
    monkeypatch.setenv("PELORIN_TUSHARE_RETRY_SECONDS", "0")
    if fault == "quota":
        retrying.fail_next(*standin_module.RATE_LIMITED)
    else:
        retrying.fail_next_fault(fault)
    with pytest.raises(error) as err:
        daily(tickers=[SH, SZ])
    assert type(err.value) is error and isinstance(err.value, RuntimeError)
    assert (err.value.vendor, err.value.tickers, set(err.value.causes.values())) == ("tushare", [SH, SZ], {cause})
    assert str(err.value).startswith("Channel `tushare` ") and f"'{SH}' ({cause}), '{SZ}' ({cause})" in str(err.value)
    assert TOKEN not in str(err.value) and TOKEN not in repr(err.value)
    assert len(retrying.requests) == 1
