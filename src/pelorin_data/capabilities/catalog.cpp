// The channel catalog: the shared parameter records and the ten channels, as data.
//
// Read it against the channel listings line by line: every channel gives its
// source, description, ticker convention and field-map key, then its notes,
// documentation links and search hints, then its operations with their
// parameters in presentation order. `shared(...)` stands for one of the seven
// shared parameter records, which every operation listing it holds by
// reference; `param(...)` is an inline parameter, a record of its own.
#include "capabilities.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace capabilities {

namespace {

using glue::Ref;
using std::string_view;

// Titles and texts below are UTF-8 (Chinese titles, dashes, arrows).
static_assert(string_view("\xe2\x80\x94").size() == 3 && string_view("—") == "\xe2\x80\x94",
              "the catalog must be compiled with a UTF-8 execution character set");

// ---------------------------------------------------------------- table vocabulary

enum class ValueKind : unsigned char { None, Text, Bool, Int, Float, EmptyDict, TextList };

// A constant default for one parameter. `kind` says which of the other fields holds it, and
// `value()` reads just that one; the rest keep their initialisers. `text` and `items` are views
// and own nothing, so what they point at has to outlive the table: string literals do, and so does
// an array at namespace scope. The helpers below fill the fields by position, so reordering them
// here means changing the helpers too.
struct Value {
    ValueKind kind = ValueKind::None;
    string_view text = {};
    bool flag = false;
    long integer = 0;
    double real = 0.0;
    std::span<const string_view> items = {};
};

// Becomes Python `None` in the built record, so a parameter without a default and one whose
// default is `None` look the same there; `required` is what tells a caller whether the argument
// may be left out.
constexpr Value kNoDefault{};
constexpr Value text(string_view s) { return {ValueKind::Text, s}; }
constexpr Value boolean(bool b) { return {ValueKind::Bool, {}, b}; }
constexpr Value integer(long n) { return {ValueKind::Int, {}, false, n}; }
// Every field ahead of `real` has to be spelled out to reach it by position: `real(30.0)` is
// `{Float, {}, false, 0, 30.0}`, and `value()` later turns it into the Python float 30.0.
constexpr Value real(double x) { return {ValueKind::Float, {}, false, 0, x}; }
// Carries no data, since the kind alone makes `value()` create a new dict. Two records built from
// such a default therefore hold separate dicts, and changing one leaves the other as it was.
constexpr Value empty_mapping() { return {ValueKind::EmptyDict}; }
// Keeps a view of the caller's array, not a copy, so the argument must be a named array with
// static storage, as `kBqiaPackages` is.
constexpr Value text_list(std::span<const string_view> items)
{
    return {ValueKind::TextList, {}, false, 0, 0.0, items};
}

// The enumerators index both `kShared` and the array of built records, so their order has to match
// the rows of `kShared`. `Count` must stay last: it is the size of both arrays, 7 here, and also
// the filler `param()` puts in the `shared` field of an inline row.
enum class Shared : unsigned char { Tickers, Flds, Start, End, Freq, OutputTz, Datasets, Count };

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// One entry in a parameter list, in one of two forms. With `is_shared` set, `append_params` looks
// at `shared` and nothing else; otherwise it ignores `shared` and `build_param` reads the
// remaining fields. Use `shared()` or `param()` to make one, so that the flag and the fields
// agree.
struct ParamRow {
    bool is_shared = false;
    Shared shared = Shared::Count;
    string_view name = {};
    bool required = false;
    string_view type = {};
    string_view description = {};
    Value dflt = {};
};

// Leaves the name, type and texts empty because the real ones sit in `kShared`. Such a row must be
// resolved through the array of built records; handed to `build_param`, it would yield a parameter
// with an empty name.
constexpr ParamRow shared(Shared s) { return {true, s}; }
constexpr ParamRow param(string_view name, bool required, string_view type, string_view description, Value dflt)
{
    return {false, Shared::Count, name, required, type, description, dflt};
}

// One operation of a channel. The spans refer to arrays at namespace scope, and the texts are
// copied into Python strings by `build_operation`. `name` and `function` hold the same text in all
// the tables below but are separate fields of the record. A `convenience` of `kNone` becomes
// Python `None`.
struct OperationRow {
    string_view name;
    string_view function;
    string_view description;
    // A label copied as it is, with no check that it is a known one. The tables use `snapshot`,
    // `ohlcv_wide`, `datasets`, `members_weights` and `raw`, so a misspelling would compile and
    // show up in the record.
    string_view frame_schema;
    std::optional<string_view> convenience;
    std::span<const ParamRow> params;
    // Has an initialiser so that rows of channels without common parameters can stop after
    // `params`. `build_operation` appends it after `params`, in order, and the finished record
    // holds one tuple with no trace of the join.
    std::span<const ParamRow> tail = {};  // parameters every operation of the channel ends with
};

struct LinkRow {
    string_view title;
    string_view url;
    string_view note;
};

// One channel, with its fields in the order the rows of `kChannels` give them. `source` is used
// twice: as the record's own field and as its key in the catalog dict. It must be unique, since a
// second row with the same source would replace the first one's record.
struct ChannelRow {
    string_view source;
    string_view description;
    string_view ticker_convention;
    // Where a key is given it equals the channel's `source`; bql, blpapi and s3 pass `kNone`, and
    // their records hold `None`.
    std::optional<string_view> field_map_key;
    std::span<const string_view> notes;
    std::span<const LinkRow> docs_urls;
    std::span<const string_view> search_hints;
    std::span<const OperationRow> operations;
};

// For the optional text fields, `convenience` and `field_map_key`. A parameter default takes
// `kNoDefault` instead, which is a `Value`; both end up as Python `None`.
constexpr std::nullopt_t kNone = std::nullopt;

// ---------------------------------------------------------------- shared parameter records

struct SharedRow {
    // The attribute name under which `catalog_exec` adds the built record to the module, such as
    // `_TICKERS`; it is unrelated to the parameter's own name, `tickers`.
    const char* constant;
    ParamRow row;
};

// Indexed by Shared.
constexpr SharedRow kShared[] = {
    {"_TICKERS", param("tickers", kRequired, "list[str]", "List of tickers", kNoDefault)},
    {"_FLDS", param("flds", kRequired, "list[str]", "Bloomberg-style fields e.g. PX_LAST", kNoDefault)},
    {"_START", param("start", kRequired, "str", "Start date or datetime", kNoDefault)},
    {"_END", param("end", kRequired, "str", "End date or datetime", kNoDefault)},
    {"_FREQ", param("freq", kOptional, "str", "Bar frequency: '1D' (default) or intraday e.g. '1M', '1H'", kNoDefault)},
    {"_OUTPUT_TZ",
     param("output_tz", kOptional, "str", "Optional output timezone; 'UTC' converts intraday", kNoDefault)},
    {"_DATASETS", param("datasets", kRequired, "list[str]|str", "Dataset name(s)", kNoDefault)},
};
// Compares counts only: seven rows against `Count`, which is 7. Two rows in the wrong order would
// still compile, and each list naming one of them would then show the other, so add an enumerator
// and its row at the same position.
static_assert(std::size(kShared) == static_cast<std::size_t>(Shared::Count));

// These seven constants carry an index and no text. Each use in a list below resolves to the one
// Python object built for that index, so the first parameter of yahoo's `get_data` and of bql's
// `get_data` is the same object, also reachable as `_TICKERS`. Changing a row of `kShared` changes
// all the operations that list it.
constexpr ParamRow kTickers = shared(Shared::Tickers);
constexpr ParamRow kFlds = shared(Shared::Flds);
constexpr ParamRow kStart = shared(Shared::Start);
constexpr ParamRow kEnd = shared(Shared::End);
constexpr ParamRow kFreq = shared(Shared::Freq);
constexpr ParamRow kOutputTz = shared(Shared::OutputTz);
constexpr ParamRow kDatasets = shared(Shared::Datasets);

// Documentation addresses used by more than one link.
constexpr string_view kBloombergApiLibrary = "https://www.bloomberg.com/professional/support/api-library/";
constexpr string_view kThinkTraderPortal = "https://dict.thinktrader.net/";

// ---------------------------------------------------------------- 1. yahoo

constexpr string_view kYahooNotes[] = {
    "Install: pip install pelorin-data[yahoo] or yfinance.",
    "1m bars: max ~7 calendar days per request, within last ~60 days.",
    "get_historical_data is a convenience OHLCV facade.",
};
// Each row becomes its own record through `build_link`, in this order.
constexpr LinkRow kYahooDocs[] = {
    {"yfinance documentation", "https://ranaroussi.github.io/yfinance/", ""},
    {"yfinance API reference", "https://ranaroussi.github.io/yfinance/reference/index.html", ""},
    {"yfinance GitHub", "https://github.com/ranaroussi/yfinance", ""},
    {"Yahoo Finance (data site)", "https://finance.yahoo.com/", ""},
};
constexpr string_view kYahooHints[] = {
    "yfinance interval 1m limits",
    "yfinance download auto_adjust",
    "Yahoo Finance ticker symbols Hong Kong",
};
constexpr ParamRow kYahooGetData[] = {kTickers, kFlds};
// All six entries are shared, so building this list makes no new parameter record; the operation's
// tuple just holds six references. The order here is the order in the tuple, and nothing later
// sorts it or moves required parameters to the front.
constexpr ParamRow kYahooHistory[] = {kTickers, kFlds, kStart, kEnd, kFreq, kOutputTz};
constexpr OperationRow kYahooOps[] = {
    {"get_data", "get_data", "Latest snapshot OHLCV for tickers.", "snapshot", "get_data", kYahooGetData},
    {"get_historical_data", "get_historical_data", "Daily or intraday OHLCV history.", "ohlcv_wide",
     "get_historical_data", kYahooHistory},
};

// ---------------------------------------------------------------- 2. localcsv

constexpr string_view kLocalCsvNotes[] = {
    "csv_path is required.",
    "Path containing 'K_1D' → daily ohlcv.csv; otherwise per-day intraday CSVs.",
    "exchange_tz may be a string or {ticker: zone} dict for UTC conversion.",
};
constexpr LinkRow kLocalCsvDocs[] = {
    {"Pelorin-Data README (index/timezone contract)",
     "https://github.com/pelorin/pelorin-data/blob/main/README.md#index-and-timezone-contract",
     "Prefer the package README and samples/localcsv_example.py shipped with the install if the GitHub URL is "
     "unavailable."},
    {"Sample: localcsv_example.py", "https://github.com/pelorin/pelorin-data/blob/main/samples/localcsv_example.py",
     "Prefer the samples/ copy shipped with the wheel/checkout."},
};
constexpr string_view kLocalCsvHints[] = {
    "pelorin_data localcsv csv_path K_1D",
    "pelorin_meta exchange_tz output_tz UTC",
};
// Ten entries, six of them shared and four inline. The required `csv_path` stands right after the
// shared required ones, ahead of the optional entries.
constexpr ParamRow kLocalCsvHistory[] = {
    kTickers,
    kFlds,
    kStart,
    kEnd,
    param("csv_path", kRequired, "str", "Root path to K-line folders", kNoDefault),
    param("bar_convention", kOptional, "str", "'end' (default) or 'start'", text("end")),
    param("return_ohlcv", kOptional, "bool", "If True, return long OHLCV without pivot", boolean(false)),
    kFreq,
    kOutputTz,
    param("exchange_tz", kOptional, "str|dict", "IANA zone or per-ticker map", kNoDefault),
};
constexpr OperationRow kLocalCsvOps[] = {
    {"get_historical_data", "get_historical_data", "Daily or intraday bars from local CSV.", "ohlcv_wide",
     "get_historical_data", kLocalCsvHistory},
};

// ---------------------------------------------------------------- 3. bql

constexpr string_view kBqlNotes[] = {
    "Daily history only; freq/output_tz ignored.",
    "members(...) with weight fields returns members_weights schema.",
    "options(...) history is unsupported — use get_datasets with OPT_CHAIN.",
    "Full BQL language help is primarily inside the Bloomberg Terminal (HELP BQL).",
};
// Both links have the same address but differ in title and note. Nothing merges links by address,
// so the channel shows two records.
constexpr LinkRow kBqlDocs[] = {
    {"Bloomberg API Library (Professional)", kBloombergApiLibrary, ""},
    {"Bloomberg Query Language overview (help search)", kBloombergApiLibrary,
     "Search vendor docs / Terminal for 'BQL' and 'Bloomberg Query Language'."},
};
constexpr string_view kBqlHints[] = {
    "Bloomberg BQL get for dates=range",
    "Bloomberg BQL members weights",
    "Bloomberg BQL options universe OPT_CHAIN",
};
constexpr ParamRow kBqlGetData[] = {kTickers, kFlds};
// Ends at `kEnd`, without `kFreq` and `kOutputTz`, in line with the note above that this channel
// ignores both. The blpapi, xtdata and qmt history lists stop at the same place, and their notes
// say the wrapper strips the two.
constexpr ParamRow kBqlHistory[] = {kTickers, kFlds, kStart, kEnd};
constexpr ParamRow kBqlDatasets[] = {kTickers, kDatasets, kStart, kEnd};
// `index` takes the place of the `tickers` list, as the operation is about one index. It is inline
// because blpapi's parameter of the same name has a different description; the two are separate
// records and can be edited independently.
constexpr ParamRow kBqlMemWeights[] = {
    param("index", kRequired, "str", "Index ticker e.g. 'HSI Index'", kNoDefault),
    kStart,
    kEnd,
};
constexpr OperationRow kBqlOps[] = {
    {"get_data", "get_data", "BQL snapshot.", "snapshot", "get_data", kBqlGetData},
    {"get_historical_data", "get_historical_data", "Daily BQL history (or members weights when universe is members).",
     "ohlcv_wide", "get_historical_data", kBqlHistory},
    {"get_datasets", "get_datasets", "Dataset query (OPT_CHAIN → options universe).", "datasets", "get_datasets",
     kBqlDatasets},
    {"get_mem_weights", "get_mem_weights", "Index member weights over a date range.", "members_weights",
     "get_mem_weights", kBqlMemWeights},
};

// ---------------------------------------------------------------- 4. blpapi

constexpr string_view kBlpapiNotes[] = {
    "Daily history only; wrapper strips freq/output_tz.",
    "get_mem_weights: large indices (>~2100 members) may return empty; ~700 ticker limit.",
    "run_query(func, ...) calls getattr(blp, func).",
};
constexpr LinkRow kBlpapiDocs[] = {
    {"xbbg documentation", "https://xbbg.readthedocs.io/", ""},
    {"xbbg Python blp API", "https://xbbg.readthedocs.io/en/latest/xbbg.html", ""},
    {"Bloomberg API Library", kBloombergApiLibrary, ""},
    // Bloomberg distributes blpapi from its own package index.
    {"Bloomberg blpapi Python (PyPI)", "https://blpapi.bloomberg.com/repository/releases/python/simple/blpapi/", ""},
};
constexpr string_view kBlpapiHints[] = {
    "xbbg bdh bdp bds",
    "Bloomberg yellow key Equity Index",
    "blpapi historical data request",
};
constexpr ParamRow kBlpapiGetData[] = {kTickers, kFlds};
constexpr ParamRow kBlpapiHistory[] = {kTickers, kFlds, kStart, kEnd};
// The four shared entries of `kBqlDatasets` plus one inline flag. The list is written out in full,
// so a change to the bql list does not carry over.
constexpr ParamRow kBlpapiDatasets[] = {
    kTickers,
    kDatasets,
    kStart,
    kEnd,
    param("show_progress", kOptional, "bool", "Show progress bar", boolean(false)),
};
constexpr ParamRow kBlpapiMemWeights[] = {
    param("index", kRequired, "str", "Index ticker", kNoDefault),
    kStart,
    kEnd,
};
constexpr ParamRow kBlpapiRunQuery[] = {
    param("query", kRequired, "str", "blp function name (first positional)", kNoDefault),
};
// `run_query` is the one operation in the catalog with the schema label `raw`. The other four use
// the same labels as their bql counterparts.
constexpr OperationRow kBlpapiOps[] = {
    {"get_data", "get_data", "Bloomberg reference data (bdp).", "snapshot", "get_data", kBlpapiGetData},
    {"get_historical_data", "get_historical_data", "Daily historical (bdh).", "ohlcv_wide", "get_historical_data",
     kBlpapiHistory},
    {"get_datasets", "get_datasets", "Bulk dataset (bds) day-by-day.", "datasets", "get_datasets", kBlpapiDatasets},
    {"get_mem_weights", "get_mem_weights", "Index member weights (INDX_MWEIGHT_PX).", "members_weights",
     "get_mem_weights", kBlpapiMemWeights},
    {"run_query", "run_query", "Call an xbbg/blp function by name.", "raw", "run_query", kBlpapiRunQuery},
};

// ---------------------------------------------------------------- 5. bqia

constexpr string_view kBqiaNotes[] = {
    "Intraday only — freq must be intraday (default '1M').",
    "Default tz Asia/Hong_Kong.",
    "BQIA details are primarily covered in Bloomberg Terminal / internal BQIA docs.",
};
constexpr LinkRow kBqiaDocs[] = {
    {"Bloomberg API Library", kBloombergApiLibrary,
     "Search for BQIA / intraday bars; full docs often require Terminal access."},
};
constexpr string_view kBqiaHints[] = {
    "Bloomberg BQIA intraday bars",
    "Bloomberg intraday bar interval packages equity",
};
// Needs a name of its own because the default below keeps a view of it, and a constant table
// cannot refer to a temporary array. `value()` copies the three names into a new Python list when
// the parameter is built.
constexpr string_view kBqiaPackages[] = {"equity", "macro", "fixed-income"};
// Twelve entries, six shared and six inline. `tz` and `output_tz` are different parameters: the
// first is the session timezone, with the default Asia/Hong_Kong, and the second is the shared
// optional output timezone. `pcs` defaults to an empty dict while `dict_fut` defaults to `None`.
constexpr ParamRow kBqiaHistory[] = {
    kTickers,
    kFlds,
    kStart,
    kEnd,
    param("pcs", kOptional, "dict", "Price-source override per ticker", empty_mapping()),
    param("dict_fut", kOptional, "dict", "Futures roll map", kNoDefault),
    param("tz", kOptional, "str", "Session timezone", text("Asia/Hong_Kong")),
    param("downsample_freq", kOptional, "str", "Optional downsample", kNoDefault),
    param("packages", kOptional, "list[str]", "Data packages", text_list(kBqiaPackages)),
    param("return_ohlcv", kOptional, "bool", "Return long OHLCV", boolean(false)),
    kFreq,
    kOutputTz,
};
constexpr OperationRow kBqiaOps[] = {
    {"get_historical_data", "get_historical_data", "Intraday bars.", "ohlcv_wide", "get_historical_data",
     kBqiaHistory},
};

// ---------------------------------------------------------------- 6. xtdata

constexpr string_view kXtdataNotes[] = {
    "Daily OHLCV only; freq/output_tz stripped by wrapper.",
};
constexpr LinkRow kXtdataDocs[] = {
    {"迅投研 XtQuant / xtdata 文档", "https://dict.thinktrader.net/nativeApi/xtdata.html", ""},
    {"ThinkTrader / 迅投研 docs portal", kThinkTraderPortal, ""},
};
constexpr string_view kXtdataHints[] = {
    "xtdata get_market_data_ex download_history_data",
    "xtquant 行情接口",
};
// Holds the same four shared entries as the bql history list. Each channel keeps its own array, so
// adding a parameter to one leaves the other alone, while the records behind the entries are still
// the same objects.
constexpr ParamRow kXtdataHistory[] = {kTickers, kFlds, kStart, kEnd};
constexpr ParamRow kXtdataDatasets[] = {kTickers, kDatasets, kStart, kEnd};
constexpr OperationRow kXtdataOps[] = {
    {"get_historical_data", "get_historical_data", "Daily OHLCV history.", "ohlcv_wide", "get_historical_data",
     kXtdataHistory},
    {"get_datasets", "get_datasets", "Financial statement / dataset tables.", "datasets", "get_datasets",
     kXtdataDatasets},
};

// ---------------------------------------------------------------- 7. qmt

constexpr string_view kQmtNotes[] = {
    "Requires Big QMT live bridge strategy + Redis (pip install pelorin-data[qmt]).",
    "Same Redis db/prefix as pelorin-trader (default db=5, key_prefix=pelorin:qmt).",
    "Configure via kwargs or QMT_REDIS_HOST / QMT_REDIS_PORT / QMT_REDIS_PASSWORD / QMT_REDIS_DB / QMT_KEY_PREFIX / "
    "QMT_RPC_TIMEOUT.",
    "Daily OHLCV only for history; freq/output_tz stripped by wrapper.",
    "History and financials are local QMT cache only — 数据管理 → 补充数据; no download_* APIs.",
    "get_datasets accepts Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE / "
    "PERSHAREINDEX); holders tables are xtdata-only.",
    "Do not run a second bridge; share the trader agent.",
};
constexpr LinkRow kQmtDocs[] = {
    {"迅投 QMT 行情函数 (get_market_data_ex)", "https://dict.thinktrader.net/innerApi/data_function.html", ""},
    {"迅投 QMT 财务数据接口",
     "https://dict.thinktrader.net/innerApi/data_function.html#contextinfo-get-raw-financial-data", ""},
    {"ThinkTrader / 迅投研 docs portal", kThinkTraderPortal, ""},
};
constexpr string_view kQmtHints[] = {
    "QMT ContextInfo get_market_data_ex Redis bridge",
    "Big QMT get_raw_financial_data ASHAREINCOME",
    "QMT get_divid_factors get_instrumentdetail",
    "pelorin qmt redis rpc pelorin:qmt",
};
// Every qmt operation ends with these; each operation gets records of its own.
constexpr ParamRow kQmtBridge[] = {
    param("redis_host", kOptional, "str", "Redis host", text("127.0.0.1")),
    param("redis_port", kOptional, "int", "Redis port", integer(6379)),
    param("redis_password", kOptional, "str", "Redis requirepass", text("")),
    param("redis_db", kOptional, "int", "Redis DB index", integer(5)),
    param("key_prefix", kOptional, "str", "RPC key prefix", text("pelorin:qmt")),
    param("rpc_timeout", kOptional, "float", "RPC timeout seconds", real(30.0)),
};
constexpr ParamRow kQmtHistory[] = {kTickers, kFlds, kStart, kEnd};
// `start` and `end` are inline because here they are optional and their descriptions state what is
// used when they are left out. Putting `kStart` and `kEnd` in their place would mark both as
// required. With the six bridge parameters appended, the operation has twelve.
constexpr ParamRow kQmtDatasets[] = {
    kTickers,
    kDatasets,
    param("start", kOptional, "str", "Start date (default 1990-01-01)", kNoDefault),
    param("end", kOptional, "str", "End date (default today)", kNoDefault),
    param("report_type", kOptional, "str", "announce_time (default) or report_time", text("announce_time")),
    param("fields", kOptional, "list[str]", "Optional bare columns or TABLE.col overrides", kNoDefault),
};
// Used by two operations. They share this array but not the result: each gets a tuple of seven,
// the shared tickers record followed by six bridge records of its own.
constexpr ParamRow kQmtTickersOnly[] = {kTickers};
// `kQmtBridge` has to be repeated in each row. A row without it would still compile, since `tail`
// may be omitted, and its operation would lack the Redis settings. The last two rows have `kNone`
// as their convenience, so those records hold `None` there while `function` is still set.
constexpr OperationRow kQmtOps[] = {
    {"get_historical_data", "get_historical_data", "Daily OHLCV history via bridge get_market_data_ex.", "ohlcv_wide",
     "get_historical_data", kQmtHistory, kQmtBridge},
    {"get_datasets", "get_datasets",
     "Financial statement tables via bridge get_raw_financial_data (Balance/Income/CashFlow/Capital/Pershareindex).",
     "datasets", "get_datasets", kQmtDatasets, kQmtBridge},
    {"get_divid_factors", "get_divid_factors", "Ex-dividend dates and adjustment factors.", "datasets", kNone,
     kQmtTickersOnly, kQmtBridge},
    {"get_instrumentdetail", "get_instrumentdetail", "Contract / company detail (name, float shares, limits, …).",
     "datasets", kNone, kQmtTickersOnly, kQmtBridge},
};

// ---------------------------------------------------------------- 8. tushare

constexpr string_view kTushareNotes[] = {
    "Pass token= or set TUSHARE_TOKEN in the environment.",
    "Daily only; intraday raises NotImplementedError.",
};
constexpr LinkRow kTushareDocs[] = {
    {"Tushare Pro", "https://tushare.pro/", ""},
    {"Tushare Pro API docs", "https://tushare.pro/document/2", ""},
    {"Tushare daily (行情)", "https://tushare.pro/document/2?doc_id=27", ""},
    {"How to get token", "https://tushare.pro/document/1?doc_id=39", ""},
};
constexpr string_view kTushareHints[] = {
    "tushare pro.daily ts_code",
    "tushare token 积分",
};
// `token` is optional because the notes allow the environment variable instead. It sits between
// the dates and the two shared optional entries, and the finished tuple keeps it there as the
// fifth of seven.
constexpr ParamRow kTushareHistory[] = {
    kTickers,
    kFlds,
    kStart,
    kEnd,
    param("token", kOptional, "str", "Tushare Pro token", text("")),
    kFreq,
    kOutputTz,
};
constexpr OperationRow kTushareOps[] = {
    {"get_historical_data", "get_historical_data", "Daily OHLCV history.", "ohlcv_wide", "get_historical_data",
     kTushareHistory},
};

// ---------------------------------------------------------------- 9. futu

constexpr string_view kFutuNotes[] = {
    "Requires Futu OpenD running locally (default 127.0.0.1:11111).",
    "Install: pip install pelorin-data[futu] or futu-api.",
    "Override host/port via kwargs or FUTU_OPEND_HOST / FUTU_OPEND_PORT.",
    "History uses request_history_kline with page_req_key paging (max_count).",
    "Snapshot uses get_market_snapshot (open_price/last_price/... columns).",
    "time_key is market-local: HK/A-share Beijing time, US Eastern.",
    "Intraday K-line: ~2 years; daily+: ~10 years (subject to account quota).",
};
constexpr LinkRow kFutuDocs[] = {
    {"Futu API introduction (v10.9)", "https://openapi.futunn.com/futu-api-doc/en/intro/intro.html", ""},
    {"Get Historical Candlesticks", "https://openapi.futunn.com/futu-api-doc/en/quote/request-history-kline.html",
     ""},
    {"Get Market Snapshot", "https://openapi.futunn.com/futu-api-doc/en/quote/get-market-snapshot.html", ""},
    {"Quote base types (KLType)", "https://openapi.futunn.com/futu-api-doc/en/quote/quote.html", ""},
    {"py-futu-api (Python SDK)", "https://github.com/FutunnOpen/py-futu-api", ""},
};
constexpr string_view kFutuHints[] = {
    "futu request_history_kline page_req_key",
    "futu OpenD host port 11111",
    "futu KLType K_1M K_DAY",
    "futu get_market_snapshot HK.00700",
};
// `host` and `port` are written out here and again in `kFutuHistory`, giving each operation its
// own records. A new default has to be entered in both lists, and the address is also quoted in
// the channel's notes.
constexpr ParamRow kFutuGetData[] = {
    kTickers,
    kFlds,
    param("host", kOptional, "str", "OpenD host", text("127.0.0.1")),
    param("port", kOptional, "int", "OpenD port", integer(11111)),
};
// Eleven entries, six shared and five inline. The inline defaults are stored with their Python
// types, so `port` holds the int 11111 and `extended_time` holds False, not text.
constexpr ParamRow kFutuHistory[] = {
    kTickers,
    kFlds,
    kStart,
    kEnd,
    kFreq,
    kOutputTz,
    param("host", kOptional, "str", "OpenD host", text("127.0.0.1")),
    param("port", kOptional, "int", "OpenD port", integer(11111)),
    param("max_count", kOptional, "int", "Max bars per history page (default 1000)", integer(1000)),
    param("autype", kOptional, "str", "Adjustment: QFQ (default), HFQ, or NONE", text("QFQ")),
    param("extended_time", kOptional, "bool", "Include US pre/post-market K-line when True", boolean(false)),
};
constexpr OperationRow kFutuOps[] = {
    {"get_data", "get_data", "Latest market snapshot OHLCV via get_market_snapshot.", "snapshot", "get_data",
     kFutuGetData},
    {"get_historical_data", "get_historical_data", "Daily or intraday OHLCV via request_history_kline (paged).",
     "ohlcv_wide", "get_historical_data", kFutuHistory},
};

// ---------------------------------------------------------------- 10. s3

constexpr string_view kS3Notes[] = {
    "No OHLCV snapshot or history — use get_datasets only.",
    "Datasets: supplier, customer, competitor, economist_estimate.",
    "as_of_date is used when constructing the dataset object.",
    "Dataset schemas are product-specific; vendor S3 layout is not a public market-data API.",
};
constexpr LinkRow kS3Docs[] = {
    {"AWS boto3 S3 documentation",
     "https://boto3.amazonaws.com/v1/documentation/api/latest/reference/services/s3.html",
     "Transport only; dataset field meanings are defined by Pelorin S3 products / internal docs."},
};
constexpr string_view kS3Hints[] = {
    "pelorin_data s3 supplier customer competitor economist_estimate",
    "boto3 get_object s3 parquet",
};
// As with qmt, `start` and `end` are inline because they are optional in this channel, whereas the
// shared records of those names are required.
constexpr ParamRow kS3Datasets[] = {
    kTickers,
    kDatasets,
    param("start", kOptional, "str", "Optional start", kNoDefault),
    param("end", kOptional, "str", "Optional end", kNoDefault),
    param("as_of_date", kOptional, "str", "As-of date for dataset construction", kNoDefault),
};
// The single operation agrees with the first note: the channel offers neither a snapshot nor a
// history, so it has no `get_data` or `get_historical_data` row.
constexpr OperationRow kS3Ops[] = {
    {"get_datasets", "get_datasets", "SPLC or economist estimate datasets.", "datasets", "get_datasets", kS3Datasets},
};

// ---------------------------------------------------------------- CHANNEL_CAPABILITIES, in catalog order

constexpr ChannelRow kChannels[] = {
    {"yahoo", "Yahoo Finance via yfinance (optional extra).",
     "Yahoo symbols: AAPL, 700.HK, ^GSPC — not Bloomberg yellow keys.", "yahoo", kYahooNotes, kYahooDocs,
     kYahooHints, kYahooOps},
    {"localcsv", "Local K-line CSV folders (bundled sample_data or custom paths).",
     "Subdirectory names under csv_path, e.g. FUT.CBOT.ZC.", "localcsv", kLocalCsvNotes, kLocalCsvDocs,
     kLocalCsvHints, kLocalCsvOps},
    {"bql", "Bloomberg BQL (Bloomberg terminal / bql package).",
     "Bloomberg IDs, e.g. 'AAPL US Equity'. Universes: members(...), options(...).", kNone, kBqlNotes, kBqlDocs,
     kBqlHints, kBqlOps},
    {"blpapi", "Bloomberg via xbbg / blpapi.", "Bloomberg yellow keys, e.g. 'AAPL US Equity', 'NDX Index'.", kNone,
     kBlpapiNotes, kBlpapiDocs, kBlpapiHints, kBlpapiOps},
    {"bqia", "Bloomberg intraday bars (BQIA).",
     "Custom security IDs; optional pcs price-source map; futures roll via dict_fut.", "bqia", kBqiaNotes, kBqiaDocs,
     kBqiaHints, kBqiaOps},
    {"xtdata", "XtQuant market data.", "XtQuant stock codes passed to download_history_data / get_market_data_ex.",
     "xtdata", kXtdataNotes, kXtdataDocs, kXtdataHints, kXtdataOps},
    {"qmt", "Big QMT market data via shared Redis bridge (pelorin-trader agent).",
     "QMT codes e.g. 600000.SH, 000001.SZ (same as xtdata).", "qmt", kQmtNotes, kQmtDocs, kQmtHints, kQmtOps},
    {"tushare", "Tushare Pro daily bars.", "Tushare ts_code, e.g. 600000.SH.", "tushare", kTushareNotes,
     kTushareDocs, kTushareHints, kTushareOps},
    {"futu", "Futu OpenAPI via local OpenD + futu-api (optional extra).",
     "Futu codes: HK.00700, US.AAPL, SH.600000, SZ.000001.", "futu", kFutuNotes, kFutuDocs, kFutuHints, kFutuOps},
    {"s3", "S3 alternative datasets (supply chain / economist estimates).",
     "Tickers resolved via BQL parsekey/FIGI for SPLC datasets.", kNone, kS3Notes, kS3Docs, kS3Hints, kS3Ops},
};

// ---------------------------------------------------------------- builder

Ref optional_text(const std::optional<string_view>& s) { return s ? glue::str(*s) : glue::none(); }

// Turns a table default into a Python object the caller owns, or returns an empty `Ref` when
// Python cannot create it. `None` as a default is a real object and so counts as success;
// `build_param` relies on that difference when it tests for null.
Ref value(const Value& v)
{
    switch (v.kind) {
    case ValueKind::None:
        return glue::none();
    case ValueKind::Text:
        return glue::str(v.text);
    case ValueKind::Bool:
        return glue::boolean(v.flag);
    case ValueKind::Int:
        return Ref::steal(PyLong_FromLong(v.integer));
    case ValueKind::Float:
        return Ref::steal(PyFloat_FromDouble(v.real));
    case ValueKind::EmptyDict:
        return Ref::steal(PyDict_New());
    // Builds a new list on each call, so no two records share a mutable default. `PyList_Append`
    // takes its own reference, which lets `s` drop its reference at the end of each turn. If an
    // item fails, the half-filled list is released with `list`.
    case ValueKind::TextList: {
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return {};
        for (string_view item : v.items) {
            Ref s = glue::str(item);
            if (!s || PyList_Append(list.get(), s.get()) < 0) return {};
        }
        return list;
    }
    }
    // Each enumerator returns above, so this is reached only by a kind without a case. Give a new
    // `ValueKind` its own case; otherwise its defaults come out empty and `build_param` gives up
    // on the parameter.
    return {};
}

// Makes a tuple of strings of exactly the span's length, in the same order; an empty span gives an
// empty tuple. A tuple rather than a list keeps the notes and hints of a record from being changed
// in place.
Ref text_tuple(std::span<const string_view> items)
{
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref s = glue::str(items[i]);
        if (!s) return {};
        // `PyTuple_SetItem` takes over the reference it is given, hence `release()`: with `get()`
        // the string would be released twice. Filling slots this way is allowed only while nothing
        // else refers to the tuple. If a later string fails, the tuple is freed with its remaining
        // slots still null, which Python permits.
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return t;
}

// Inline parameters and links go through `_p` and `_doc`, as the catalog is written.
Ref build_param(PyObject* m, const ParamRow& p)
{
    // The objects are held in locals because the keyword list below is given bare pointers; the
    // locals keep them alive until the call has returned. One test after the fourth covers a
    // failure in any of them.
    Ref name = glue::str(p.name);
    Ref type = glue::str(p.type);
    Ref description = glue::str(p.description);
    Ref dflt = value(p.dflt);
    if (!name || !type || !description || !dflt) return {};
    Ref kw = glue::kwargs({
        {"required", p.required ? Py_True : Py_False},
        {"type", type.get()},
        {"description", description.get()},
        {"default", dflt.get()},
    });
    if (!kw) return {};
    // The name goes in by position and the rest by keyword. `_p` is looked up in the module when
    // the call is made, so it must already be there, which is why the records step runs before
    // this one.
    return call_global(m, GLUE_STR("_p"), {name.get()}, kw.get());
}

using SharedRecords = Ref[static_cast<std::size_t>(Shared::Count)];

// Appends one record per row to `list`, in row order. It returns false at the first failure and
// leaves earlier entries in the list, so the caller has to discard it. `build_operation` calls it
// twice on one list, first for the operation's own rows and then for the channel's tail.
bool append_params(PyObject* m, PyObject* list, std::span<const ParamRow> rows, const SharedRecords& shared)
{
    for (const ParamRow& p : rows) {
        // A shared row takes a further reference to the record built at the start of
        // `catalog_exec`, which preserves identity between operations; an inline row gets a new
        // record on each pass. The slot must already be filled, as an empty one gives a null
        // record and ends the build.
        Ref record = p.is_shared ? Ref::borrow(shared[static_cast<std::size_t>(p.shared)].get()) : build_param(m, p);
        if (!record || PyList_Append(list, record.get()) < 0) return false;
    }
    return true;
}

// Builds one operation record. The parameters are gathered in a list because they come from two
// spans, then frozen into a tuple. For qmt's `get_divid_factors` that is one row from `params` and
// six from `tail`, giving a tuple of seven.
Ref build_operation(PyObject* m, const OperationRow& op, const SharedRecords& shared)
{
    Ref params = Ref::steal(PyList_New(0));
    if (!params || !append_params(m, params.get(), op.params, shared) ||
        !append_params(m, params.get(), op.tail, shared)) {
        return {};
    }
    // May be null like the strings that follow; the test after the last of them covers all six
    // objects, so nothing may use them before it.
    Ref params_tuple = Ref::steal(PyList_AsTuple(params.get()));
    Ref name = glue::str(op.name);
    Ref function = glue::str(op.function);
    Ref description = glue::str(op.description);
    Ref frame_schema = glue::str(op.frame_schema);
    Ref convenience = optional_text(op.convenience);
    if (!params_tuple || !name || !function || !description || !frame_schema || !convenience) return {};
    // The keys must match the parameter names `OperationSpec` accepts, because the record is
    // created purely by keyword. Renaming or adding a field there needs the same change here.
    Ref kw = glue::kwargs({
        {"name", name.get()},
        {"function", function.get()},
        {"description", description.get()},
        {"params", params_tuple.get()},
        {"frame_schema", frame_schema.get()},
        {"convenience", convenience.get()},
    });
    if (!kw) return {};
    return call_global(m, GLUE_STR("OperationSpec"), {}, kw.get());
}

// Passes the three texts to `_doc` by position, so their order has to stay title, address, note.
// The note is passed even when it is empty.
Ref build_link(PyObject* m, const LinkRow& link)
{
    Ref title = glue::str(link.title);
    Ref url = glue::str(link.url);
    Ref note = glue::str(link.note);
    if (!title || !url || !note) return {};
    return call_global(m, GLUE_STR("_doc"), {title.get(), url.get(), note.get()});
}

// Builds one channel record from the inside out: operations, then links, then the plain texts, and
// finally the call that ties them together. Any failure returns an empty `Ref`, and the parts made
// so far are released with their locals.
Ref build_channel(PyObject* m, const ChannelRow& c, const SharedRecords& shared)
{
    // The number of operations is known in advance, so the tuple is made at its final size and
    // filled by index; yahoo gets two slots. It stays private to this function until all slots are
    // filled, as `PyTuple_SetItem` requires.
    Ref operations = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(c.operations.size())));
    if (!operations) return {};
    for (std::size_t i = 0; i < c.operations.size(); ++i) {
        Ref op = build_operation(m, c.operations[i], shared);
        if (!op) return {};
        // Hands the operation over to the tuple, which becomes its owner; the links below are
        // stored in the same way.
        PyTuple_SetItem(operations.get(), static_cast<Py_ssize_t>(i), op.release());
    }
    Ref docs = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(c.docs_urls.size())));
    if (!docs) return {};
    for (std::size_t i = 0; i < c.docs_urls.size(); ++i) {
        Ref link = build_link(m, c.docs_urls[i]);
        if (!link) return {};
        PyTuple_SetItem(docs.get(), static_cast<Py_ssize_t>(i), link.release());
    }
    Ref source = glue::str(c.source);
    Ref description = glue::str(c.description);
    Ref ticker_convention = glue::str(c.ticker_convention);
    Ref notes = text_tuple(c.notes);
    Ref field_map_key = optional_text(c.field_map_key);
    Ref hints = text_tuple(c.search_hints);
    if (!source || !description || !ticker_convention || !notes || !field_map_key || !hints) return {};
    // Keywords again, so the order here need not follow that of `ChannelRow`, but the names must
    // be those `ChannelCapability` accepts. `operations` and `docs` were checked when they were
    // created, which is why the test above leaves them out.
    Ref kw = glue::kwargs({
        {"source", source.get()},
        {"description", description.get()},
        {"ticker_convention", ticker_convention.get()},
        {"operations", operations.get()},
        {"notes", notes.get()},
        {"field_map_key", field_map_key.get()},
        {"docs_urls", docs.get()},
        {"search_hints", hints.get()},
    });
    if (!kw) return {};
    return call_global(m, GLUE_STR("ChannelCapability"), {}, kw.get());
}

}  // namespace

// Runs in two phases: first the seven shared records, then the ten channels that refer to them.
// Returns 0 on success and -1 on failure, as a module exec slot must. The classes and helper
// functions it calls by name have to be in the module beforehand.
int catalog_exec(PyObject* m)
{
    // Holds the shared records for the length of the build. The references are dropped on return;
    // the records live on through the module attributes and the parameter tuples.
    SharedRecords shared;
    for (std::size_t i = 0; i < std::size(kShared); ++i) {
        // Kept in the array as well as added to the module, because `append_params` takes the
        // record from the array by index and does not look up the attribute. Both are therefore
        // the same object.
        shared[i] = build_param(m, kShared[i].row);
        if (!glue::add(m, kShared[i].constant, shared[i])) return -1;
    }
    Ref catalog = Ref::steal(PyDict_New());
    if (!catalog) return -1;
    // A dict keeps insertion order, so iterating over the catalog gives yahoo first and s3 last,
    // as in `kChannels`. Moving a row there changes the order callers see.
    for (const ChannelRow& c : kChannels) {
        Ref channel = build_channel(m, c, shared);
        Ref key = glue::str(c.source);
        // Unlike `PyTuple_SetItem`, `PyDict_SetItem` takes references of its own, so `key` and
        // `channel` keep theirs and release them at the end of the turn; `release()` here would
        // leak both.
        if (!channel || !key || PyDict_SetItem(catalog.get(), key.get(), channel.get()) < 0) return -1;
    }
    // The catalog is added after the last channel has been built, so a failure in any channel
    // leaves the module without a partly filled `CHANNEL_CAPABILITIES`. The shared constants have
    // already been added by then.
    return glue::add(m, "CHANNEL_CAPABILITIES", catalog) ? 0 : -1;
}

}  // namespace capabilities
