"""Plain-Python implementations of the package's contracts, for bench/run.py to time against.

Each function is what a Python developer would write for the same contract: idiomatic, with
the same exact-type checks and messages, reading its constants and calling its siblings
through module globals as Python code does. Frame functions are the direct pandas calls the
contract is made of. The data tables (field maps, the channel catalog, the financial tables)
are read from the installed package, so both sides work on the very same objects.
"""

import json
import time
import uuid
from dataclasses import asdict

import pandas as pd
import redis

import pelorin_data.capabilities as _capabilities
import pelorin_data.from_qmt.statement_tables as _statement_tables
from pelorin_data.fields import FIELD_MAPS


def _type_error(param, expected, value):
    return TypeError(f"Argument '{param}' has incorrect type (expected {expected}, got {type(value).__name__})")


# ---------------------------------------------------------------- fields


def invert_map(mapping):
    if type(mapping) is not dict:
        raise _type_error("mapping", "dict", mapping)
    return {v: k for k, v in mapping.items()}


# ---------------------------------------------------------------- _clockwork: frequencies and frame metadata

DAILY_FREQ = "1D"


def is_intraday_freq(freq):
    if freq is None:
        return False
    if type(freq) is not str:
        raise _type_error("freq", "str", freq)
    up = freq.upper()
    return up != DAILY_FREQ and up != "D"


def make_pelorin_meta(freq, *, index_semantics, output_tz=None, exchange_tz=None, frame_schema=None):
    meta = {"freq": freq, "index_semantics": index_semantics, "output_tz": output_tz}
    if exchange_tz is not None:
        meta["exchange_tz"] = exchange_tz
    if frame_schema is not None:
        meta["frame_schema"] = frame_schema
    return meta


def attach_pelorin_meta(df, **kwargs):
    df.attrs["pelorin_meta"] = make_pelorin_meta(**kwargs)
    return df


def normalize_daily_index(df, date_level="DATE"):
    flat = df.reset_index()
    values = pd.to_datetime(flat[date_level])
    if getattr(values.dt, "tz", None) is not None:
        values = values.dt.tz_localize(None)
    flat[date_level] = values.dt.normalize()
    return flat.set_index(list(df.index.names))


# ---------------------------------------------------------------- _clockwork: exchange zones

_FUTU_TZ = {
    "HK": "Asia/Hong_Kong",
    "US": "America/New_York",
    "SH": "Asia/Shanghai",
    "SZ": "Asia/Shanghai",
    "CN": "Asia/Shanghai",
    "SG": "Asia/Singapore",
    "JP": "Asia/Tokyo",
    "MY": "Asia/Kuala_Lumpur",
    "CA": "America/Toronto",
    "AU": "Australia/Sydney",
}
_CHICAGO_MARKERS = (".CBOT.", ".CME.", ".NYMEX.", ".COMEX.", " CBOT ", " CME ", " NYMEX ", " COMEX ")


def infer_exchange_tz(ticker):
    if type(ticker) is not str:
        raise _type_error("ticker", "str", ticker)
    t = ticker.upper()
    if "." in t:
        zone = _FUTU_TZ.get(t.split(".", 1)[0])
        if zone is not None:
            return zone
    for marker in _CHICAGO_MARKERS:
        if marker in t:
            return "America/Chicago"
    if ".HK" in t or " HK " in t:
        return "Asia/Hong_Kong"
    if " US EQUITY" in t or " US " in t:
        return "America/New_York"
    return None


def _checked_zone(zone, ticker):
    if zone is None or isinstance(zone, str):
        return zone
    raise TypeError(f"Exchange zone for `{ticker}` must be str or None, got {type(zone).__name__}")


def resolve_ticker_exchange_tz(ticker, timestamps):
    if type(ticker) is not str:
        raise _type_error("ticker", "str", ticker)
    tz = getattr(timestamps, "tz", None)
    if tz is not None:
        return str(tz)
    return _checked_zone(infer_exchange_tz(ticker), ticker)


def lookup_ticker_exchange_tz(ticker, exchange_tz=None, timestamps=None):
    if type(ticker) is not str:
        raise _type_error("ticker", "str", ticker)
    if isinstance(exchange_tz, dict):
        if ticker in exchange_tz:
            return _checked_zone(exchange_tz[ticker], ticker)
    elif exchange_tz:
        return str(exchange_tz)
    if timestamps is not None:
        return _checked_zone(resolve_ticker_exchange_tz(ticker, timestamps), ticker)
    return _checked_zone(infer_exchange_tz(ticker), ticker)


# ---------------------------------------------------------------- _clockwork: intraday timestamps

_NAIVE_NEEDS_ZONE = "exchange_tz is required for output_tz='UTC' when timestamps are naive"


def process_intraday_timestamps(timestamps, *, exchange_tz=None, output_tz=None):
    ts = pd.DatetimeIndex(pd.to_datetime(timestamps))
    if getattr(ts, "tz", None) is not None:
        if output_tz == "UTC":
            return ts.tz_convert("UTC").tz_localize(None)
        return ts.tz_localize(None)
    if output_tz != "UTC":
        return ts
    if not exchange_tz:
        raise ValueError(_NAIVE_NEEDS_ZONE)
    placed = ts.tz_localize(exchange_tz, ambiguous="infer", nonexistent="shift_forward")
    return placed.tz_convert("UTC").tz_localize(None)


def apply_intraday_index_level(df, level_name, *, exchange_tz=None, output_tz=None):
    index = df.index
    processed = process_intraday_timestamps(
        index.get_level_values(level_name), exchange_tz=exchange_tz, output_tz=output_tz
    )
    arrays = [processed if name == level_name else index.get_level_values(i) for i, name in enumerate(index.names)]
    return df.set_axis(pd.MultiIndex.from_arrays(arrays, names=index.names), axis=0)


# ---------------------------------------------------------------- _clockwork: Yahoo intervals

YF_INTERVAL_MAP = {
    "1M": "1m",
    "2M": "2m",
    "5M": "5m",
    "15M": "15m",
    "30M": "30m",
    "60M": "60m",
    "90M": "90m",
    "1H": "1h",
}


def yf_interval_for_freq(freq):
    if type(freq) is not str:
        raise _type_error("freq", "str", freq)
    key = freq.upper()
    if key not in YF_INTERVAL_MAP:
        raise ValueError(f"Unsupported intraday freq `{freq}` for Yahoo. Allowed: {sorted(YF_INTERVAL_MAP)!r}")
    return YF_INTERVAL_MAP[key]


# ---------------------------------------------------------------- coerce


def map_px_fields_to_vendor(flds, mapping):
    if type(mapping) is not dict:
        raise _type_error("mapping", "dict", mapping)
    out = []
    for f in flds:
        if f not in mapping:
            raise ValueError(f"Unsupported field `{f}`. Allowed: {sorted(mapping)!r}")
        out.append(mapping[f])
    return out


def coerce_historical_ohlcv(df, *, freq=None, output_tz=None, exchange_tz=None, frame_schema=None):
    for name, value in (("freq", freq), ("output_tz", output_tz), ("frame_schema", frame_schema)):
        if value is not None and type(value) is not str:
            raise _type_error(name, "str", value)
    resolved = (freq or "1D").upper()
    if resolved in ("1D", "D"):
        resolved = "1D"
    if is_intraday_freq(resolved):
        semantics = "timestamp"
    else:
        if df.index.names and "DATE" in df.index.names:
            df = normalize_daily_index(df, date_level="DATE")
        semantics = "calendar_date"
    return attach_pelorin_meta(
        df,
        freq=resolved,
        index_semantics=semantics,
        output_tz=output_tz,
        exchange_tz=exchange_tz,
        frame_schema=frame_schema,
    )


# ---------------------------------------------------------------- capabilities

CHANNEL_CAPABILITIES = _capabilities.CHANNEL_CAPABILITIES

_OUTPUT_CONTRACT = (
    ("daily_index", "(FLDS, DATE) naive calendar dates"),
    ("intraday_index", "(FLDS, DATETIME) exchange-local or UTC via output_tz"),
    ("meta", "df.attrs['pelorin_meta'] with freq, index_semantics, output_tz, exchange_tz, frame_schema"),
)


def _docs_to_dict(doc):
    d = {"title": doc.title, "url": doc.url}
    if doc.note:
        d["note"] = doc.note
    return d


def _op_to_dict(op):
    return {
        "name": op.name,
        "function": op.function,
        "description": op.description,
        "frame_schema": op.frame_schema,
        "convenience": op.convenience,
        "params": [asdict(p) for p in op.params],
    }


def _channel_to_dict(cap):
    field_map = None
    if cap.field_map_key and cap.field_map_key in FIELD_MAPS:
        field_map = dict(FIELD_MAPS[cap.field_map_key])
    return {
        "source": cap.source,
        "description": cap.description,
        "ticker_convention": cap.ticker_convention,
        "notes": list(cap.notes),
        "docs_urls": [_docs_to_dict(d) for d in cap.docs_urls],
        "search_hints": list(cap.search_hints),
        "field_map": field_map,
        "operations": [_op_to_dict(op) for op in cap.operations],
        "operation_names": [op.name for op in cap.operations],
    }


def _unknown_channel(source):
    return ValueError(f"Unknown channel `{source}`. Known: {', '.join(sorted(CHANNEL_CAPABILITIES))}")


def list_channels():
    return [
        {
            "source": cap.source,
            "description": cap.description,
            "ticker_convention": cap.ticker_convention,
            "operations": [op.name for op in cap.operations],
            "notes": list(cap.notes),
            "docs_urls": [_docs_to_dict(d) for d in cap.docs_urls],
            "search_hints": list(cap.search_hints),
        }
        for cap in CHANNEL_CAPABILITIES.values()
    ]


def describe_channel(source):
    if type(source) is not str:
        raise _type_error("source", "str", source)
    if source not in CHANNEL_CAPABILITIES:
        raise _unknown_channel(source)
    return _channel_to_dict(CHANNEL_CAPABILITIES[source])


def get_operation(source, operation):
    if type(source) is not str:
        raise _type_error("source", "str", source)
    if type(operation) is not str:
        raise _type_error("operation", "str", operation)
    cap = CHANNEL_CAPABILITIES.get(source)
    if cap is None:
        raise _unknown_channel(source)
    for op in cap.operations:
        if op.name == operation or op.function == operation:
            return op
    available = ", ".join(op.name for op in cap.operations)
    raise ValueError(
        f"Channel `{source}` has no operation `{operation}`. Available: {available}. "
        f"Call describe_channel('{source}') for params."
    )


def catalog_as_dict():
    return {
        "channels": {key: _channel_to_dict(cap) for key, cap in CHANNEL_CAPABILITIES.items()},
        "output_contract": dict(_OUTPUT_CONTRACT),
    }


def run_operation(source, operation, params=None):
    if type(source) is not str:
        raise _type_error("source", "str", source)
    if type(operation) is not str:
        raise _type_error("operation", "str", operation)
    if params is not None and type(params) is not dict:
        raise _type_error("params", "dict", params)
    from pelorin_data.api import load_api

    params = dict(params) if params else {}
    op = get_operation(source, operation)
    api = load_api(source)
    try:
        fn = getattr(api, op.function)
    except AttributeError:
        fn = None
    if fn is None or not callable(fn):
        raise AttributeError(f"Channel `{source}` module has no callable `{op.function}`.")
    missing = [p.name for p in op.params if p.required and p.name not in params and p.default is None]
    if missing:
        raise TypeError(
            f"Operation `{source}.{operation}` missing required params: {missing}. See describe_channel('{source}')."
        )
    return fn(**dict(params))


# ---------------------------------------------------------------- from_qmt.statement_tables

_TABLE_FIELDS = {table: list(columns) for table, columns in _statement_tables._TABLE_FIELDS.items()}
_ALIAS_TO_TABLE = dict(_statement_tables._ALIAS_TO_TABLE)
_XTDATA_ONLY = frozenset(_statement_tables._XTDATA_ONLY)


def resolve_table(name):
    if type(name) is not str:
        raise _type_error("name", "str", name)
    key = name.strip()
    if not key:
        raise ValueError("empty dataset / table name")
    folded = key.lower().replace("_", "")
    if folded in _XTDATA_ONLY:
        raise ValueError(
            f"Dataset `{name}` is MiniQMT/xtdata-only (holders). Big QMT supports "
            "Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX)."
        )
    if folded in _ALIAS_TO_TABLE:
        return _ALIAS_TO_TABLE[folded]
    upper = key.upper()
    if upper in _TABLE_FIELDS:
        return upper
    known = sorted({*_ALIAS_TO_TABLE, *_TABLE_FIELDS})
    raise ValueError(f"Unknown QMT financial dataset `{name}`. Known: {known!r}")


def field_list_for_tables(tables, columns=None):
    if type(tables) is not list:
        raise _type_error("tables", "list", tables)
    if columns is not None and type(columns) is not list:
        raise _type_error("columns", "list", columns)
    bare, qualified = [], []
    for c in columns or []:
        s = str(c).strip()
        if s:
            (qualified if "." in s else bare).append(s)
    if qualified and not bare and not tables:
        return qualified
    out = []
    for t in tables:
        cols = _TABLE_FIELDS.get(t, [])
        if bare:
            owned = set(cols)
            out.extend(t + "." + c for c in bare if c in owned)
        else:
            out.extend(t + "." + c for c in cols)
    out.extend(qualified)
    return list(dict.fromkeys(out))


def table_of_field(field):
    if type(field) is not str:
        raise _type_error("field", "str", field)
    if "." not in field:
        return None
    head = field.split(".", 1)[0].upper()
    return head if head in _TABLE_FIELDS else None


# ---------------------------------------------------------------- from_qmt.queue_wire


class QmtQueueWire:
    """The bridge client written directly on redis-py: the same three commands per call."""

    def __init__(self, host="127.0.0.1", port=6379, password=None, db=5, key_prefix="pelorin:qmt", timeout=30.0):
        if type(host) is not str:
            raise _type_error("host", "str", host)
        if password is not None and type(password) is not str:
            raise _type_error("password", "str", password)
        if type(key_prefix) is not str:
            raise _type_error("key_prefix", "str", key_prefix)
        self.key_prefix = key_prefix.rstrip(":")
        self.timeout = float(timeout)
        settings = {
            "host": host,
            "port": int(port),
            "db": int(db),
            "decode_responses": True,
            "socket_connect_timeout": min(self.timeout, 5.0),
            "socket_timeout": self.timeout + 1.0,
            "protocol": 2,
        }
        if password:
            settings["password"] = password
        self._r = redis.Redis(**settings)

    @property
    def req_key(self):
        return f"{self.key_prefix}:req"

    def res_key(self, req_id):
        return f"{self.key_prefix}:res:{req_id}"

    def call(self, op, params=None, timeout=None):
        if type(op) is not str:
            raise _type_error("op", "str", op)
        if params is not None and type(params) is not dict:
            raise _type_error("params", "dict", params)
        req_id = uuid.uuid4().hex
        envelope = {"id": req_id, "op": op, "params": params or {}, "ts": time.time()}
        wait = float(timeout) if timeout is not None else float(self.timeout)
        res_key = self.res_key(req_id)
        self._r.delete(res_key)
        self._r.rpush(self.req_key, json.dumps(envelope, ensure_ascii=False))
        item = self._r.brpop(res_key, timeout=max(int(wait), 1))
        if not item:
            raise TimeoutError(
                f"QMT Redis RPC timeout after {wait}s (op={op}, id={req_id}). Is the Big QMT bridge agent running?"
            )
        _, raw = item
        message = json.loads(raw)
        if not message.get("ok"):
            raise RuntimeError(message.get("error") or f"RPC op={op} failed")
        return message.get("data")

    def ping(self):
        data = self.call("ping")
        if data is not None and not isinstance(data, dict):
            raise TypeError(f"QMT bridge ping returned {type(data).__name__}, expected dict or None")
        return data

    def close(self):
        try:
            self._r.close()
        except Exception:  # noqa: BLE001 - close never raises an ordinary error
            pass
