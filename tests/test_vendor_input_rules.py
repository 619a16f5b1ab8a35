"""Hostile and careless input to the vendor adapters: refused with a clear error, never misread."""

import datetime as dt
import os
import sys
import threading

import pandas as pd
import pytest

from pelorin_data.api import sample_data_path
from pelorin_data.capabilities import run_operation
from pelorin_data.vendors import qmt

SAMPLE = sample_data_path()
DAILY = os.path.join(SAMPLE, "K_1D")
MINUTES = os.path.join(SAMPLE, "K_1M")
HK, ZC, SH = "HK.00700", "FUT.CBOT.ZC", "600000.SH"
DATE_FORMS = "YYYY-MM-DD, YYYYMMDD or an ISO date-time"


def read(**params):
    return run_operation("localcsv", "get_historical_data", params)


def daily(**params):
    return read(
        **{
            "tickers": [HK],
            "flds": ["PX_LAST"],
            "start": "2024-03-04",
            "end": "2024-03-08",
            "csv_path": DAILY,
            **params,
        }
    )


def minutes(**params):
    return read(
        **{
            "tickers": [HK],
            "flds": ["PX_LAST"],
            "start": "2024-03-08",
            "end": "2024-03-08",
            "csv_path": MINUTES,
            **params,
        }
    )


def write_tree(root, files):
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
    return root


@pytest.fixture
def bridge_calls(monkeypatch):
    """What the qmt adapter would send to the bridge; the bridge answers one bar per code, or no rows."""
    calls = []

    def call(operation, op, params, given):
        calls.append((op, params))
        if op != qmt.OP_MARKET_DATA:
            return {}
        one_bar = {"time": ["20240304"], **{f: [1.0] for f in params["field_list"]}}
        return {code: one_bar for code in params["stock_list"]}

    monkeypatch.setattr(qmt.bridge, "call", call)
    return calls


def qmt_history(**params):
    return run_operation(
        "qmt",
        "get_historical_data",
        {"tickers": [SH], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-08", **params},
    )


def qmt_datasets(**params):
    return run_operation("qmt", "get_datasets", {"tickers": [SH], "datasets": "Income", **params})


CALLERS = {
    "localcsv daily": daily,
    "localcsv intraday": minutes,
    "qmt history": qmt_history,
    "qmt datasets": qmt_datasets,
}


# Every channel's call with one ticker of its own, each pointed at a port nothing listens on: a request would fail.
NOWHERE = "http://127.0.0.1:9"
CHANNEL_CALLS = {
    "localcsv": ("get_historical_data", {"tickers": [HK], "csv_path": DAILY}),
    "yahoo": ("get_historical_data", {"tickers": ["AAPL"]}),
    "tushare": ("get_historical_data", {"tickers": [SH], "token": "t"}),
    "qmt": ("get_historical_data", {"tickers": [SH]}),
    "futu": ("get_historical_data", {"tickers": [HK], "host": "127.0.0.1", "port": 9}),
    "s3": ("get_datasets", {"tickers": ["US.AAPL"], "datasets": ["supplier"], "bucket": "some-bucket"}),
}
TAKE_MAX_WORKERS = ["localcsv", "yahoo", "futu", "s3"]


@pytest.fixture
def nowhere(monkeypatch, bridge_calls):
    monkeypatch.setenv("TUSHARE_API_URL", NOWHERE)
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", NOWHERE)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "k")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "s")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    return bridge_calls


def channel_call(channel, **params):
    operation, given = CHANNEL_CALLS[channel]
    bounds = {} if channel == "s3" else {"flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-08"}
    return run_operation(channel, operation, {**given, **bounds, **params})


@pytest.mark.parametrize("tickers", [[], ()], ids=repr)
@pytest.mark.parametrize("channel", CHANNEL_CALLS)
def test_an_empty_ticker_list_is_refused_on_every_channel(nowhere, channel, tickers):
    with pytest.raises(ValueError) as err:
        channel_call(channel, tickers=tickers)
    assert str(err.value) == "tickers must name at least one ticker"
    assert nowhere == []


@pytest.mark.parametrize("channel", CHANNEL_CALLS)
def test_start_after_end_has_one_message_on_every_channel(nowhere, channel):
    with pytest.raises(ValueError) as err:
        channel_call(channel, start="2024-03-09", end="2024-03-08")
    assert str(err.value) == "start '2024-03-09' is after end '2024-03-08'"
    assert nowhere == []


@pytest.mark.parametrize(
    ("max_workers", "error", "shown"),
    [(0, ValueError, "0"), (-1, ValueError, "-1"), (True, TypeError, "bool"), (2.0, TypeError, "float"),
     ("4", TypeError, "str")],
    ids=repr,
)
@pytest.mark.parametrize("channel", TAKE_MAX_WORKERS)
def test_max_workers_has_one_rule_on_every_channel(nowhere, channel, max_workers, error, shown):
    with pytest.raises(error) as err:
        channel_call(channel, max_workers=max_workers)
    assert type(err.value) is error
    assert str(err.value) == f"max_workers must be None or a positive int, got {shown}"


# -- dates -------------------------------------------------------------------------------------------------------------

BAD_DATES = [
    20240304,  # a number is no date (pandas would read nanoseconds after 1970)
    20240304.0,
    True,
    None,
    "",
    "   ",
    "NaT",
    pd.NaT,
    "04/03/2024",
    "2024-3-4",
    "2024-0304",
    "March 4, 2024",
    "2024-02-30",
    "yesterday",
]


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("bad", BAD_DATES, ids=repr)
@pytest.mark.parametrize("which", ["start", "end"])
def test_only_documented_date_forms_are_read(bridge_calls, caller, bad, which):
    if bad is None and caller == "qmt datasets":
        return  # optional there: None means the default range
    with pytest.raises((ValueError, TypeError)) as err:
        CALLERS[caller](**{which: bad})
    message = str(err.value)
    assert message.startswith(which + " ") and DATE_FORMS in message
    assert bridge_calls == []


@pytest.mark.parametrize(
    "value",
    [
        "2024-03-04",
        "20240304",
        " 2024-03-04 ",
        "2024-03-04T00:00",
        "2024-03-04 00:00:00",
        dt.date(2024, 3, 4),
        dt.datetime(2024, 3, 4),
        pd.Timestamp("2024-03-04"),
    ],
    ids=repr,
)
def test_every_accepted_date_form_means_the_same_day(bridge_calls, value):
    pd.testing.assert_frame_equal(daily(start=value), daily(start="2024-03-04"))
    qmt_history(start=value)
    assert bridge_calls[0][1]["start_time"] == "20240304"


@pytest.mark.parametrize("caller", CALLERS)
def test_start_after_end_is_refused(bridge_calls, caller):
    with pytest.raises(ValueError, match=r"^start '2024-03-09' is after end '2024-03-08'$"):
        CALLERS[caller](start="2024-03-09", end="2024-03-08")
    assert bridge_calls == []


def test_financial_start_after_today_is_refused(bridge_calls):
    with pytest.raises(ValueError, match=r"^start '2999-01-01' is after end \(today\)$"):
        qmt_datasets(start="2999-01-01")
    assert bridge_calls == []


def test_start_on_the_day_of_a_bare_end_date_is_not_after_it():
    frame = minutes(start="2024-03-08 15:59", end="2024-03-08")
    assert list(frame.index.get_level_values("DATETIME")) == [
        pd.Timestamp("2024-03-08 15:59"),
        pd.Timestamp("2024-03-08 16:00"),
    ]
    with pytest.raises(ValueError, match="is after end"):
        minutes(start="2024-03-08 10:00:01", end="2024-03-08 10:00")


@pytest.mark.parametrize(
    "bound",
    [
        "2024-03-08T10:00+08:00",
        "2024-03-08 10:00Z",
        "2024-03-08T10:00:00-0500",
        pd.Timestamp("2024-03-08 10:00", tz="Asia/Hong_Kong"),
        dt.datetime(2024, 3, 8, 10, tzinfo=dt.timezone.utc),
    ],
    ids=repr,
)
def test_bounds_with_an_offset_are_refused(bridge_calls, bound):
    for call in (minutes, qmt_history):
        with pytest.raises(ValueError, match=r"^start .* carries a time zone or UTC offset; .*wall clock"):
            call(start=bound)
    assert bridge_calls == []


@pytest.mark.parametrize(
    ("start", "end"),
    [
        ("0001-01-01", "9999-12-31"),
        ("00010101", "99991231"),
        (dt.date(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59)),
        ("1000-01-01T00:00", "3000-01-01 00:00"),
    ],
    ids=repr,
)
def test_wide_bounds_read_everything(bridge_calls, start, end):
    for call, csv_path in ((minutes, MINUTES), (daily, DAILY)):
        everything = call(start=start, end=end, tickers=[HK, ZC])
        expected = call(start="2024-01-01", end="2024-12-31", tickers=[HK, ZC])
        pd.testing.assert_frame_equal(everything, expected)
    qmt_history(start=start, end=end)
    assert bridge_calls[0][1]["start_time"][:4] in ("0001", "1000")


# -- flags and zones ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("flag", ["false", "False", "true", 0, 1, None, "", [False]], ids=repr)
def test_return_ohlcv_takes_a_real_bool_only(flag):
    with pytest.raises(TypeError, match=r"^return_ohlcv must be a bool \(True or False\)"):
        daily(return_ohlcv=flag)


@pytest.mark.parametrize("zone", ["utc", "Utc", "Asia/Tokyo", "", "GMT", 0], ids=repr)
@pytest.mark.parametrize("caller", ["localcsv daily", "localcsv intraday", "qmt history"])
def test_output_tz_is_none_or_utc(bridge_calls, caller, zone):
    with pytest.raises(ValueError, match=r"^output_tz must be None \(exchange-local times\) or 'UTC'"):
        CALLERS[caller](output_tz=zone)
    assert bridge_calls == []


@pytest.mark.parametrize("freq", [1, b"1D", ["1D"]], ids=repr)
@pytest.mark.parametrize("caller", ["localcsv daily", "localcsv intraday", "qmt history"])
def test_freq_is_text_or_none(bridge_calls, caller, freq):
    with pytest.raises(TypeError) as err:
        CALLERS[caller](freq=freq)
    assert str(err.value) == f"freq must be str or None, got {type(freq).__name__}"
    assert bridge_calls == []


@pytest.mark.parametrize("output_tz", [None, "UTC"])
@pytest.mark.parametrize("caller", ["localcsv daily", "localcsv intraday"])
@pytest.mark.parametrize("given", ["Mars/Base", {HK: "Mars/Base"}, {ZC: "America/Chicago", HK: "Mars/Base"}], ids=repr)
def test_exchange_tz_must_be_an_iana_zone(caller, output_tz, given):
    with pytest.raises(ValueError) as err:
        CALLERS[caller](tickers=[ZC, HK] if isinstance(given, dict) else [HK], exchange_tz=given, output_tz=output_tz)
    assert str(err.value) == (
        f"exchange_tz 'Mars/Base' for ticker {HK!r} is not an IANA time zone name (e.g. 'Asia/Hong_Kong')"
    )


def test_exchange_tz_entries_for_other_tickers_and_empty_text_do_no_harm():
    frame = minutes(exchange_tz={"SOMEONE.ELSE": "Mars/Base"}, output_tz="UTC")
    assert frame.attrs["pelorin_meta"]["exchange_tz"] == "Asia/Hong_Kong"
    assert minutes(exchange_tz="").attrs["pelorin_meta"]["exchange_tz"] == "Asia/Hong_Kong"


# -- offsets across a daylight-saving switch ---------------------------------------------------------------------------

# New York bars (ticker US.X, guessed zone America/New_York): the written wall clock and the offset in force.
SPRING = {
    "20240308": [("2024-03-08 15:59", "-05:00"), ("2024-03-08 16:00", "-05:00")],
    "20240311": [("2024-03-11 09:31", "-04:00"), ("2024-03-11 09:32", "-04:00")],
}
# 2024-11-03: the clocks go back at 02:00, 01:00-02:00 happens twice; the day file holds both offsets.
AUTUMN = {
    "20241101": [("2024-11-01 23:30", "-04:00")],
    "20241103": [
        ("2024-11-03 00:30", "-04:00"),
        ("2024-11-03 01:00", "-04:00"),
        ("2024-11-03 01:30", "-04:00"),
        ("2024-11-03 01:00", "-05:00"),
        ("2024-11-03 01:30", "-05:00"),
        ("2024-11-03 02:00", "-05:00"),
    ],
    "20241104": [("2024-11-04 09:30", "-05:00")],
}


def day_files(days, written):
    """The day files of US.X; ``written(day_index, wall, offset)`` gives one cell of the datetime column."""
    files = {}
    for i, (day, rows) in enumerate(days.items()):
        lines = [f"{written(i, wall, offset)},{n}" for n, (wall, offset) in enumerate(rows)]
        files[f"K_30M/US.X/{day}.csv"] = "datetime,close\n" + "\n".join(lines) + "\n"
    return files


WRITINGS = {
    "offsets": lambda i, wall, offset: wall.replace(" ", "T") + ":00" + offset,
    "compact offsets": lambda i, wall, offset: wall + offset.replace(":", ""),
    "naive then offsets": lambda i, wall, offset: wall if i == 0 else wall + offset,
    "offsets then naive": lambda i, wall, offset: wall + offset if i == 0 else wall,
}


# Exchange-local labels repeat in the autumn: only UTC output can hold them.
SWITCHES = [(SPRING, [None, "UTC"], w) for w in WRITINGS] + [(AUTUMN, ["UTC"], w) for w in WRITINGS]


@pytest.mark.parametrize(
    ("days", "outputs", "writing"),
    SWITCHES,
    ids=[f"{'spring' if d is SPRING else 'autumn'}-{w}" for d, _, w in SWITCHES],
)
def test_offset_files_give_the_frame_of_naive_local_files(tmp_path, days, outputs, writing):
    naive = write_tree(tmp_path / "naive", day_files(days, lambda i, wall, offset: wall))
    other = write_tree(tmp_path / "other", day_files(days, WRITINGS[writing]))
    first, last = min(days), max(days)
    for output_tz in outputs:
        params = dict(tickers=["US.X"], flds=["PX_LAST"], start=first, end=last, output_tz=output_tz)
        expected = read(**params, csv_path=str(naive / "K_30M"))
        got = read(**params, csv_path=str(other / "K_30M"))
        pd.testing.assert_frame_equal(got, expected)
        assert got.attrs == expected.attrs
    if days is SPRING:
        utc = read(**params, csv_path=str(other / "K_30M"))
        assert list(utc.index.get_level_values("DATETIME").strftime("%m-%d %H:%M")) == [
            "03-08 20:59",
            "03-08 21:00",
            "03-11 13:31",
            "03-11 13:32",
        ]


def test_one_offset_throughout_names_its_zone_and_differing_offsets_fall_back_to_the_guess(tmp_path):
    write_tree(
        tmp_path,
        {
            "K_1M/X/20240308.csv": "datetime,close\n2024-03-08T10:00+09:00,1\n",
            "K_1M/X/20240311.csv": "datetime,close\n2024-03-11T10:00+10:00,2\n",
        },
    )
    base = dict(tickers=["X"], flds=["PX_LAST"], csv_path=str(tmp_path / "K_1M"), output_tz="UTC")
    one = read(**base, start="2024-03-08", end="2024-03-08")
    assert one.attrs["pelorin_meta"]["exchange_tz"] == "UTC+09:00"
    both = read(**base, start="2024-03-08", end="2024-03-11")
    assert list(both.index.get_level_values("DATETIME")) == [
        pd.Timestamp("2024-03-08 01:00"),
        pd.Timestamp("2024-03-11 00:00"),
    ]
    assert both.attrs["pelorin_meta"].get("exchange_tz") is None


# -- file contents -----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cell", ["abc", "1,234.5", "12 USD", "True", "--"])
@pytest.mark.parametrize("column", ["close", "volume", "num_ticks"])
def test_non_numeric_cells_name_file_column_and_row(tmp_path, column, cell):
    rows = {"close": ["1.5", "1.6", "1.7"], "volume": ["10", "20", "30"], "num_ticks": ["1", "2", "3"]}
    rows[column][1] = f'"{cell}"'
    body = "\n".join(
        f"2024-03-0{d},{rows['close'][i]},{rows['volume'][i]},{rows['num_ticks'][i]}" for i, d in enumerate((4, 5, 6))
    )
    write_tree(tmp_path, {"K_1D/T/ohlcv.csv": "date,close,volume,num_ticks\n" + body + "\n"})
    path = str(tmp_path / "K_1D" / "T" / "ohlcv.csv")
    with pytest.raises(ValueError) as err:
        daily(tickers=["T"], flds=["PX_LAST", "PX_VOLUME", "NUM_TRDS"], csv_path=str(tmp_path / "K_1D"))
    assert str(err.value).startswith(
        f"File {path!r} (ticker 'T'): column {column!r} data row 2 holds {cell!r}, not a number"
    )


def test_unrequested_columns_are_not_judged(tmp_path):
    write_tree(tmp_path, {"K_1D/T/ohlcv.csv": "date,close,volume,turnover\n2024-03-04,1.5,n/a,lots\n"})
    frame = daily(tickers=["T"], csv_path=str(tmp_path / "K_1D"))
    assert frame.loc[("PX_LAST", pd.Timestamp("2024-03-04")), "T"] == 1.5


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"", "is empty"),
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00", "is not UTF-8 text"),
        ("date,close\n2024-03-04,1\n".encode("utf-16"), "is not UTF-8 text"),
        ("date,close\n2024-03-04,1\n".encode("utf-16-le"), "is not UTF-8 text: it holds NUL bytes"),
        (b"time,close\n2024-03-04,1\n", "has no 'date' or 'datetime' column"),
        (b'date,close\n"2024-03-04,1\n', "is not a readable CSV file"),
        (b"date,close\n04/03/2024,1\n", "data row 1 holds '04/03/2024'"),
        (b"date,close\n2024-03-04,1\n05/03/2024,2\n", "data row 2 holds '05/03/2024', not in the form of its first"),
        (b"date,close\n2024-03-04,1\n20240305,2\n", "data row 2 holds '20240305'"),
        (b"date,close\n2024-03-04,1\n,2\n", "data row 2 holds nan"),
        (b"date,close\n2024-02-30,1\n", "data row 1 holds '2024-02-30'"),
        (b"date,close\n2024-03-04T10:00+25:00,1\n", "data row 1 holds '2024-03-04T10:00+25:00'"),
        (b"date,close\n2024-03-04T10:00+08:00,1\n2024-03-05T10:00,2\n", "data row 2 holds '2024-03-05T10:00'"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_unreadable_files_name_the_ticker_and_the_file(tmp_path, content, message):
    write_tree(tmp_path, {"K_1D/T/ohlcv.csv": content})
    path = str(tmp_path / "K_1D" / "T" / "ohlcv.csv")
    with pytest.raises(ValueError) as err:
        daily(tickers=["T"], csv_path=str(tmp_path / "K_1D"))
    assert str(err.value).startswith(f"File {path!r} (ticker 'T')")
    assert message in str(err.value)


@pytest.mark.parametrize(
    ("written", "expected"),
    [
        ("2024-03-04", "2024-03-04"),
        ("20240304", "2024-03-04"),
        ("2024-03-04 00:00:00", "2024-03-04"),
        ("2024-03-04T15:00:00+08:00", "2024-03-04"),
    ],
)
def test_daily_files_accept_the_documented_forms(tmp_path, written, expected):
    write_tree(tmp_path, {"K_1D/T/ohlcv.csv": f"date,close\n{written},1\n"})
    frame = daily(tickers=["T"], csv_path=str(tmp_path / "K_1D"), start="2024-03-01")
    assert list(frame.index.get_level_values("DATE")) == [pd.Timestamp(expected)]


@pytest.mark.parametrize(
    "written",
    [
        "2024-03-08 10:00",
        "2024-03-08 10:00:00",
        "2024-03-08T10:00",
        "2024-03-08 10:00:00.000",
        "2024-03-08T10:00:00.000000000",
    ],
)
def test_intraday_files_accept_the_documented_forms(tmp_path, written):
    write_tree(tmp_path, {"K_1M/T/20240308.csv": f"datetime,close\n{written},1\n"})
    frame = minutes(tickers=["T"], csv_path=str(tmp_path / "K_1M"))
    assert list(frame.index.get_level_values("DATETIME")) == [pd.Timestamp("2024-03-08 10:00")]


# -- paths -------------------------------------------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "symlink") or sys.platform == "win32", reason="needs symlinks")
@pytest.mark.parametrize("swapped", ["file", "folder"])
@pytest.mark.parametrize(
    ("layout", "name", "inside", "outside"),
    [
        ("K_1D", "ohlcv.csv", "date,close\n2024-03-04,1\n", "date,close\n2024-03-04,666\n"),
        ("K_1M", "20240304.csv", "datetime,close\n2024-03-04 09:31:00,1\n",
         "datetime,close\n2024-03-04 09:31:00,666\n"),
    ],
)
def test_a_link_swapped_while_reading_never_leads_outside(tmp_path, swapped, layout, name, inside, outside):
    """A second thread keeps swapping a path below csv_path between real data and a link out of it."""
    write_tree(tmp_path, {f"outside/{name}": outside, f"{layout}/T/{name}": inside})
    folder = tmp_path / layout / "T"
    stop = threading.Event()

    def swap_file():
        # Renames only: the file is always there, either real data or a link out of csv_path.
        target, spare = folder / name, folder / "spare.tmp"
        while not stop.is_set():
            spare.write_text(inside)
            os.replace(spare, target)
            os.symlink(tmp_path / "outside" / name, spare)
            os.replace(spare, target)

    def swap_folder():
        parked, link = tmp_path / layout / "parked.tmp", tmp_path / layout / "link.tmp"
        os.symlink(tmp_path / "outside", link)
        while not stop.is_set():
            os.replace(folder, parked)
            os.replace(link, folder)
            os.replace(folder, link)
            os.replace(parked, folder)

    seen = set()
    swapper = threading.Thread(target=swap_file if swapped == "file" else swap_folder)
    swapper.start()
    try:
        for _ in range(3000):
            try:
                got = read(tickers=["T"], flds=["PX_LAST"], start="2024-03-04", end="2024-03-04",
                           csv_path=str(tmp_path / layout))
                seen.update(got.loc["PX_LAST", "T"].tolist())
            except (ValueError, OSError):  # refused, or caught between two renames
                pass
    finally:
        stop.set()
        swapper.join()
    assert 666 not in seen


@pytest.mark.parametrize(
    ("ticker", "hint"),
    [
        ("HK.0070", "close names: 'HK.00700'"),
        ("US.APPL", "close names: 'US.AAPL'"),
        ("QQQQQQQQQQ", "it holds 5 ticker folders"),
    ],
)
def test_missing_ticker_folder_suggests_close_names(ticker, hint):
    with pytest.raises(FileNotFoundError) as err:
        daily(tickers=[ticker])
    assert f"No folder for ticker {ticker!r} in csv_path ({hint}" in str(err.value)
    assert err.value.filename == os.path.join(DAILY, ticker)


def test_a_tilde_in_csv_path_is_the_home_folder(tmp_path, monkeypatch):
    write_tree(tmp_path, {"K_1D/T/ohlcv.csv": "date,close\n2024-03-04,1\n"})
    monkeypatch.setenv("HOME", str(tmp_path))
    frame = daily(tickers=["T"], csv_path="~/K_1D")
    assert frame.loc[("PX_LAST", pd.Timestamp("2024-03-04")), "T"] == 1


# -- names in messages -------------------------------------------------------------------------------------------------

FORGED = "X\nerror: fake"


@pytest.mark.parametrize(
    "case",
    ["missing folder", "bad zone", "no zone for UTC", "duplicate label", "bad cell", "qmt reply"],
)
def test_names_in_messages_cannot_forge_lines(tmp_path, monkeypatch, case):
    root = tmp_path / "K_1M"
    files = {
        "duplicate label": "datetime,close\n2024-03-08 10:00,1\n2024-03-08 10:00,2\n",
        "bad cell": "datetime,close\n2024-03-08 10:00,one\n",
    }
    folder = "OTHER" if case == "missing folder" else FORGED
    write_tree(tmp_path, {f"K_1M/{folder}/20240308.csv": files.get(case, "datetime,close\n2024-03-08 10:00,1\n")})
    call = dict(tickers=[FORGED], csv_path=str(root))
    with pytest.raises(Exception) as err:
        if case == "qmt reply":
            monkeypatch.setattr(qmt.bridge, "call", lambda *args: {FORGED: [1]})
            qmt.get_divid_factors([FORGED])
        elif case == "bad zone":
            minutes(**call, exchange_tz="Mars/Base\nerror: fake")
        elif case == "no zone for UTC":
            minutes(**call, output_tz="UTC")
        else:
            minutes(**call)
    message = str(err.value)
    assert "\n" not in message
    assert repr(FORGED) in message


@pytest.mark.parametrize(
    ("caller", "param"),
    [("localcsv daily", "flds"), ("qmt history", "flds"), ("qmt datasets", "datasets"), ("qmt datasets", "fields")],
)
def test_vocabulary_names_cannot_forge_lines(bridge_calls, caller, param):
    with pytest.raises(ValueError) as err:
        CALLERS[caller](**{param: ["PX_LAST" if param == "flds" else "Income", FORGED]})
    assert str(err.value) == f"{param}: {FORGED!r} is no valid name (it holds control characters)"
    assert bridge_calls == []


# -- bridge requests and replies ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("report_type", [True, 1, ["report_time"]], ids=repr)
def test_report_type_is_text(bridge_calls, report_type):
    with pytest.raises(TypeError, match="^report_type must be str or None"):
        qmt_datasets(report_type=report_type)
    assert bridge_calls == []


@pytest.mark.parametrize(
    "reply",
    [{SH: {"time": ["20240304"], "open": [1.0]}}, {SH: {"time": ["20240304"]}}],
)
def test_a_history_reply_without_a_requested_column_is_a_bridge_error(monkeypatch, reply):
    monkeypatch.setattr(qmt.bridge, "call", lambda *args: reply)
    with pytest.raises(RuntimeError, match=r"for '600000.SH' lacks the requested column\(s\) \['close'\]"):
        qmt_history()


@pytest.mark.parametrize("reply", [{SH: {"time": []}}, {SH: {}}, {}], ids=["no rows", "no columns", "code left out"])
def test_a_history_reply_without_rows_names_the_code(monkeypatch, reply):
    monkeypatch.setattr(qmt.bridge, "call", lambda *args: reply)
    with pytest.raises(ValueError) as err:
        qmt_history()
    assert str(err.value) == f"Channel `qmt` has no daily bars between 2024-03-04 and 2024-03-08 for {SH!r}"


# -- bridge settings ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("variable", ["QMT_REDIS_PORT", "QMT_REDIS_DB", "QMT_RPC_TIMEOUT"])
def test_a_bad_bridge_number_leaves_no_trace_of_its_value(monkeypatch, variable):
    secret = "hunter2-" + os.urandom(6).hex()
    monkeypatch.setenv(variable, secret)
    with pytest.raises(ValueError) as err:
        qmt.bridge_settings("get_divid_factors", {})
    chain, exc = [], err.value
    while exc is not None and exc not in chain:
        chain.append(exc)
        exc = exc.__cause__ or exc.__context__
    assert chain == [err.value] and err.value.__context__ is None
    for exc in chain:
        assert secret not in f"{exc!s} {exc!r} {exc.args!r}"
    assert str(err.value).startswith(f"Environment variable {variable} must be")
