"""PelorinData: unified methods forward to the backing operation; the rest goes to the catalog."""

import os
import subprocess
import sys

import pandas as pd
import pytest

import pelorin_data.api as api
import pelorin_data.capabilities as cap
from pelorin_data.api import PelorinData, sample_data_path

DAILY = os.path.join(sample_data_path(), "K_1D")
METHODS = ("get_data", "get_historical_data", "get_datasets", "get_mem_weights", "run_query")


@pytest.fixture
def client():
    return PelorinData()


@pytest.fixture
def recorded(monkeypatch):
    """run_operation as the facade reaches it, recording (source, operation, params)."""
    calls = []

    def fake(source, operation, params=None):
        calls.append((source, operation, params))
        return "result"

    monkeypatch.setattr(cap, "run_operation", fake)
    return calls


def test_historical_data_matches_run_operation(client):
    params = {"tickers": ["HK.00700", "US.AAPL"], "flds": ["PX_LAST"], "start": "2024-03-01", "end": "2024-03-08"}
    via_facade = client.get_historical_data("localcsv", *params.values(), csv_path=DAILY)
    direct = cap.run_operation("localcsv", "get_historical_data", {**params, "csv_path": DAILY})
    pd.testing.assert_frame_equal(via_facade, direct)
    assert via_facade.attrs == direct.attrs


@pytest.mark.parametrize(
    ("method", "args", "kwargs", "expected"),
    [
        (
            "get_data",
            ("yahoo", ["AAPL"], ["PX_LAST"]),
            {},
            ("yahoo", "get_data", {"tickers": ["AAPL"], "flds": ["PX_LAST"]}),
        ),
        (
            "get_historical_data",
            ("futu", ["HK.00700"], ["PX_LAST"], "2024-01-02", "2024-01-05"),
            {"freq": "1M", "output_tz": None},
            (
                "futu",
                "get_historical_data",
                {
                    "tickers": ["HK.00700"],
                    "flds": ["PX_LAST"],
                    "start": "2024-01-02",
                    "end": "2024-01-05",
                    "freq": "1M",
                    "output_tz": None,
                },
            ),
        ),
        # start/end left out when not given: the channel's defaults (or its missing-parameter report) apply.
        (
            "get_datasets",
            ("qmt", ["600000.SH"], "Income"),
            {},
            ("qmt", "get_datasets", {"tickers": ["600000.SH"], "datasets": "Income"}),
        ),
        (
            "get_datasets",
            ("s3", ["X"], ["supplier"], "2024-01-01"),
            {"as_of_date": "2024-02-01"},
            (
                "s3",
                "get_datasets",
                {"tickers": ["X"], "datasets": ["supplier"], "start": "2024-01-01", "as_of_date": "2024-02-01"},
            ),
        ),
        (
            "get_mem_weights",
            ("bql", "HSI Index", "2024-01-01", "2024-02-01"),
            {},
            ("bql", "get_mem_weights", {"index": "HSI Index", "start": "2024-01-01", "end": "2024-02-01"}),
        ),
        (
            "run_query",
            ("blpapi", "bdp"),
            {"tickers": ["AAPL US Equity"]},
            ("blpapi", "run_query", {"query": "bdp", "tickers": ["AAPL US Equity"]}),
        ),
    ],
)
def test_unified_methods_forward_to_the_backing_operation(client, recorded, method, args, kwargs, expected):
    assert getattr(client, method)(*args, **kwargs) == "result"
    assert recorded == [expected]


def test_every_unified_method_matches_the_catalog(client, recorded):
    # Either the channel's operation whose convenience names the method runs, or NotImplementedError.
    for source, channel in cap.CHANNEL_CAPABILITIES.items():
        for method in METHODS:
            backing = [op.name for op in channel.operations if op.convenience == method]
            recorded.clear()
            call = getattr(client, method)
            if backing:
                call(source, *([None] * (call.__code__.co_argcount - 2)))
                assert [c[:2] for c in recorded] == [(source, backing[0])]
            else:
                with pytest.raises(NotImplementedError) as err:
                    call(source, *([None] * (call.__code__.co_argcount - 2)))
                assert str(err.value) == cap.unsupported_operation_message(source, method)
                assert recorded == []


@pytest.mark.parametrize(
    ("source", "method"),
    [("localcsv", "get_data"), ("qmt", "run_query"), ("s3", "get_historical_data"), ("nope", "get_data")],
)
def test_unsupported_methods_raise_with_the_catalog_wording(client, source, method):
    call = getattr(client, method)
    with pytest.raises(NotImplementedError) as err:
        call(source, *(["x"] * (call.__code__.co_argcount - 2)))
    assert str(err.value) == cap.unsupported_operation_message(source, method)


def test_catalog_methods_forward(client, recorded):
    assert client.list_channels() == cap.list_channels()
    assert client.describe_channel("localcsv") == cap.describe_channel("localcsv")
    with pytest.raises(ValueError, match="Unknown channel `nope`"):
        client.describe_channel("nope")
    params = {"tickers": ["A"]}
    assert client.run_operation("qmt", "get_divid_factors", params) == "result"
    assert recorded == [("qmt", "get_divid_factors", {"tickers": ["A"]})]


def test_a_channel_without_adapter_reports_what_to_install(client, monkeypatch):
    monkeypatch.setattr(api.importlib, "import_module", lambda name: object())
    with pytest.raises(ImportError, match="source='xtdata'"):
        client.get_historical_data("xtdata", ["600000.SH"], ["PX_LAST"], "2024-01-01", "2024-01-31")


def test_non_text_source_is_refused(client):
    with pytest.raises(TypeError, match=r"^Argument 'source' has incorrect type \(expected str, got NoneType\)$"):
        client.get_data(None, ["A"], ["PX_LAST"])


def test_vendor_packages_load_only_with_their_channel():
    code = (
        "import sys, pelorin_data.api as api, pelorin_data.capabilities\n"
        "assert 'redis' not in sys.modules and 'pelorin_data.vendors.qmt' not in sys.modules\n"
        "api.load_api('localcsv')\n"
        "assert 'redis' not in sys.modules\n"
        "api.load_api('qmt')\n"
        "assert 'redis' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=os.path.dirname(DAILY))
