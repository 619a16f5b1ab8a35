"""The tushare channel end to end: run_operation -> the tushare Pro client -> loopback stand-in of its JSON API."""

import pandas as pd
import pytest

# tushare is pinned in tests/requirements.txt: without it this module fails to import, it is not skipped.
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
        (standin_module.RATE_LIMITED, TOKEN),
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
