"""Input rules shared by every vendor adapter: dates, bools, zones.

The compiled modules accept what pandas accepts; the vendor layer is stricter,
so that no input is silently misread (a number taken for nanoseconds after 1970,
the text "false" taken as true, an unknown zone dropped on the floor). Every
refusal is a ValueError or TypeError naming the parameter and what is accepted.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Dict, Optional, Union

import pandas as pd

DATE_FORMS = (
    "a date as text (YYYY-MM-DD, YYYYMMDD or an ISO date-time such as 2024-03-04T09:30), "
    "a datetime.date, a datetime.datetime or a pandas Timestamp"
)

_DATE_ONLY = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})|([0-9]{4})([0-9]{2})([0-9]{2})")
_ISO_DATETIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,9})?)?")
_UTC_OFFSET = re.compile(r"(Z|[+-][0-9]{2}(:?[0-9]{2})?)")


def is_date_only(value) -> bool:
    """True for a bare calendar date: a ``datetime.date`` or date-only text."""
    if type(value) is _dt.date:
        return True
    return isinstance(value, str) and _DATE_ONLY.fullmatch(value.strip()) is not None


def _offset_refusal(name: str, shown: str) -> ValueError:
    return ValueError(
        f"{name} {shown!r} carries a time zone or UTC offset; bounds are read on the exchange's wall clock, "
        f"so give a naive exchange-local time ({DATE_FORMS})"
    )


def as_timestamp(value, name: str) -> pd.Timestamp:
    """A naive wall-clock ``pd.Timestamp`` from one of the accepted date forms.

    Refused: numbers, bools, None, empty text, "NaT", any other text, and times
    carrying a zone or UTC offset (bounds are read on the exchange's wall clock,
    so an offset would be ambiguous). Years outside pandas' nanosecond range are
    kept (as a coarser Timestamp); callers clamp them to the data they hold.
    """
    if isinstance(value, str):
        text = value.strip()
        match = _DATE_ONLY.fullmatch(text)
        if match:
            parts = [g for g in match.groups() if g is not None]
            try:
                return pd.Timestamp(_dt.date(*(int(g) for g in parts)))
            except ValueError:
                raise ValueError(f"{name} {value!r} is not a valid date; expected {DATE_FORMS}") from None
        if _ISO_DATETIME.fullmatch(text):
            try:
                return pd.Timestamp(text)
            except (ValueError, OverflowError):
                raise ValueError(f"{name} {value!r} is not a valid date-time; expected {DATE_FORMS}") from None
        head = _ISO_DATETIME.match(text)
        if head and _UTC_OFFSET.fullmatch(text[head.end() :].strip()):
            raise _offset_refusal(name, value)
        raise ValueError(f"{name} {value!r} is not a date; expected {DATE_FORMS}")
    if isinstance(value, (pd.Timestamp, _dt.datetime)):
        if value is pd.NaT or pd.isna(value):
            raise ValueError(f"{name} is NaT; expected {DATE_FORMS}")
        if value.tzinfo is not None:
            raise _offset_refusal(name, str(value))
        return pd.Timestamp(value)
    if isinstance(value, _dt.date):
        return pd.Timestamp(value)
    raise TypeError(f"{name} must be {DATE_FORMS}; got {type(value).__name__} {value!r}")


def yyyymmdd(stamp: pd.Timestamp) -> str:
    """The calendar date of ``stamp`` as ``YYYYMMDD`` text, four-digit year whatever the platform's strftime does."""
    return f"{stamp.year:04d}{stamp.month:02d}{stamp.day:02d}"


def as_bool(value, name: str) -> bool:
    """A real bool only: the text "false" or the number 0 is refused, never read as truthy."""
    if type(value) is bool:
        return value
    raise TypeError(f"{name} must be a bool (True or False), got {type(value).__name__} {value!r}")


def as_output_tz(value) -> Optional[str]:
    """None (exchange-local times) or exactly "UTC"."""
    if value is None or (type(value) is str and value == "UTC"):
        return value
    raise ValueError(f"output_tz must be None (exchange-local times) or 'UTC', got {value!r}")


def is_zone(name: str) -> bool:
    """True when ``name`` is an IANA zone name that pandas can localise to."""
    if not isinstance(name, str) or not name:
        return False
    try:
        pd.Timestamp("2000-01-01").tz_localize(name)
    except Exception:  # pytz's UnknownTimeZoneError, zoneinfo's ZoneInfoNotFoundError, ValueError
        return False
    return True


def check_zone(zone: Optional[str], ticker: str) -> Optional[str]:
    """The zone of one ticker, refused when it is no IANA zone name."""
    if zone is not None and not is_zone(zone):
        raise ValueError(
            f"exchange_tz {zone!r} for ticker {ticker!r} is not an IANA time zone name (e.g. 'Asia/Hong_Kong')"
        )
    return zone


def as_exchange_tz(value) -> Optional[Union[str, Dict[str, str]]]:
    """None, one zone name, or a dict ticker -> zone name; each zone is checked when used."""
    if value is None or isinstance(value, (str, dict)):
        return value
    raise TypeError(
        f"exchange_tz must be None, a zone name or a dict of ticker -> zone name, got {type(value).__name__}"
    )
