"""The localcsv channel: daily and intraday reads, zones, bar labels, long frames and path safety."""

import os
import sys

import pandas as pd
import pytest

from pelorin_data.api import load_api, sample_data_path
from pelorin_data.capabilities import run_operation
from pelorin_data.vendors import localcsv

SAMPLE = sample_data_path()
DAILY = os.path.join(SAMPLE, "K_1D")
MINUTES = os.path.join(SAMPLE, "K_1M")
ZC, HK = "FUT.CBOT.ZC", "HK.00700"


def read(**params):
    return run_operation("localcsv", "get_historical_data", params)


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def sample_csv(*parts):
    return pd.read_csv(os.path.join(SAMPLE, *parts))


def test_sample_data_is_installed_inside_the_package():
    import pelorin_data

    package = os.path.dirname(os.path.abspath(pelorin_data.__file__))
    assert os.path.dirname(SAMPLE) == package
    assert os.path.isfile(os.path.join(DAILY, ZC, "ohlcv.csv"))
    assert sorted(os.listdir(os.path.join(MINUTES, HK))) == ["20240307.csv", "20240308.csv", "20240311.csv"]
    with open(os.path.join(SAMPLE, "README.md"), encoding="utf-8") as fh:
        assert "SYNTHETIC" in fh.read()


def test_daily_read_matches_the_files():
    frame = read(
        tickers=[ZC, HK],
        flds=["PX_LAST", "PX_VOLUME", "NUM_TRDS"],
        start="2024-03-04",
        end="2024-03-08",
        csv_path=DAILY,
    )
    assert frame.index.names == ["FLDS", "DATE"]
    assert list(frame.columns) == [ZC, HK]
    assert list(frame.index.get_level_values("FLDS").unique()) == ["PX_LAST", "PX_VOLUME", "NUM_TRDS"]
    days = frame.loc["PX_LAST"].index
    assert list(days) == list(pd.date_range("2024-03-04", "2024-03-08"))
    assert days.tz is None
    for ticker, count in ((ZC, "num_ticks"), (HK, "num_trds")):
        raw = sample_csv("K_1D", ticker, "ohlcv.csv").set_index("date").loc["2024-03-04":"2024-03-08"]
        assert list(frame.loc["PX_LAST", ticker]) == list(raw["close"])
        assert list(frame.loc["PX_VOLUME", ticker]) == list(raw["volume"])
        assert list(frame.loc["NUM_TRDS", ticker]) == list(raw[count])
    assert frame.attrs["pelorin_meta"] == {
        "freq": "1D",
        "index_semantics": "calendar_date",
        "output_tz": None,
        "exchange_tz": {ZC: "America/Chicago", HK: "Asia/Hong_Kong"},
        "frame_schema": "ohlcv_wide",
    }


def test_the_api_object_is_the_vendor_module():
    api = load_api("localcsv")
    assert api.get_historical_data is localcsv.get_historical_data


def test_the_folder_layout_is_spelled_in_the_localcsv_package_only():
    import pathlib

    import pelorin_data
    from pelorin_data.vendors.localcsv import layout

    package = pathlib.Path(pelorin_data.__file__).resolve().parent
    home = package / "vendors" / "localcsv"
    # The day-file pattern in any of the spellings a module might give it, beside the layout's own.
    spellings = [layout.DAILY_LAYOUT_MARK, layout.DAILY_FILE, layout.DAY_FILE.pattern, r"{8})\.csv", r"{8}\.csv"]
    found = []
    for path in sorted(package.rglob("*.py")):
        if home in path.parents:
            continue
        text = path.read_text(encoding="utf-8")
        found += [f"{path.relative_to(package)}: {s}" for s in spellings if s in text]
    assert found == []
    # The rule has its home: the package itself spells each of them.
    assert all(any(s in p.read_text(encoding="utf-8") for p in home.glob("*.py")) for s in spellings[:3])


def test_intraday_read_keeps_exchange_local_bar_end_labels():
    frame = read(tickers=[HK], flds=["PX_OPEN", "PX_LAST"], start="2024-03-08", end="2024-03-08", csv_path=MINUTES)
    raw = sample_csv("K_1M", HK, "20240308.csv")
    assert frame.index.names == ["FLDS", "DATETIME"]
    assert list(frame.loc["PX_LAST"].index) == list(pd.to_datetime(raw["datetime"]))
    assert list(frame.loc["PX_OPEN", HK]) == list(raw["open"])
    # A bare end date covers that whole day; the neighbouring days' files stay out.
    assert frame.loc["PX_LAST"].index[0] == pd.Timestamp("2024-03-08 09:31")
    assert frame.loc["PX_LAST"].index[-1] == pd.Timestamp("2024-03-08 16:00")
    assert frame.attrs["pelorin_meta"] == {
        "freq": "1M",
        "index_semantics": "timestamp",
        "output_tz": None,
        "exchange_tz": "Asia/Hong_Kong",
        "frame_schema": "ohlcv_wide",
    }


def test_utc_output_follows_the_daylight_saving_change():
    # Chicago moved from UTC-6 to UTC-5 on 2024-03-10; Hong Kong stays at UTC+8.
    params = dict(tickers=[ZC, HK], flds=["PX_LAST"], start="2024-03-08", end="2024-03-11", csv_path=MINUTES)
    local = read(**params)
    utc = read(**params, output_tz="UTC")
    assert utc.attrs["pelorin_meta"]["output_tz"] == "UTC"
    assert local.attrs["pelorin_meta"]["output_tz"] is None

    def first_bars(frame, ticker):
        times = frame.loc["PX_LAST", ticker].dropna().index
        return [times[times.normalize() == pd.Timestamp(d)][0] for d in ("2024-03-08", "2024-03-11")]

    assert first_bars(local, ZC) == [pd.Timestamp("2024-03-08 08:31"), pd.Timestamp("2024-03-11 08:31")]
    assert first_bars(utc, ZC) == [pd.Timestamp("2024-03-08 14:31"), pd.Timestamp("2024-03-11 13:31")]
    # The HK morning starts 01:31 UTC on both days.
    assert first_bars(utc, HK) == [pd.Timestamp("2024-03-08 01:31"), pd.Timestamp("2024-03-11 01:31")]
    # Same closes, only relabelled.
    assert list(local.loc["PX_LAST", ZC].dropna()) == list(utc.loc["PX_LAST", ZC].dropna())


def test_utc_output_reads_a_repeated_hour_by_row_order(tmp_path):
    # New York's clocks went back at 02:00 on 2024-11-03: 01:00-02:00 happens twice.
    write_tree(
        tmp_path,
        {
            "K_30M/US.X/20241103.csv": "datetime,close\n"
            "2024-11-03 00:30,1\n2024-11-03 01:00,2\n2024-11-03 01:30,3\n"
            "2024-11-03 01:00,4\n2024-11-03 01:30,5\n2024-11-03 02:00,6\n"
        },
    )
    root = str(tmp_path / "K_30M")
    utc = read(tickers=["US.X"], flds=["PX_LAST"], start="2024-11-03", end="2024-11-03", csv_path=root, output_tz="UTC")
    assert utc.attrs["pelorin_meta"]["freq"] == "30M"
    series = utc.loc["PX_LAST", "US.X"]
    assert list(series.index.strftime("%H:%M")) == ["04:30", "05:00", "05:30", "06:00", "06:30", "07:00"]
    assert list(series) == [1, 2, 3, 4, 5, 6]
    # Exchange-local labels would repeat: refused rather than silently merged.
    with pytest.raises(ValueError, match=r"Duplicate bar time 2024-11-03 01:00:00 for ticker 'US.X'.*output_tz='UTC'"):
        read(tickers=["US.X"], flds=["PX_LAST"], start="2024-11-03", end="2024-11-03", csv_path=root)


def test_exchange_tz_argument_overrides_the_guess(tmp_path):
    write_tree(tmp_path, {f"K_1M/{t}/20240308.csv": "datetime,close\n2024-03-08 10:00,1\n" for t in ("AAA", "BBB")})
    root = str(tmp_path / "K_1M")
    base = dict(tickers=["AAA", "BBB"], flds=["PX_LAST"], start="2024-03-08", end="2024-03-08", csv_path=root)
    one = read(**base, output_tz="UTC", exchange_tz="Asia/Tokyo")
    assert list(one.index.get_level_values("DATETIME")) == [pd.Timestamp("2024-03-08 01:00")]
    assert one.attrs["pelorin_meta"]["exchange_tz"] == "Asia/Tokyo"
    zones = {"AAA": "Asia/Tokyo", "BBB": "Europe/London"}
    each = read(**base, output_tz="UTC", exchange_tz=zones)
    assert each.loc["PX_LAST", "AAA"].dropna().index[0] == pd.Timestamp("2024-03-08 01:00")
    assert each.loc["PX_LAST", "BBB"].dropna().index[0] == pd.Timestamp("2024-03-08 10:00")
    assert each.attrs["pelorin_meta"]["exchange_tz"] == zones
    # No zone for AAA at all: UTC output cannot place its naive times.
    with pytest.raises(ValueError, match=r"exchange_tz is required for output_tz='UTC'.*'AAA'"):
        read(**base, output_tz="UTC", exchange_tz={"BBB": "Europe/London"})


@pytest.mark.parametrize(
    ("folder", "freq", "shift"),
    [
        ("K_1M", None, pd.Timedelta(minutes=1)),
        ("K_5M", None, pd.Timedelta(minutes=5)),
        ("bars", "1H", pd.Timedelta(hours=1)),
    ],
)
def test_bar_convention_start_moves_labels_back_one_bar(tmp_path, folder, freq, shift):
    write_tree(tmp_path, {f"{folder}/HK.1/20240308.csv": "datetime,close\n2024-03-08 10:00,1\n2024-03-08 11:00,2\n"})
    base = dict(
        tickers=["HK.1"], flds=["PX_LAST"], start="2024-03-08", end="2024-03-08", csv_path=str(tmp_path / folder)
    )
    if freq:
        base["freq"] = freq
    end = read(**base, bar_convention="end")
    start = read(**base, bar_convention="start")
    labels = pd.DatetimeIndex(["2024-03-08 10:00", "2024-03-08 11:00"])
    assert list(end.loc["PX_LAST"].index) == list(labels)
    assert list(start.loc["PX_LAST"].index) == list(labels - shift)
    assert list(start.loc["PX_LAST", "HK.1"]) == [1, 2]
    # In UTC the shift applies to the converted labels.
    utc = read(**base, bar_convention="start", output_tz="UTC")
    assert list(utc.loc["PX_LAST"].index) == list(labels - pd.Timedelta(hours=8) - shift)


@pytest.mark.parametrize("convention", ["END", "begin", "", None])
def test_unknown_bar_convention_names_the_allowed_values(convention):
    with pytest.raises(ValueError, match=r"bar_convention must be one of \['end', 'start'\]"):
        read(
            tickers=[HK],
            flds=["PX_LAST"],
            start="2024-03-08",
            end="2024-03-08",
            csv_path=MINUTES,
            bar_convention=convention,
        )


def test_return_ohlcv_gives_long_rows_with_lower_case_columns():
    frame = read(
        tickers=[HK, ZC],
        flds=["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"],
        start="2024-03-11 09:31",
        end="2024-03-11 09:32",
        csv_path=MINUTES,
        return_ohlcv=True,
    )
    assert list(frame.columns) == ["ticker", "datetime", "open", "high", "low", "close", "volume", "num_trds"]
    assert list(frame["ticker"]) == [HK, HK, ZC, ZC]
    assert list(frame["datetime"]) == [pd.Timestamp("2024-03-11 09:31"), pd.Timestamp("2024-03-11 09:32")] * 2
    raw = sample_csv("K_1M", ZC, "20240311.csv").set_index("datetime")
    assert list(frame["num_trds"][2:]) == list(raw.loc[["2024-03-11 09:31:00", "2024-03-11 09:32:00"], "num_ticks"])
    meta = frame.attrs["pelorin_meta"]
    assert (meta["freq"], meta["index_semantics"], meta["frame_schema"]) == ("1M", "timestamp", "ohlcv_long")

    daily = read(
        tickers=[HK], flds=["PX_LAST"], start="2024-03-01", end="2024-03-01", csv_path=DAILY, return_ohlcv=True
    )
    assert list(daily.columns) == ["ticker", "date", "close"]
    assert daily["date"].tolist() == [pd.Timestamp("2024-03-01")]
    assert daily.attrs["pelorin_meta"]["index_semantics"] == "calendar_date"


@pytest.mark.parametrize("bad", ["PX_TURNOVER", "px_last", "Close"])
def test_unsupported_fields_get_the_shared_message(bad):
    allowed = "['NUM_TRDS', 'PX_HIGH', 'PX_LAST', 'PX_LOW', 'PX_OPEN', 'PX_VOLUME']"
    with pytest.raises(ValueError) as err:
        read(tickers=[HK], flds=["PX_LAST", bad], start="2024-03-01", end="2024-03-08", csv_path=DAILY)
    assert str(err.value) == f"Unsupported field `{bad}`. Allowed: {allowed}"


@pytest.mark.parametrize(
    "ticker", ["..", ".", "", "../K_1D", "K_1D/HK.00700", "/etc", "a\\b", "HK.00700/..", "nul\x00byte", os.getcwd()]
)
def test_path_like_tickers_are_refused(tmp_path, ticker):
    # Something readable sits just outside csv_path: it must never be reached.
    write_tree(tmp_path, {"outside/ohlcv.csv": "date,close\n2024-03-01,1\n", "K_1D/OK/ohlcv.csv": "date,close\n"})
    with pytest.raises(ValueError, match="not a plain folder name"):
        read(
            tickers=["OK", ticker],
            flds=["PX_LAST"],
            start="2024-03-01",
            end="2024-03-01",
            csv_path=str(tmp_path / "K_1D"),
        )


@pytest.mark.skipif(not hasattr(os, "symlink") or sys.platform == "win32", reason="needs symlinks")
def test_links_out_of_csv_path_are_not_followed(tmp_path):
    write_tree(
        tmp_path, {"outside/ohlcv.csv": "date,close\n2024-03-01,1\n", "outside/20240301.csv": "datetime,close\n"}
    )
    (tmp_path / "K_1D").mkdir()
    os.symlink(tmp_path / "outside", tmp_path / "K_1D" / "LINKED")
    (tmp_path / "K_1M" / "T").mkdir(parents=True)
    os.symlink(tmp_path / "outside" / "20240301.csv", tmp_path / "K_1M" / "T" / "20240301.csv")
    for root, ticker in (("K_1D", "LINKED"), ("K_1M", "T")):
        with pytest.raises(ValueError, match="resolves outside csv_path"):
            read(
                tickers=[ticker], flds=["PX_LAST"], start="2024-03-01", end="2024-03-01", csv_path=str(tmp_path / root)
            )


@pytest.mark.skipif(not hasattr(os, "symlink") or sys.platform == "win32", reason="needs symlinks")
def test_a_day_file_linked_to_a_file_inside_csv_path_is_read(tmp_path):
    write_tree(tmp_path, {"K_1M/shared/day.csv": "datetime,close\n2024-03-01 09:31:00,7\n"})
    (tmp_path / "K_1M" / "T").mkdir()
    os.symlink(tmp_path / "K_1M" / "shared" / "day.csv", tmp_path / "K_1M" / "T" / "20240301.csv")
    got = read(tickers=["T"], flds=["PX_LAST"], start="2024-03-01", end="2024-03-01", csv_path=str(tmp_path / "K_1M"))
    assert got.loc["PX_LAST", "T"].tolist() == [7]


def test_missing_ticker_folder_names_ticker_and_folder(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        read(tickers=[HK, "NO.SUCH"], flds=["PX_LAST"], start="2024-03-01", end="2024-03-08", csv_path=DAILY)
    assert "'NO.SUCH'" in str(err.value)
    assert err.value.filename == os.path.join(DAILY, "NO.SUCH")
    assert os.path.join(DAILY, "NO.SUCH") in str(err.value)
    # A ticker folder without its daily file is reported the same way.
    write_tree(tmp_path, {"K_1D/EMPTY/readme.txt": ""})
    with pytest.raises(FileNotFoundError, match="'EMPTY'") as err:
        read(tickers=["EMPTY"], flds=["PX_LAST"], start="2024-03-01", end="2024-03-08", csv_path=str(tmp_path / "K_1D"))
    assert err.value.filename == str(tmp_path / "K_1D" / "EMPTY" / "ohlcv.csv")


@pytest.mark.parametrize(
    ("folder", "freq", "message"),
    [
        ("K_1D", "5M", "holds daily bars"),
        ("K_1M", "1D", "freq '1D' is daily"),
        ("minutes", None, "freq is required"),
        ("K_1M", "5M", r"^freq '5M' contradicts csv_path '.*/K_1M', whose K_1M folder holds 1M bars; "
                       r"leave freq out or pass '1M'$"),
        ("K_1M", "banana", r"^freq 'banana' contradicts csv_path '.*/K_1M', whose K_1M folder holds 1M bars"),
        ("K_60M", "30M", r"^freq '30M' contradicts csv_path '.*/K_60M', whose K_60M folder holds 60M bars"),
    ],
)
def test_frequency_must_fit_the_layout(tmp_path, folder, freq, message):
    write_tree(tmp_path, {f"{folder}/T/ohlcv.csv": "date,close\n", f"{folder}/T/20240301.csv": "datetime,close\n"})
    with pytest.raises(ValueError, match=message):
        read(
            tickers=["T"],
            flds=["PX_LAST"],
            start="2024-03-01",
            end="2024-03-01",
            csv_path=str(tmp_path / folder),
            freq=freq,
            bar_convention="start",
        )


@pytest.mark.parametrize(("folder", "freq"), [("K_1M", "1m"), ("K_60M", "1H"), ("K_5M", "5min")])
def test_a_frequency_spelling_the_folders_bar_length_is_accepted(tmp_path, folder, freq):
    write_tree(tmp_path, {f"{folder}/T/20240301.csv": "datetime,close\n2024-03-01 10:00,1\n"})
    frame = read(tickers=["T"], flds=["PX_LAST"], start="2024-03-01", end="2024-03-01",
                 csv_path=str(tmp_path / folder), freq=freq)
    assert frame.attrs["pelorin_meta"]["freq"] == freq.upper() and list(frame["T"]) == [1]


def test_rows_outside_the_range_and_empty_ranges(tmp_path):
    frame = read(tickers=[ZC], flds=["PX_LAST"], start="2024-03-11 13:19", end="2024-03-11 13:20", csv_path=MINUTES)
    assert list(frame.index.get_level_values("DATETIME")) == [
        pd.Timestamp("2024-03-11 13:19"),
        pd.Timestamp("2024-03-11 13:20"),
    ]
    # A range without bars is no empty frame: every ticker without bars is named, on every channel.
    with pytest.raises(ValueError) as err:
        read(tickers=[ZC, HK], flds=["PX_LAST", "PX_VOLUME"], start="2023-01-01", end="2023-01-31", csv_path=MINUTES)
    assert str(err.value) == (
        f"Channel `localcsv` has no 1M bars between 2023-01-01 and 2023-01-31 for {ZC!r}, {HK!r}"
    )


def test_missing_columns_are_nan_and_both_trade_count_names_are_read(tmp_path):
    write_tree(
        tmp_path,
        {
            "K_1D/A/ohlcv.csv": "date,close,num_ticks\n2024-03-01,1.5,7\n",
            "K_1D/B/ohlcv.csv": "date,close,volume,num_trds,turnover\n"
            "2024-03-01,2.5,100,9,250\n2024-03-04,2.6,110,8,286\n",
        },
    )
    frame = read(
        tickers=["A", "B"],
        flds=["PX_VOLUME", "NUM_TRDS"],
        start="2024-03-01",
        end="2024-03-04",
        csv_path=str(tmp_path / "K_1D"),
    )
    assert frame.loc[("NUM_TRDS", pd.Timestamp("2024-03-01"))].tolist() == [7, 9]
    assert frame.loc["PX_VOLUME", "A"].isna().all()
    assert frame.loc["PX_VOLUME", "B"].tolist() == [100, 110]
    assert pd.isna(frame.loc[("NUM_TRDS", pd.Timestamp("2024-03-04")), "A"])


def test_caller_arguments_are_left_alone():
    tickers, flds, zones = [HK], ["PX_LAST"], {HK: "Asia/Hong_Kong"}
    read(
        tickers=tickers,
        flds=flds,
        start="2024-03-08",
        end="2024-03-08",
        csv_path=MINUTES,
        exchange_tz=zones,
        output_tz="UTC",
    )
    assert (tickers, flds, zones) == ([HK], ["PX_LAST"], {HK: "Asia/Hong_Kong"})


def test_times_with_an_offset_keep_their_own_zone(tmp_path):
    write_tree(
        tmp_path, {"K_1M/X/20240308.csv": "datetime,close\n2024-03-08T10:00:00+09:00,1\n2024-03-08T10:01:00+09:00,2\n"}
    )
    base = dict(
        tickers=["X"], flds=["PX_LAST"], start="2024-03-08 10:01", end="2024-03-08", csv_path=str(tmp_path / "K_1M")
    )
    local = read(**base)
    assert list(local.index.get_level_values("DATETIME")) == [pd.Timestamp("2024-03-08 10:01")]
    utc = read(**base, output_tz="UTC")
    assert list(utc.index.get_level_values("DATETIME")) == [pd.Timestamp("2024-03-08 01:01")]
    assert utc.attrs["pelorin_meta"]["exchange_tz"] == "UTC+09:00"


def test_day_files_are_picked_by_name_in_day_order_and_impossible_days_skipped(tmp_path):
    row = "datetime,close\n{day} 09:31:00,{value}\n"
    write_tree(tmp_path, {
        "K_1M/T/20240229.csv": row.format(day="2024-02-29", value=1),
        "K_1M/T/20240301.csv": row.format(day="2024-03-01", value=2),
        "K_1M/T/20240230.csv": row.format(day="2024-03-01", value=99),  # no such day: not a day file
        "K_1M/T/20241301.csv": row.format(day="2024-03-01", value=99),
        "K_1M/T/20240302.csv.bak": row.format(day="2024-03-02", value=99),
        "K_1M/T/20240304.csv": row.format(day="2024-03-04", value=99),  # outside the range and its spare days
        "K_1M/T/20240302.csv/keep": "",  # a folder named like a day file
    })
    got = read(tickers=["T"], flds=["PX_LAST"], start="2024-02-29", end="2024-03-01", csv_path=str(tmp_path / "K_1M"))
    assert got.loc["PX_LAST", "T"].tolist() == [1, 2]
