"""CHANNEL_CAPABILITIES against the channel listings, and the catalog-wide invariants.

The expected catalog below is written out from the listings, independently of
the C++ table. Shapes follow ``describe_channel``: links carry "note" only when
it is non-empty, parameters are ``asdict`` mappings; ``field_map_key`` is kept
so the records themselves can be checked too.
"""

import dataclasses
import json
import subprocess
import sys

import pytest

import pelorin_data.capabilities as cap
from pelorin_data.fields import FIELD_MAPS


def P(name, required=False, type="any", description="", default=None):  # noqa: A002 - mirrors ParamSpec
    return {"name": name, "required": required, "type": type, "description": description, "default": default}


def L(title, url, note=""):
    d = {"title": title, "url": url}
    if note:
        d["note"] = note
    return d


def Op(name, description, frame_schema, params, convenience="same"):
    return {
        "name": name,
        "function": name,
        "description": description,
        "frame_schema": frame_schema,
        "convenience": name if convenience == "same" else convenience,
        "params": params,
    }


# The seven shared parameter records, by constant name.
SHARED = {
    "_TICKERS": P("tickers", True, "list[str]", "List of tickers"),
    "_FLDS": P("flds", True, "list[str]", "Bloomberg-style fields e.g. PX_LAST"),
    "_START": P("start", True, "str", "Start date or datetime"),
    "_END": P("end", True, "str", "End date or datetime"),
    "_FREQ": P("freq", False, "str", "Bar frequency: '1D' (default) or intraday e.g. '1M', '1H'"),
    "_OUTPUT_TZ": P("output_tz", False, "str", "Optional output timezone; 'UTC' converts intraday"),
    "_DATASETS": P("datasets", True, "list[str]|str", "Dataset name(s)"),
}
TICKERS, FLDS, START, END = SHARED["_TICKERS"], SHARED["_FLDS"], SHARED["_START"], SHARED["_END"]
FREQ, OUTPUT_TZ, DATASETS = SHARED["_FREQ"], SHARED["_OUTPUT_TZ"], SHARED["_DATASETS"]

BLOOMBERG_API_LIBRARY = "https://www.bloomberg.com/professional/support/api-library/"
THINKTRADER = "https://dict.thinktrader.net/"
FUTU_DOCS = "https://openapi.futunn.com/futu-api-doc/en/"

QMT_BRIDGE = [
    P("redis_host", False, "str", "Redis host", "127.0.0.1"),
    P("redis_port", False, "int", "Redis port", 6379),
    P("redis_password", False, "str", "Redis requirepass", ""),
    P("redis_db", False, "int", "Redis DB index", 5),
    P("key_prefix", False, "str", "RPC key prefix", "pelorin:qmt"),
    P("rpc_timeout", False, "float", "RPC timeout seconds", 30.0),
]

CHANNELS = [
    {
        "source": "yahoo",
        "description": "Yahoo Finance via yfinance (optional extra).",
        "ticker_convention": "Yahoo symbols: AAPL, 700.HK, ^GSPC \u2014 not Bloomberg yellow keys.",
        "field_map_key": "yahoo",
        "notes": [
            "Install: pip install pelorin-data[yahoo] or yfinance.",
            "1m bars: max ~7 calendar days per request, within last ~60 days.",
            "get_historical_data is a convenience OHLCV facade.",
        ],
        "docs_urls": [
            L("yfinance documentation", "https://ranaroussi.github.io/yfinance/"),
            L("yfinance API reference", "https://ranaroussi.github.io/yfinance/reference/index.html"),
            L("yfinance GitHub", "https://github.com/ranaroussi/yfinance"),
            L("Yahoo Finance (data site)", "https://finance.yahoo.com/"),
        ],
        "search_hints": [
            "yfinance interval 1m limits",
            "yfinance download auto_adjust",
            "Yahoo Finance ticker symbols Hong Kong",
        ],
        "operations": [
            Op("get_data", "Latest snapshot OHLCV for tickers.", "snapshot", [TICKERS, FLDS]),
            Op(
                "get_historical_data",
                "Daily or intraday OHLCV history.",
                "ohlcv_wide",
                [TICKERS, FLDS, START, END, FREQ, OUTPUT_TZ],
            ),
        ],
    },
    {
        "source": "localcsv",
        "description": "Local K-line CSV folders (bundled sample_data or custom paths).",
        "ticker_convention": "Subdirectory names under csv_path, e.g. FUT.CBOT.ZC.",
        "field_map_key": "localcsv",
        "notes": [
            "csv_path is required.",
            "Path containing 'K_1D' \u2192 daily ohlcv.csv; otherwise per-day intraday CSVs.",
            "exchange_tz may be a string or {ticker: zone} dict for UTC conversion.",
        ],
        "docs_urls": [
            L(
                "Pelorin-Data README (index/timezone contract)",
                "https://github.com/pelorin/pelorin-data/blob/main/README.md#index-and-timezone-contract",
                "Prefer the package README and samples/localcsv_example.py shipped with the install "
                "if the GitHub URL is unavailable.",
            ),
            L(
                "Sample: localcsv_example.py",
                "https://github.com/pelorin/pelorin-data/blob/main/samples/localcsv_example.py",
                "Prefer the samples/ copy shipped with the wheel/checkout.",
            ),
        ],
        "search_hints": ["pelorin_data localcsv csv_path K_1D", "pelorin_meta exchange_tz output_tz UTC"],
        "operations": [
            Op(
                "get_historical_data",
                "Daily or intraday bars from local CSV.",
                "ohlcv_wide",
                [
                    TICKERS,
                    FLDS,
                    START,
                    END,
                    P("csv_path", True, "str", "Root path to K-line folders"),
                    P("bar_convention", False, "str", "'end' (default) or 'start'", "end"),
                    P("return_ohlcv", False, "bool", "If True, return long OHLCV without pivot", False),
                    FREQ,
                    OUTPUT_TZ,
                    P("exchange_tz", False, "str|dict", "IANA zone or per-ticker map"),
                ],
            )
        ],
    },
    {
        "source": "bql",
        "description": "Bloomberg BQL (Bloomberg terminal / bql package).",
        "ticker_convention": "Bloomberg IDs, e.g. 'AAPL US Equity'. Universes: members(...), options(...).",
        "field_map_key": None,
        "notes": [
            "Daily history only; freq/output_tz ignored.",
            "members(...) with weight fields returns members_weights schema.",
            "options(...) history is unsupported \u2014 use get_datasets with OPT_CHAIN.",
            "Full BQL language help is primarily inside the Bloomberg Terminal (HELP BQL).",
        ],
        "docs_urls": [
            L("Bloomberg API Library (Professional)", BLOOMBERG_API_LIBRARY),
            L(
                "Bloomberg Query Language overview (help search)",
                BLOOMBERG_API_LIBRARY,
                "Search vendor docs / Terminal for 'BQL' and 'Bloomberg Query Language'.",
            ),
        ],
        "search_hints": [
            "Bloomberg BQL get for dates=range",
            "Bloomberg BQL members weights",
            "Bloomberg BQL options universe OPT_CHAIN",
        ],
        "operations": [
            Op("get_data", "BQL snapshot.", "snapshot", [TICKERS, FLDS]),
            Op(
                "get_historical_data",
                "Daily BQL history (or members weights when universe is members).",
                "ohlcv_wide",
                [TICKERS, FLDS, START, END],
            ),
            Op(
                "get_datasets",
                "Dataset query (OPT_CHAIN \u2192 options universe).",
                "datasets",
                [TICKERS, DATASETS, START, END],
            ),
            Op(
                "get_mem_weights",
                "Index member weights over a date range.",
                "members_weights",
                [P("index", True, "str", "Index ticker e.g. 'HSI Index'"), START, END],
            ),
        ],
    },
    {
        "source": "blpapi",
        "description": "Bloomberg via xbbg / blpapi.",
        "ticker_convention": "Bloomberg yellow keys, e.g. 'AAPL US Equity', 'NDX Index'.",
        "field_map_key": None,
        "notes": [
            "Daily history only; wrapper strips freq/output_tz.",
            "get_mem_weights: large indices (>~2100 members) may return empty; ~700 ticker limit.",
            "run_query(func, ...) calls getattr(blp, func).",
        ],
        "docs_urls": [
            L("xbbg documentation", "https://xbbg.readthedocs.io/"),
            L("xbbg Python blp API", "https://xbbg.readthedocs.io/en/latest/xbbg.html"),
            L("Bloomberg API Library", BLOOMBERG_API_LIBRARY),
            L(
                "Bloomberg blpapi Python (PyPI)",
                "https://blpapi.bloomberg.com/repository/releases/python/simple/blpapi/",
            ),
        ],
        "search_hints": ["xbbg bdh bdp bds", "Bloomberg yellow key Equity Index", "blpapi historical data request"],
        "operations": [
            Op("get_data", "Bloomberg reference data (bdp).", "snapshot", [TICKERS, FLDS]),
            Op("get_historical_data", "Daily historical (bdh).", "ohlcv_wide", [TICKERS, FLDS, START, END]),
            Op(
                "get_datasets",
                "Bulk dataset (bds) day-by-day.",
                "datasets",
                [TICKERS, DATASETS, START, END, P("show_progress", False, "bool", "Show progress bar", False)],
            ),
            Op(
                "get_mem_weights",
                "Index member weights (INDX_MWEIGHT_PX).",
                "members_weights",
                [P("index", True, "str", "Index ticker"), START, END],
            ),
            Op(
                "run_query",
                "Call an xbbg/blp function by name.",
                "raw",
                [P("query", True, "str", "blp function name (first positional)")],
            ),
        ],
    },
    {
        "source": "bqia",
        "description": "Bloomberg intraday bars (BQIA).",
        "ticker_convention": "Custom security IDs; optional pcs price-source map; futures roll via dict_fut.",
        "field_map_key": "bqia",
        "notes": [
            "Intraday only \u2014 freq must be intraday (default '1M').",
            "Default tz Asia/Hong_Kong.",
            "BQIA details are primarily covered in Bloomberg Terminal / internal BQIA docs.",
        ],
        "docs_urls": [
            L(
                "Bloomberg API Library",
                BLOOMBERG_API_LIBRARY,
                "Search for BQIA / intraday bars; full docs often require Terminal access.",
            ),
        ],
        "search_hints": ["Bloomberg BQIA intraday bars", "Bloomberg intraday bar interval packages equity"],
        "operations": [
            Op(
                "get_historical_data",
                "Intraday bars.",
                "ohlcv_wide",
                [
                    TICKERS,
                    FLDS,
                    START,
                    END,
                    P("pcs", False, "dict", "Price-source override per ticker", {}),
                    P("dict_fut", False, "dict", "Futures roll map"),
                    P("tz", False, "str", "Session timezone", "Asia/Hong_Kong"),
                    P("downsample_freq", False, "str", "Optional downsample"),
                    P("packages", False, "list[str]", "Data packages", ["equity", "macro", "fixed-income"]),
                    P("return_ohlcv", False, "bool", "Return long OHLCV", False),
                    FREQ,
                    OUTPUT_TZ,
                ],
            )
        ],
    },
    {
        "source": "xtdata",
        "description": "XtQuant market data.",
        "ticker_convention": "XtQuant stock codes passed to download_history_data / get_market_data_ex.",
        "field_map_key": "xtdata",
        "notes": ["Daily OHLCV only; freq/output_tz stripped by wrapper."],
        "docs_urls": [
            L("迅投研 XtQuant / xtdata 文档", THINKTRADER + "nativeApi/xtdata.html"),
            L("ThinkTrader / 迅投研 docs portal", THINKTRADER),
        ],
        "search_hints": ["xtdata get_market_data_ex download_history_data", "xtquant 行情接口"],
        "operations": [
            Op("get_historical_data", "Daily OHLCV history.", "ohlcv_wide", [TICKERS, FLDS, START, END]),
            Op("get_datasets", "Financial statement / dataset tables.", "datasets", [TICKERS, DATASETS, START, END]),
        ],
    },
    {
        "source": "qmt",
        "description": "Big QMT market data via shared Redis bridge (pelorin-trader agent).",
        "ticker_convention": "QMT codes e.g. 600000.SH, 000001.SZ (same as xtdata).",
        "field_map_key": "qmt",
        "notes": [
            "Requires Big QMT live bridge strategy + Redis (pip install pelorin-data[qmt]).",
            "Same Redis db/prefix as pelorin-trader (default db=5, key_prefix=pelorin:qmt).",
            "Configure via kwargs or QMT_REDIS_HOST / QMT_REDIS_PORT / QMT_REDIS_PASSWORD / QMT_REDIS_DB "
            "/ QMT_KEY_PREFIX / QMT_RPC_TIMEOUT.",
            "Daily OHLCV only for history; freq/output_tz stripped by wrapper.",
            "History and financials are local QMT cache only \u2014 数据管理 \u2192 补充数据; "
            "no download_* APIs.",
            "get_datasets accepts Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE "
            "/ PERSHAREINDEX); holders tables are xtdata-only.",
            "Do not run a second bridge; share the trader agent.",
        ],
        "docs_urls": [
            L("迅投 QMT 行情函数 (get_market_data_ex)", THINKTRADER + "innerApi/data_function.html"),
            L(
                "迅投 QMT 财务数据接口",
                THINKTRADER + "innerApi/data_function.html#contextinfo-get-raw-financial-data",
            ),
            L("ThinkTrader / 迅投研 docs portal", THINKTRADER),
        ],
        "search_hints": [
            "QMT ContextInfo get_market_data_ex Redis bridge",
            "Big QMT get_raw_financial_data ASHAREINCOME",
            "QMT get_divid_factors get_instrumentdetail",
            "pelorin qmt redis rpc pelorin:qmt",
        ],
        "operations": [
            Op(
                "get_historical_data",
                "Daily OHLCV history via bridge get_market_data_ex.",
                "ohlcv_wide",
                [TICKERS, FLDS, START, END, *QMT_BRIDGE],
            ),
            Op(
                "get_datasets",
                "Financial statement tables via bridge get_raw_financial_data "
                "(Balance/Income/CashFlow/Capital/Pershareindex).",
                "datasets",
                [
                    TICKERS,
                    DATASETS,
                    P("start", False, "str", "Start date (default 1990-01-01)"),
                    P("end", False, "str", "End date (default today)"),
                    P("report_type", False, "str", "announce_time (default) or report_time", "announce_time"),
                    P("fields", False, "list[str]", "Optional bare columns or TABLE.col overrides"),
                    *QMT_BRIDGE,
                ],
            ),
            Op(
                "get_divid_factors",
                "Ex-dividend dates and adjustment factors.",
                "datasets",
                [TICKERS, *QMT_BRIDGE],
                convenience=None,
            ),
            Op(
                "get_instrumentdetail",
                "Contract / company detail (name, float shares, limits, \u2026).",
                "datasets",
                [TICKERS, *QMT_BRIDGE],
                convenience=None,
            ),
        ],
    },
    {
        "source": "tushare",
        "description": "Tushare Pro daily bars.",
        "ticker_convention": "Tushare ts_code, e.g. 600000.SH.",
        "field_map_key": "tushare",
        "notes": [
            "Pass token= or set TUSHARE_TOKEN in the environment.",
            "Daily only; intraday raises NotImplementedError.",
        ],
        "docs_urls": [
            L("Tushare Pro", "https://tushare.pro/"),
            L("Tushare Pro API docs", "https://tushare.pro/document/2"),
            L("Tushare daily (行情)", "https://tushare.pro/document/2?doc_id=27"),
            L("How to get token", "https://tushare.pro/document/1?doc_id=39"),
        ],
        "search_hints": ["tushare pro.daily ts_code", "tushare token 积分"],
        "operations": [
            Op(
                "get_historical_data",
                "Daily OHLCV history.",
                "ohlcv_wide",
                [TICKERS, FLDS, START, END, P("token", False, "str", "Tushare Pro token", ""), FREQ, OUTPUT_TZ],
            ),
        ],
    },
    {
        "source": "futu",
        "description": "Futu OpenAPI via local OpenD + futu-api (optional extra).",
        "ticker_convention": "Futu codes: HK.00700, US.AAPL, SH.600000, SZ.000001.",
        "field_map_key": "futu",
        "notes": [
            "Requires Futu OpenD running locally (default 127.0.0.1:11111).",
            "Install: pip install pelorin-data[futu] or futu-api.",
            "Override host/port via kwargs or FUTU_OPEND_HOST / FUTU_OPEND_PORT.",
            "History uses request_history_kline with page_req_key paging (max_count).",
            "Snapshot uses get_market_snapshot (open_price/last_price/... columns).",
            "time_key is market-local: HK/A-share Beijing time, US Eastern.",
            "Intraday K-line: ~2 years; daily+: ~10 years (subject to account quota).",
        ],
        "docs_urls": [
            L("Futu API introduction (v10.9)", FUTU_DOCS + "intro/intro.html"),
            L("Get Historical Candlesticks", FUTU_DOCS + "quote/request-history-kline.html"),
            L("Get Market Snapshot", FUTU_DOCS + "quote/get-market-snapshot.html"),
            L("Quote base types (KLType)", FUTU_DOCS + "quote/quote.html"),
            L("py-futu-api (Python SDK)", "https://github.com/FutunnOpen/py-futu-api"),
        ],
        "search_hints": [
            "futu request_history_kline page_req_key",
            "futu OpenD host port 11111",
            "futu KLType K_1M K_DAY",
            "futu get_market_snapshot HK.00700",
        ],
        "operations": [
            Op(
                "get_data",
                "Latest market snapshot OHLCV via get_market_snapshot.",
                "snapshot",
                [
                    TICKERS,
                    FLDS,
                    P("host", False, "str", "OpenD host", "127.0.0.1"),
                    P("port", False, "int", "OpenD port", 11111),
                ],
            ),
            Op(
                "get_historical_data",
                "Daily or intraday OHLCV via request_history_kline (paged).",
                "ohlcv_wide",
                [
                    TICKERS,
                    FLDS,
                    START,
                    END,
                    FREQ,
                    OUTPUT_TZ,
                    P("host", False, "str", "OpenD host", "127.0.0.1"),
                    P("port", False, "int", "OpenD port", 11111),
                    P("max_count", False, "int", "Max bars per history page (default 1000)", 1000),
                    P("autype", False, "str", "Adjustment: QFQ (default), HFQ, or NONE", "QFQ"),
                    P("extended_time", False, "bool", "Include US pre/post-market K-line when True", False),
                ],
            ),
        ],
    },
    {
        "source": "s3",
        "description": "S3 alternative datasets (supply chain / economist estimates).",
        "ticker_convention": "Tickers resolved via BQL parsekey/FIGI for SPLC datasets.",
        "field_map_key": None,
        "notes": [
            "No OHLCV snapshot or history \u2014 use get_datasets only.",
            "Datasets: supplier, customer, competitor, economist_estimate.",
            "as_of_date is used when constructing the dataset object.",
            "Dataset schemas are product-specific; vendor S3 layout is not a public market-data API.",
        ],
        "docs_urls": [
            L(
                "AWS boto3 S3 documentation",
                "https://boto3.amazonaws.com/v1/documentation/api/latest/reference/services/s3.html",
                "Transport only; dataset field meanings are defined by Pelorin S3 products / internal docs.",
            ),
        ],
        "search_hints": [
            "pelorin_data s3 supplier customer competitor economist_estimate",
            "boto3 get_object s3 parquet",
        ],
        "operations": [
            Op(
                "get_datasets",
                "SPLC or economist estimate datasets.",
                "datasets",
                [
                    TICKERS,
                    DATASETS,
                    P("start", False, "str", "Optional start"),
                    P("end", False, "str", "Optional end"),
                    P("as_of_date", False, "str", "As-of date for dataset construction"),
                ],
            ),
        ],
    },
]

CHANNEL_KEYS = [c["source"] for c in CHANNELS]

# Which shared record each catalog parameter is, by (channel, operation, position).
SHARED_POSITIONS = {
    (ch["source"], op["name"], i): const
    for ch in CHANNELS
    for op in ch["operations"]
    for i, p in enumerate(op["params"])
    for const, shared in SHARED.items()
    if p is shared
}
EXPECTED = {c["source"]: c for c in CHANNELS}


def strict(x):
    """A comparable form that tells 30 from 30.0, False from 0, lists from tuples and key orders apart."""
    if isinstance(x, dict):
        return ("dict", [(k, strict(v)) for k, v in x.items()])
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, [strict(v) for v in x])
    return (type(x).__name__, x)


def expected_description(source):
    exp = dict(EXPECTED[source])
    key = exp.pop("field_map_key")
    return {
        "source": exp["source"],
        "description": exp["description"],
        "ticker_convention": exp["ticker_convention"],
        "notes": exp["notes"],
        "docs_urls": exp["docs_urls"],
        "search_hints": exp["search_hints"],
        "field_map": dict(FIELD_MAPS[key]) if key else None,
        "operations": exp["operations"],
        "operation_names": [op["name"] for op in exp["operations"]],
    }


def all_operations():
    for key, ch in cap.CHANNEL_CAPABILITIES.items():
        for op in ch.operations:
            yield key, op


def all_params():
    for key, op in all_operations():
        for i, p in enumerate(op.params):
            yield key, op, i, p


# ---------------------------------------------------------------- the listings


def test_channel_keys_in_catalog_order():
    assert list(cap.CHANNEL_CAPABILITIES) == [
        "yahoo", "localcsv", "bql", "blpapi", "bqia", "xtdata", "qmt", "tushare", "futu", "s3",
    ]  # fmt: skip
    assert type(cap.CHANNEL_CAPABILITIES) is dict


@pytest.mark.parametrize("source", CHANNEL_KEYS)
def test_channel_record_matches_listing(source):
    rec = cap.CHANNEL_CAPABILITIES[source]
    exp = EXPECTED[source]
    assert type(rec) is cap.ChannelCapability
    assert strict(rec.source) == strict(exp["source"])
    assert strict(rec.description) == strict(exp["description"])
    assert strict(rec.ticker_convention) == strict(exp["ticker_convention"])
    assert strict(rec.field_map_key) == strict(exp["field_map_key"])
    assert strict(rec.notes) == strict(tuple(exp["notes"]))
    assert strict(rec.search_hints) == strict(tuple(exp["search_hints"]))
    assert all(type(d) is cap.DocsLink for d in rec.docs_urls)
    assert [(d.title, d.url, d.note) for d in rec.docs_urls] == [
        (d["title"], d["url"], d.get("note", "")) for d in exp["docs_urls"]
    ]
    assert [op.name for op in rec.operations] == [op["name"] for op in exp["operations"]]
    for op, exp_op in zip(rec.operations, exp["operations"]):
        assert type(op) is cap.OperationSpec
        got = {f: getattr(op, f) for f in ("name", "function", "description", "frame_schema", "convenience")}
        assert strict(got) == strict({k: v for k, v in exp_op.items() if k != "params"}), op.name
        assert all(type(p) is cap.ParamSpec for p in op.params)
        assert strict([dataclasses.asdict(p) for p in op.params]) == strict(exp_op["params"]), op.name


@pytest.mark.parametrize("source", CHANNEL_KEYS)
def test_describe_channel_matches_listing(source):
    assert strict(cap.describe_channel(source)) == strict(expected_description(source))


def test_shared_parameter_constants():
    for const, exp in SHARED.items():
        rec = getattr(cap, const)
        assert type(rec) is cap.ParamSpec
        assert strict(dataclasses.asdict(rec)) == strict(exp)


def test_shared_records_are_the_same_objects_and_inline_ones_are_not():
    shared_ids = {id(getattr(cap, const)): const for const in SHARED}
    inline_ids = set()
    for key, op, i, p in all_params():
        const = SHARED_POSITIONS.get((key, op.name, i))
        if const is not None:
            assert p is getattr(cap, const), (key, op.name, p.name)
        else:
            assert id(p) not in shared_ids, (key, op.name, p.name)
            assert id(p) not in inline_ids, (key, op.name, p.name)
            inline_ids.add(id(p))
    tickers = [p for _, _, _, p in all_params() if p.name == "tickers"]
    assert len(tickers) == 20 and all(p is cap._TICKERS for p in tickers)


def test_qmt_bridge_parameters_equal_but_separate_per_operation():
    ops = cap.CHANNEL_CAPABILITIES["qmt"].operations
    tails = [op.params[-6:] for op in ops]
    assert [p.name for p in tails[0]] == [
        "redis_host", "redis_port", "redis_password", "redis_db", "key_prefix", "rpc_timeout",
    ]  # fmt: skip
    assert strict([p.default for p in tails[0]]) == strict(["127.0.0.1", 6379, "", 5, "pelorin:qmt", 30.0])
    for other in tails[1:]:
        assert other == tails[0]
        assert all(a is not b for a, b in zip(other, tails[0]))


def test_qmt_datasets_start_end_are_inline_and_optional():
    hist = cap.get_operation("qmt", "get_historical_data")
    ds = cap.get_operation("qmt", "get_datasets")
    assert hist.params[2] is cap._START and hist.params[3] is cap._END
    start, end = ds.params[2], ds.params[3]
    assert (start.name, start.required, end.name, end.required) == ("start", False, "end", False)
    assert start is not cap._START and end is not cap._END


def test_bqia_list_and_mapping_defaults():
    params = {p.name: p for p in cap.get_operation("bqia", "get_historical_data").params}
    assert strict(params["packages"].default) == strict(["equity", "macro", "fixed-income"])
    assert strict(params["pcs"].default) == strict({})


# ---------------------------------------------------------------- catalog-wide invariants

SCHEMA_BY_OPERATION = {
    "get_data": "snapshot",
    "get_historical_data": "ohlcv_wide",
    "get_datasets": "datasets",
    "get_divid_factors": "datasets",
    "get_instrumentdetail": "datasets",
    "get_mem_weights": "members_weights",
    "run_query": "raw",
}


def test_invariants_keys_functions_schemas_convenience():
    for key, ch in cap.CHANNEL_CAPABILITIES.items():
        assert ch.source == key
    for key, op in all_operations():
        assert op.function == op.name
        assert op.frame_schema == SCHEMA_BY_OPERATION[op.name]
        if key == "qmt" and op.name in ("get_divid_factors", "get_instrumentdetail"):
            assert op.convenience is None
        else:
            assert op.convenience == op.name


def test_invariants_defaults():
    containers = []
    for key, op, _, p in all_params():
        assert type(p.required) is bool
        if p.required:
            assert p.default is None, (key, op.name, p.name)
        if p.default is not None and not isinstance(p.default, (str, int, float, bool)):
            containers.append((key, p.name))
    assert containers == [("bqia", "pcs"), ("bqia", "packages")]


def test_invariants_every_sequence_is_a_tuple():
    for ch in cap.CHANNEL_CAPABILITIES.values():
        for name in ("notes", "docs_urls", "search_hints", "operations"):
            assert type(getattr(ch, name)) is tuple, (ch.source, name)
        for op in ch.operations:
            assert type(op.params) is tuple, (ch.source, op.name)


def test_field_maps_of_channels():
    with_map = [k for k in cap.CHANNEL_CAPABILITIES if cap.describe_channel(k)["field_map"] is not None]
    assert with_map == ["yahoo", "localcsv", "bqia", "xtdata", "qmt", "tushare", "futu"]
    for key in with_map:
        fm = cap.describe_channel(key)["field_map"]
        assert fm == FIELD_MAPS[key] and fm is not FIELD_MAPS[key]
        assert list(fm) == list(FIELD_MAPS[key])


def test_catalog_is_json_ready():
    text = json.dumps(cap.catalog_as_dict(), ensure_ascii=False)
    assert "迅投 QMT 财务数据接口" in text
    assert json.loads(text) == cap.catalog_as_dict()


# ---------------------------------------------------------------- the module


def test_module_docstring():
    doc = cap.__doc__
    assert doc.splitlines()[0] == "Channel capability catalog and native operation dispatch."
    for name in ("list_channels", "describe_channel", "run_operation", "PelorinData.run_operation",
                 "pelorin_meta", "CHANNEL_CAPABILITIES", "JSON"):  # fmt: skip
        assert name in doc


def test_import_reads_field_maps_and_leaves_the_vendor_layer_alone():
    code = (
        "import sys\n"
        "import pelorin_data.capabilities as c\n"
        "import pelorin_data.fields as f\n"
        "assert c.FIELD_MAPS is f.FIELD_MAPS\n"
        "assert 'pelorin_data.api' not in sys.modules, 'vendor layer imported at load'\n"
        "assert c.pd is sys.modules['pandas']\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd="/")


def test_records_are_shared_with_module_constants_not_rebuilt():
    # Reading the catalog twice gives the very same records.
    a = cap.CHANNEL_CAPABILITIES["yahoo"].operations[0]
    assert cap.get_operation("yahoo", "get_data") is a
