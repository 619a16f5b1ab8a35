"""The channel registry: what the vendor layer knows of each channel beyond the catalog.

One record per catalog channel, in catalog order. Everything outside a channel's
own package reads it from here: ``pelorin_data.api`` (loading and status), the
command line, the agent tool definitions and the MCP server. The catalog
(``pelorin_data.capabilities``) stays the home of the operations, their
parameters and their defaults; nothing here restates a default.

- ``package``/``install``: the vendor package the adapter is built on (its import
  name, checked before the adapter loads) and the sentence telling how to get it;
  ``also``: further import names the adapter needs, checked the same way (the same
  install sentence gets them all).
- ``adapter``: the module that serves the channel in this release, or None.
- ``settings``: operator settings, read from the environment by the adapter
  (``Setting.read``); those that are operation parameters are kept out of
  agent-facing schemas, and the secret ones are never shown.
- ``choices``: text parameters with a fixed set of values.
- ``reaches_vendor``: whether its calls leave this machine (agents are told so).
- ``extras``: keyword-only parameters an adapter takes beyond its catalog
  operation, per operation (name -> type label; "callable" for a Python callback).
  The command line accepts those that are not callables; agent tools expose none.

An adapter's operator-setting parameters default to None, meaning "from the
setting's environment variable, else the catalog default" (``Setting.resolve``).
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple

__all__ = [
    "CHANNELS",
    "Channel",
    "Setting",
    "channel",
    "choices",
    "defaults",
    "extras",
    "has_adapter",
    "operator_settings",
    "packages",
    "setting",
]

_KIND = {int: "an integer", float: "a number"}


@dataclass(frozen=True)
class Setting:
    """One operator setting of a channel and the environment variable it is read from."""

    name: str
    env: str
    type: type = str
    secret: bool = False
    # True when the setting is also a parameter of the channel's operations (catalog name = ``name``).
    param: bool = True
    description: str = ""

    def read(self) -> Optional[Any]:
        """The variable's value read as ``type``, or None when it is unset or empty.

        A refusal leaves the text out of its message and out of the exception chain:
        a secret pasted into the wrong variable must not travel on in ``__context__``.
        """
        text = os.environ.get(self.env, "")
        if text == "":
            return None
        if self.type is str:
            return text
        try:
            return self.type(text)
        except ValueError:
            pass
        raise ValueError(f"Environment variable {self.env} must be {_KIND[self.type]}")

    def resolve(self, given: Optional[Any], default: Any) -> Any:
        """The call's value, else the environment's (``read``), else ``default`` (None meaning not given)."""
        if given is not None:
            return given
        value = self.read()
        return default if value is None else value


@dataclass(frozen=True)
class Channel:
    source: str
    package: Optional[str] = None
    install: Optional[str] = None
    adapter: Optional[str] = None
    also: Tuple[str, ...] = ()
    settings: Tuple[Setting, ...] = ()
    choices: Mapping[str, Tuple[str, ...]] = field(default_factory=dict)
    extras: Mapping[str, Mapping[str, str]] = field(default_factory=dict)
    # False for a channel that reads only this machine (localcsv); the rest reach a vendor or a service.
    reaches_vendor: bool = True


def _pip(extra: Optional[str], package: str) -> str:
    if extra is None:
        return f"Install with: pip install {package}"
    return f"Install with: pip install 'pelorin-data[{extra}]'  or  pip install {package}"


def _retry_settings(seconds_env: str, wait_env: str) -> Tuple[Setting, ...]:
    """The retry budget of a channel that reaches a vendor over HTTP (defaults in ``vendors._history``)."""
    return (
        Setting("retry_seconds", seconds_env, float, param=False,
                description="seconds a call may spend retrying throttled, timed-out or malformed replies"),
        Setting("retry_wait", wait_env, float, param=False,
                description="seconds of the first back-off, doubled after each failed try"),
    )


_OUTPUT_TZ = {"output_tz": ("UTC",)}
_BQUANT = "It is provided inside Bloomberg BQuant; run there."
# History fetched on a bounded pool of threads, with progress reported as it goes.
_POOLED_HISTORY = {"get_historical_data": {"progress": "callable", "max_workers": "int"}}
# History read through the bar store (pelorin_data.store): a folder or s3://bucket/prefix, or the PELORIN_STORE setting.
# A remote channel's history may also come back without the tickers its vendor left unanswered (on_error="partial").
_STORED_HISTORY = {
    "get_historical_data": {**_POOLED_HISTORY["get_historical_data"], "on_error": "str", "store": "str"}
}

CHANNELS: Dict[str, Channel] = {
    c.source: c
    for c in (
        Channel(
            "yahoo",
            "yfinance",
            _pip("yahoo", "yfinance"),
            "pelorin_data.vendors.yahoo",
            choices=_OUTPUT_TZ,
            extras=_STORED_HISTORY,
            settings=(
                # Yahoo publishes no request limit (yfinance: "Usage limit is established by Yahoo",
                # https://github.com/ranaroussi/yfinance/issues/312) and answers a caller it finds too busy
                # with HTTP 429: a few tickers in flight by default, and a back-off on 429.
                Setting("workers", "PELORIN_YAHOO_WORKERS", int, param=False,
                        description="tickers in flight at once when max_workers is not given"),
                *_retry_settings("PELORIN_YAHOO_RETRY_SECONDS", "PELORIN_YAHOO_RETRY_WAIT"),
            ),
        ),
        Channel(
            "localcsv",
            adapter="pelorin_data.vendors.localcsv",
            choices={**_OUTPUT_TZ, "bar_convention": ("end", "start")},
            extras=_POOLED_HISTORY,
            reaches_vendor=False,
        ),
        Channel("bql", "bql", _BQUANT),
        Channel(
            "blpapi",
            "xbbg",
            "Install with: pip install xbbg  and  pip install --index-url="
            "https://blpapi.bloomberg.com/repository/releases/python/simple/ blpapi",
        ),
        Channel("bqia", choices=_OUTPUT_TZ),
        Channel("xtdata", "xtquant", _pip(None, "xtquant")),
        Channel(
            "qmt",
            "redis",
            _pip("qmt", "redis"),
            "pelorin_data.vendors.qmt",
            settings=(
                Setting("redis_host", "QMT_REDIS_HOST"),
                Setting("redis_port", "QMT_REDIS_PORT", int),
                Setting("redis_password", "QMT_REDIS_PASSWORD", secret=True),
                Setting("redis_db", "QMT_REDIS_DB", int),
                Setting("key_prefix", "QMT_KEY_PREFIX"),
                Setting("rpc_timeout", "QMT_RPC_TIMEOUT", float),
            ),
            choices={"report_type": ("announce_time", "report_time")},
            # Daily only, yet the facade passes them on as it does to every history call.
            extras={"get_historical_data": {"freq": "str", "output_tz": "str", "store": "str"}},
        ),
        Channel(
            "tushare",
            "tushare",
            _pip("tushare", "tushare"),
            "pelorin_data.vendors.tushare",
            choices=_OUTPUT_TZ,
            settings=(
                Setting("token", "TUSHARE_TOKEN", secret=True),
                Setting(
                    "api_url",
                    "TUSHARE_API_URL",
                    param=False,
                    description="address of the Tushare Pro API (a proxy, a mirror or a local stand-in)",
                ),
                # Tushare limits each interface per minute by the account's points: 50 a minute for pro.daily
                # at 120 points, 200 at 2000, 500 at 5000 ("积分与频次权限对应表",
                # https://tushare.pro/document/1?doc_id=108; pro.daily: https://tushare.pro/document/2?doc_id=27).
                # The default is the lowest tier; an account with more points may set its own.
                Setting("daily_per_minute", "PELORIN_TUSHARE_DAILY_PER_MINUTE", int, param=False,
                        description="pro.daily requests a minute the account may make"),
                *_retry_settings("PELORIN_TUSHARE_RETRY_SECONDS", "PELORIN_TUSHARE_RETRY_WAIT"),
            ),
            extras={"get_historical_data": {"on_error": "str", "store": "str"}},
        ),
        Channel(
            "futu",
            "futu",
            _pip("futu", "futu-api"),
            "pelorin_data.vendors.futu",
            settings=(
                Setting("host", "FUTU_OPEND_HOST"),
                Setting("port", "FUTU_OPEND_PORT", int),
                # OpenD answers at most 60 request_history_kline calls in 30 seconds per account, whichever
                # connection or process sends them ("Interface Restrictions",
                # https://openapi.futunn.com/futu-api-doc/en/quote/request-history-kline.html). Every process
                # on this machine that talks to one OpenD shares one window, kept in a file-locked ledger under
                # $XDG_CACHE_HOME (else ~/.cache)/pelorin_data.
                Setting("history_requests", "PELORIN_FUTU_HISTORY_REQUESTS", int, param=False,
                        description="history requests OpenD answers per window for one account"),
                Setting("history_seconds", "PELORIN_FUTU_HISTORY_SECONDS", float, param=False,
                        description="seconds of that window"),
                *_retry_settings("PELORIN_FUTU_RETRY_SECONDS", "PELORIN_FUTU_RETRY_WAIT"),
            ),
            choices={**_OUTPUT_TZ, "autype": ("QFQ", "HFQ", "NONE")},
            extras=_STORED_HISTORY,
        ),
        Channel(
            "s3",
            "boto3",
            _pip("s3", "boto3 pyarrow"),
            "pelorin_data.vendors.s3",
            also=("pyarrow",),
            settings=(
                Setting("bucket", "PELORIN_S3_BUCKET", param=False, description="S3 bucket holding the datasets"),
                Setting(
                    "prefix",
                    "PELORIN_S3_PREFIX",
                    param=False,
                    description="key prefix of the dataset folders inside the bucket (empty: the bucket's top)",
                ),
                Setting(
                    "connect_timeout",
                    "PELORIN_S3_CONNECT_TIMEOUT",
                    float,
                    param=False,
                    description="seconds to wait for a connection to the S3 endpoint",
                ),
                Setting(
                    "read_timeout",
                    "PELORIN_S3_READ_TIMEOUT",
                    float,
                    param=False,
                    description="seconds to wait for the S3 endpoint's next bytes",
                ),
                Setting(
                    "max_attempts",
                    "PELORIN_S3_MAX_ATTEMPTS",
                    int,
                    param=False,
                    description="attempts of one S3 request, the first included",
                ),
            ),
            # Objects read on the shared pool, with progress reported in objects (Parquet files) read.
            extras={"get_datasets": {"bucket": "str", "prefix": "str", "progress": "callable", "max_workers": "int"}},
        ),
    )
}


def packages(source: str) -> Tuple[str, ...]:
    """Every import name channel ``source`` needs: ``package`` first, then ``also`` (empty for an unknown one)."""
    record = CHANNELS.get(source)
    if record is None or record.package is None:
        return ()
    return (record.package, *record.also)


def channel(source: str) -> Channel:
    """The record of one channel; KeyError for a name the registry does not hold."""
    return CHANNELS[source]


def operator_settings(source: str) -> Tuple[Setting, ...]:
    """The operator settings of channel ``source`` that are operation parameters (empty for an unknown one)."""
    record = CHANNELS.get(source)
    return tuple(s for s in record.settings if s.param) if record else ()


def setting(source: str, name: str) -> Setting:
    """One setting of a channel by name; KeyError when it has none of that name."""
    for item in CHANNELS[source].settings:
        if item.name == name:
            return item
    raise KeyError(f"{source}.{name}")


def has_adapter(source: str) -> bool:
    """True when this release serves channel ``source`` (False for an unknown one)."""
    record = CHANNELS.get(source)
    return record is not None and record.adapter is not None


def defaults(source: str, operation: str) -> Dict[str, Any]:
    """Parameter -> default of one catalog operation: the catalog is where defaults live."""
    from pelorin_data.capabilities import get_operation

    return {p.name: p.default for p in get_operation(source, operation).params}


def choices(source: str) -> Mapping[str, Tuple[str, ...]]:
    """Parameter -> accepted values of channel ``source`` (empty for an unknown one)."""
    record = CHANNELS.get(source)
    return record.choices if record else {}


def extras(source: str, operation: str) -> Mapping[str, str]:
    """The keyword-only parameters the adapter takes beyond the catalog operation (name -> type label)."""
    record = CHANNELS.get(source)
    return record.extras.get(operation, {}) if record else {}
