"""The first vendor layer: load_api names what is missing and never fakes a channel."""

import sys

import pytest

import pelorin_data.api as api
import pelorin_data.capabilities as cap
from pelorin_data.vendors import registry

KNOWN = "blpapi, bqia, bql, futu, localcsv, qmt, s3, tushare, xtdata, yahoo"


def test_every_catalog_channel_has_an_entry():
    assert list(registry.CHANNELS) == list(cap.CHANNEL_CAPABILITIES)


@pytest.mark.parametrize("source", ["nope", "Yahoo", "", "yahoo "])
def test_unknown_source(source):
    with pytest.raises(ValueError) as e:
        api.load_api(source)
    assert str(e.value) == f"Unknown channel `{source}`. Known: {KNOWN}"


class Text(str):
    pass


@pytest.mark.parametrize("source, got", [(None, "NoneType"), (3, "int"), (["yahoo"], "list"), (Text("yahoo"), "Text")])
def test_source_must_be_text(source, got):
    with pytest.raises(TypeError) as e:
        api.load_api(source)
    assert str(e.value) == f"Argument 'source' has incorrect type (expected str, got {got})"


def test_missing_vendor_package_names_channel_and_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "yfinance", None)  # makes `import yfinance` fail
    with pytest.raises(ImportError) as e:
        api.load_api("yahoo")
    assert str(e.value) == (
        "yfinance is required for source='yahoo'. "
        "Install with: pip install 'pelorin-data[yahoo]'  or  pip install yfinance"
    )
    assert e.value.name == "yfinance"


@pytest.mark.parametrize(
    "source, package", [("qmt", "redis"), ("tushare", "tushare"), ("futu", "futu"), ("s3", "boto3"), ("bql", "bql")]
)
def test_missing_vendor_package_messages(monkeypatch, source, package):
    monkeypatch.setitem(sys.modules, package, None)
    # A channel this release does not serve says so first: installing its package would not help.
    if registry.has_adapter(source):
        first = rf"{package} is required for source='{source}'\. "
    else:
        first = rf"The pelorin-data adapter for source='{source}' is not available in this release\. "
    with pytest.raises(ImportError, match="^" + first):
        api.load_api(source)


@pytest.mark.parametrize("source", sorted(set(cap.CHANNEL_CAPABILITIES) - set(api._ADAPTERS)))
def test_no_channel_is_served_without_an_adapter(monkeypatch, source):
    # Pretend every vendor package is importable: the missing adapter must still be reported.
    monkeypatch.setattr(api.importlib, "import_module", lambda name: object())
    with pytest.raises(ImportError) as e:
        api.load_api(source)
    assert f"source={source!r}" in str(e.value)
    assert "pip install" in str(e.value)


def test_an_adapter_is_used_once_registered(monkeypatch):
    sentinel = object()
    monkeypatch.setattr(api.importlib, "import_module", lambda name: object())
    monkeypatch.setitem(api._ADAPTERS, "qmt", lambda: sentinel)
    assert api.load_api("qmt") is sentinel


def test_run_operation_reports_the_missing_layer_end_to_end(monkeypatch):
    monkeypatch.setitem(sys.modules, "yfinance", None)
    params = {"tickers": ["AAPL"], "flds": ["PX_LAST"]}
    with pytest.raises(ImportError, match=r"^yfinance is required for source='yahoo'\."):
        cap.run_operation("yahoo", "get_data", params)
    assert params == {"tickers": ["AAPL"], "flds": ["PX_LAST"]}
