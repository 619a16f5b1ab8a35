// Exchange time-zone resolution: guessing a ticker's zone from how it is written,
// honouring a zone index or an explicit caller setting first, and collapsing the
// per-ticker zones into the form the "pelorin_meta" record stores.
#include "clockwork.hpp"

#include <string_view>

namespace clockwork {

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

// ---------------------------------------------------------------- ticker rules

struct MarketZone {
    std::string_view prefix;
    std::string_view zone;
};

// Futu codes: the market code before the first dot.
// clang-format off
constexpr MarketZone kFutuTz[] = {
    {"HK", "Asia/Hong_Kong"},
    {"US", "America/New_York"},
    {"SH", "Asia/Shanghai"},
    {"SZ", "Asia/Shanghai"},
    {"CN", "Asia/Shanghai"},
    {"SG", "Asia/Singapore"},
    {"JP", "Asia/Tokyo"},
    {"MY", "Asia/Kuala_Lumpur"},
    {"CA", "America/Toronto"},
    {"AU", "Australia/Sydney"},
};
// clang-format on

// The Chicago exchanges only count when delimited on both sides, so that a
// symbol merely containing the letters (or a trailing CL.NYMEX) is not caught.
constexpr std::string_view kChicagoMarkers[] = {
    ".CBOT.", ".CME.", ".NYMEX.", ".COMEX.", " CBOT ", " CME ", " NYMEX ", " COMEX ",
};
constexpr std::string_view kHongKongMarkers[] = {".HK", " HK "};
constexpr std::string_view kUnitedStatesMarkers[] = {" US EQUITY", " US "};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&markers)[N])
{
    for (std::string_view m : markers) {
        if (text.find(m) != std::string_view::npos) return true;
    }
    return false;
}

// The zone for an upper-cased ticker, empty when no rule places it. The rules
// run in order of precedence: a known market prefix beats every marker, Chicago
// beats Hong Kong, Hong Kong beats the United States.
std::string_view guess_zone(std::string_view t)
{
    if (const auto dot = t.find('.'); dot != std::string_view::npos) {
        const std::string_view prefix = t.substr(0, dot);
        for (const MarketZone& row : kFutuTz) {
            if (row.prefix == prefix) return row.zone;
        }
    }
    if (contains_any(t, kChicagoMarkers)) return "America/Chicago";
    if (contains_any(t, kHongKongMarkers)) return "Asia/Hong_Kong";
    if (contains_any(t, kUnitedStatesMarkers)) return "America/New_York";
    return {};
}

// The resolvers promise text or None; anything else (a zone object from a
// caller's mapping, say) would poison the metadata record downstream.
Ref checked_zone(Ref zone, PyObject* ticker)
{
    if (!zone || zone.get() == Py_None || PyUnicode_Check(zone.get())) return zone;
    Ref name = glue::type_name(zone.get());
    if (!name) return {};
    PyErr_Format(PyExc_TypeError, "Exchange zone for `%U` must be str or None, got %U", ticker, name.get());
    return {};
}

// ---------------------------------------------------------------- infer_exchange_tz

constexpr Param kTickerParams[] = {glue::arg("ticker", Type::Str)};
constexpr Signature kInfer{"infer_exchange_tz", kTickerParams};

Ref infer_exchange_tz(PyObject*, const Args& a)
{
    Ref up = glue::upper(a[0]);
    if (!up) return {};
    std::string_view text;
    Ref bytes;
    if (!glue::utf8(up.get(), text)) {
        // A lone surrogate cannot match any ASCII rule; keep it as opaque bytes.
        bytes = Ref::steal(PyUnicode_AsEncodedString(up.get(), "utf-8", "surrogatepass"));
        if (!bytes) return {};
        char* p = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(bytes.get(), &p, &n) < 0) return {};
        text = {p, static_cast<std::size_t>(n)};
    }
    const std::string_view zone = guess_zone(text);
    if (zone.empty()) return glue::none();
    return glue::str(zone);
}

// ---------------------------------------------------------------- resolve_ticker_exchange_tz

constexpr Param kResolveParams[] = {glue::arg("ticker", Type::Str), glue::arg("timestamps")};
constexpr Signature kResolve{"resolve_ticker_exchange_tz", kResolveParams};

Ref resolve_ticker_exchange_tz(PyObject* m, const Args& a)
{
    PyObject* ticker = a[0];
    Ref tz = glue::attr(a[1], GLUE_STR("tz"));
    if (!tz) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    } else if (tz.get() != Py_None) {
        return Ref::steal(PyObject_Str(tz.get()));
    }
    return checked_zone(glue::call(glue::global(m, GLUE_STR("infer_exchange_tz")).get(), {ticker}), ticker);
}

// ---------------------------------------------------------------- lookup_ticker_exchange_tz

constexpr Param kLookupParams[] = {
    glue::arg("ticker", Type::Str),
    glue::opt("exchange_tz"),
    glue::opt("timestamps"),
};
constexpr Signature kLookup{"lookup_ticker_exchange_tz", kLookupParams};

Ref lookup_ticker_exchange_tz(PyObject* m, const Args& a)
{
    PyObject* ticker = a[0];
    PyObject* setting = a.or_none(1);
    PyObject* timestamps = a.or_none(2);

    if (PyDict_Check(setting)) {
        // `in` and `[]` rather than the dict slots, so a subclass's own lookup is honoured.
        const int has = PySequence_Contains(setting, ticker);
        if (has < 0) return {};
        if (has) return checked_zone(Ref::steal(PyObject_GetItem(setting, ticker)), ticker);
    } else {
        const int truthy = PyObject_IsTrue(setting);
        if (truthy < 0) return {};
        if (truthy) return Ref::steal(PyObject_Str(setting));
    }
    if (timestamps != Py_None) {
        return checked_zone(
            glue::call(glue::global(m, GLUE_STR("resolve_ticker_exchange_tz")).get(), {ticker, timestamps}), ticker);
    }
    return checked_zone(glue::call(glue::global(m, GLUE_STR("infer_exchange_tz")).get(), {ticker}), ticker);
}

// ---------------------------------------------------------------- summarize_exchange_tz_meta

constexpr Param kSummarizeParams[] = {glue::arg("exchange_tz_by_ticker", Type::Dict)};
constexpr Signature kSummarize{"summarize_exchange_tz_meta", kSummarizeParams};

Ref summarize_exchange_tz_meta(PyObject*, const Args& a)
{
    PyObject* by_ticker = a[0];
    if (PyDict_Size(by_ticker) == 0) return glue::none();
    Ref values = Ref::steal(PyDict_Values(by_ticker));
    if (!values) return {};
    Ref distinct = Ref::steal(PySet_New(values.get()));
    if (!distinct) return {};
    if (PySet_Size(distinct.get()) == 1) {
        Ref it = Ref::steal(PyObject_GetIter(distinct.get()));
        if (!it) return {};
        return Ref::steal(PyIter_Next(it.get()));
    }
    return Ref::steal(PyDict_Copy(by_ticker));
}

// ---------------------------------------------------------------- method table

PyMethodDef kMethods[] = {
    {"infer_exchange_tz", glue::fastcall<kInfer, infer_exchange_tz>(), glue::kFastcall,
     "infer_exchange_tz($module, ticker)\n--\n\n"
     "infer_exchange_tz(ticker: str) -> Optional[str]\n"
     "Best-effort exchange timezone from ticker naming conventions."},
    {"resolve_ticker_exchange_tz", glue::fastcall<kResolve, resolve_ticker_exchange_tz>(), glue::kFastcall,
     "resolve_ticker_exchange_tz($module, ticker, timestamps)\n--\n\n"
     "resolve_ticker_exchange_tz(ticker: str, timestamps: pd.DatetimeIndex) -> Optional[str]\n"
     "Exchange IANA zone for a ticker: index tz when aware, else ticker heuristics."},
    {"lookup_ticker_exchange_tz", glue::fastcall<kLookup, lookup_ticker_exchange_tz>(), glue::kFastcall,
     "lookup_ticker_exchange_tz($module, ticker, exchange_tz=None, timestamps=None)\n--\n\n"
     "lookup_ticker_exchange_tz(ticker: str, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
     "timestamps: Optional[pd.DatetimeIndex] = None) -> Optional[str]\n"
     "Resolve exchange zone for one ticker from explicit param or heuristics."},
    {"summarize_exchange_tz_meta", glue::fastcall<kSummarize, summarize_exchange_tz_meta>(), glue::kFastcall,
     "summarize_exchange_tz_meta($module, exchange_tz_by_ticker)\n--\n\n"
     "summarize_exchange_tz_meta(exchange_tz_by_ticker: Dict[str, str]) -> Optional[Union[str, Dict[str, str]]]\n"
     "Collapse per-ticker zones to a string when all tickers share one zone."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int exchange_tz_exec(PyObject* m)
{
    return PyModule_AddFunctions(m, kMethods);
}

}  // namespace clockwork
