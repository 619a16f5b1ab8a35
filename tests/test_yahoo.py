import inspect
import re

import pandas as pd
import pytest

from pelorin_data import _clockwork as cw

NOW = pd.Timestamp("2024-05-01 10:00")  # cutoff 2024-03-02
ALLOWED = "['15M', '1H', '1M', '2M', '30M', '5M', '60M', '90M']"


@pytest.fixture
def module_attr(monkeypatch):
    def rebind(name, value):
        monkeypatch.setattr(cw, name, value)

    return rebind


def span_message(days, start, end, limit=7):
    return (
        f"Yahoo Finance 1m data is limited to {limit} days per request; requested span is {days} days "
        f"({start} to {end})."
    )


def lookback_message(start, cutoff, limit=60):
    return f"Yahoo Finance 1m data is only available within the last {limit} days; start {start} is before {cutoff}."


def order_message(start, end):
    return f"end ({end}) must be on or after start ({start})"


def raises_exactly(message):
    return pytest.raises(ValueError, match=f"^{re.escape(message)}$")


# ---------------------------------------------------------------- constants


def test_constants():
    assert cw.YF_INTERVAL_MAP == {
        "1M": "1m",
        "2M": "2m",
        "5M": "5m",
        "15M": "15m",
        "30M": "30m",
        "60M": "60m",
        "90M": "90m",
        "1H": "1h",
    }
    assert list(cw.YF_INTERVAL_MAP) == ["1M", "2M", "5M", "15M", "30M", "60M", "90M", "1H"]
    assert type(cw.YF_INTERVAL_MAP) is dict
    assert cw.YAHOO_1M_MAX_DAYS == 7 and type(cw.YAHOO_1M_MAX_DAYS) is int
    assert cw.YAHOO_1M_LOOKBACK_DAYS == 60 and type(cw.YAHOO_1M_LOOKBACK_DAYS) is int


# ---------------------------------------------------------------- yf_interval_for_freq


@pytest.mark.parametrize(
    "freq, interval",
    [("1M", "1m"), ("1m", "1m"), ("5m", "5m"), ("60M", "60m"), ("1H", "1h"), ("1h", "1h"), ("90m", "90m")],
)
def test_interval_for_freq(freq, interval):
    assert cw.yf_interval_for_freq(freq) == interval
    assert cw.yf_interval_for_freq(freq=freq) == interval


@pytest.mark.parametrize("freq", ["1D", "3m", "", " 1M", "60", "1\u0131"])
def test_unsupported_freq_message_keeps_the_input(freq):
    with raises_exactly(f"Unsupported intraday freq `{freq}` for Yahoo. Allowed: {ALLOWED}"):
        cw.yf_interval_for_freq(freq)


def test_interval_map_read_at_call_time(module_attr):
    # "\ufb00".upper() is "FF": the key is found through Python's full case mapping.
    module_attr("YF_INTERVAL_MAP", {"FF": "ff", "1M": "one"})
    assert cw.yf_interval_for_freq("\ufb00") == "ff"
    assert cw.yf_interval_for_freq("1m") == "one"
    with raises_exactly("Unsupported intraday freq `5m` for Yahoo. Allowed: ['1M', 'FF']"):
        cw.yf_interval_for_freq("5m")


@pytest.mark.parametrize("bad", [None, 1, b"1M", ["1M"]])
def test_freq_must_be_text(bad):
    with pytest.raises(TypeError, match=r"^Argument 'freq' has incorrect type \(expected str, got "):
        cw.yf_interval_for_freq(bad)


# ---------------------------------------------------------------- validate_yahoo_1m_range


@pytest.mark.parametrize(
    "start, end",
    [
        ("2024-03-02", "2024-03-08"),  # exactly 7 days, start exactly on the cutoff
        ("2024-04-30", "2024-04-30"),  # one day
        ("2024-04-01 23:00", "2024-04-07 01:00"),  # hours do not stretch the span
        ("2024-04-28", "2024-05-04"),  # the end may lie after today
        ("2024-04-28 10:00", "2024-04-28 10:00"),
    ],
)
def test_accepted_ranges(start, end):
    assert cw.validate_yahoo_1m_range(start, end, now=NOW) is None


@pytest.mark.parametrize(
    "start, end, days",
    [
        ("2024-04-01", "2024-04-08", 8),
        ("2024-04-01 23:00", "2024-04-08 00:00", 8),
        ("2024-01-01", "2024-04-20", 111),  # also too old: the span is reported
    ],
)
def test_span_limit(start, end, days):
    with raises_exactly(span_message(days, start, end)):
        cw.validate_yahoo_1m_range(start, end, now=NOW)


def test_span_message_keeps_texts_as_passed():
    start, end = "2024-03-01", "2024/03/08"
    with raises_exactly(span_message(8, start, end)):
        cw.validate_yahoo_1m_range(start=start, end=end, now=pd.Timestamp("2024-03-05"))


@pytest.mark.parametrize(
    "start, end",
    [
        ("2024-03-01 15:00", "2024-03-01 09:00"),  # same day, earlier hour
        ("2024-04-20", "2023-01-01"),  # also too long and too old: order wins
    ],
)
def test_order_checked_first(start, end):
    with raises_exactly(order_message(start, end)):
        cw.validate_yahoo_1m_range(start, end, now=NOW)


@pytest.mark.parametrize("start", ["2024-03-01 23:00", "2024-03-01", "2024-02-28"])
def test_lookback_limit(start):
    with raises_exactly(lookback_message(start, "2024-03-02")):
        cw.validate_yahoo_1m_range(start, "2024-03-03", now=NOW)


def test_now_defaults_to_today():
    today = pd.Timestamp.now().normalize()
    recent = (today - pd.Timedelta(days=1)).strftime("%Y-%m-%d")
    assert cw.validate_yahoo_1m_range(recent, recent) is None
    assert cw.validate_yahoo_1m_range(recent, recent, now=None) is None
    old = (today - pd.Timedelta(days=90)).strftime("%Y-%m-%d")
    with pytest.raises(ValueError, match="only available within the last 60 days"):
        cw.validate_yahoo_1m_range(old, old)


def test_limits_read_at_call_time(module_attr):
    module_attr("YAHOO_1M_MAX_DAYS", 2)
    with raises_exactly(span_message(3, "2024-04-01", "2024-04-03", limit=2)):
        cw.validate_yahoo_1m_range("2024-04-01", "2024-04-03", now=NOW)
    module_attr("YAHOO_1M_MAX_DAYS", 7)
    module_attr("YAHOO_1M_LOOKBACK_DAYS", 10)
    with raises_exactly(lookback_message("2024-04-01", "2024-04-21", limit=10)):
        cw.validate_yahoo_1m_range("2024-04-01", "2024-04-03", now=NOW)


def test_pd_read_at_call_time(module_attr):
    seen = []

    class FakePd:
        Timedelta = pd.Timedelta

        @staticmethod
        def Timestamp(text):
            seen.append(text)
            return pd.Timestamp(text)

    module_attr("pd", FakePd)
    assert cw.validate_yahoo_1m_range("2024-04-01", "2024-04-02", now=NOW) is None
    assert seen == ["2024-04-01", "2024-04-02"]


@pytest.mark.parametrize("param", ["start", "end"])
@pytest.mark.parametrize("bad", [None, 20240301, pd.Timestamp("2024-03-01"), b"2024-03-01"])
def test_range_texts_must_be_text(param, bad):
    args = {"start": "2024-04-01", "end": "2024-04-02", param: bad}
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected str, got "):
        cw.validate_yahoo_1m_range(**args, now=NOW)


def test_unparsable_text_raises_the_parse_error():
    with pytest.raises(ValueError, match="not-a-date"):
        cw.validate_yahoo_1m_range("2024-04-01", "not-a-date", now=NOW)


def test_now_without_normalize_raises_attribute_error():
    with pytest.raises(AttributeError, match="normalize"):
        cw.validate_yahoo_1m_range("2024-04-01", "2024-04-02", now="2024-05-01")
    # the span test comes first
    with pytest.raises(ValueError, match="limited to 7 days"):
        cw.validate_yahoo_1m_range("2024-04-01", "2024-04-20", now="2024-05-01")


def test_mixed_zone_awareness_raises_the_dependency_error():
    with pytest.raises(TypeError):
        cw.validate_yahoo_1m_range("2024-04-01", "2024-04-02T00:00+00:00", now=NOW)
    with pytest.raises(TypeError):
        cw.validate_yahoo_1m_range("2024-04-01", "2024-04-02", now=pd.Timestamp("2024-05-01", tz="UTC"))
    aware_now = pd.Timestamp("2024-05-01 10:00", tz="Asia/Tokyo")
    assert cw.validate_yahoo_1m_range("2024-04-01T00:00+09:00", "2024-04-02T00:00+09:00", now=aware_now) is None


def test_signatures_and_docstrings():
    assert cw.yf_interval_for_freq.__doc__ == "yf_interval_for_freq(freq: str) -> str"
    assert cw.validate_yahoo_1m_range.__doc__ == (
        "validate_yahoo_1m_range(start: str, end: str, *, now: Optional[pd.Timestamp] = None) -> None\n"
        "Guard Yahoo 1m requests: max ~7 days per call, within last ~60 days."
    )
    params = inspect.signature(cw.validate_yahoo_1m_range).parameters
    assert [(p.name, p.kind) for p in params.values()] == [
        ("start", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ("end", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ("now", inspect.Parameter.KEYWORD_ONLY),
    ]
    with pytest.raises(TypeError):
        cw.validate_yahoo_1m_range("2024-04-01", "2024-04-02", NOW)
