// Exchange time-zone resolution: guessing a ticker's zone from how it is written,
// honouring a zone index or an explicit caller setting first, and collapsing the
// per-ticker zones into the form the "pelorin_meta" record stores.
#include "clockwork.hpp"

#include <iterator>
#include <string>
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
constexpr bool delimited(const std::string_view (&markers)[N])
{
    for (std::string_view m : markers) {
        if (m.empty() || (m[0] != '.' && m[0] != ' ')) return false;
    }
    return true;
}
static_assert(delimited(kChicagoMarkers) && delimited(kHongKongMarkers) && delimited(kUnitedStatesMarkers));

// Every marker starts with a dot or a blank, so one walk over the ticker that
// tries the markers only where such a character stands finds each marker that
// `text.find(marker)` would find.
template <std::size_t N>
bool marker_at(std::string_view rest, const std::string_view (&markers)[N])
{
    for (std::string_view m : markers) {
        if (rest.starts_with(m)) return true;
    }
    return false;
}

struct Markers {
    bool chicago = false;
    bool hong_kong = false;
    bool united_states = false;
};

Markers find_markers(std::string_view t)
{
    Markers found;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '.' && t[i] != ' ') continue;
        const std::string_view rest = t.substr(i);
        found.chicago = found.chicago || marker_at(rest, kChicagoMarkers);
        found.hong_kong = found.hong_kong || marker_at(rest, kHongKongMarkers);
        found.united_states = found.united_states || marker_at(rest, kUnitedStatesMarkers);
    }
    return found;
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
    const Markers found = find_markers(t);
    if (found.chicago) return "America/Chicago";
    if (found.hong_kong) return "Asia/Hong_Kong";
    if (found.united_states) return "America/New_York";
    return {};
}

// The zone names come back as one str object each, made once: they are
// constants of this table as much as the literals of a Python function are.
PyObject* zone_object(std::string_view zone)
{
    static constexpr std::string_view kZones[] = {
        "Asia/Hong_Kong", "America/New_York", "Asia/Shanghai",   "Asia/Singapore",  "Asia/Tokyo",
        "Asia/Kuala_Lumpur", "America/Toronto", "Australia/Sydney", "America/Chicago",
    };
    static PyObject* objects[std::size(kZones)] = {};
    for (std::size_t i = 0; i < std::size(kZones); ++i) {
        if (kZones[i] != zone) continue;
        if (!objects[i]) objects[i] = PyUnicode_InternFromString(std::string(zone).c_str());
        return objects[i];
    }
    return nullptr;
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
    std::string_view text;
    // An ASCII ticker is upper-cased into a buffer of our own: every rule is a byte test,
    // so no str needs to be built for it.
    char small[64];
    std::string large;
    Ref up, bytes;
    if (glue::ascii(a[kInfer.at("ticker")], text)) {
        char* out = small;
        if (text.size() > sizeof small) {
            large.resize(text.size());
            out = large.data();
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        }
        text = {out, text.size()};
    } else if (!(up = glue::upper(a[kInfer.at("ticker")]))) {
        return {};
    } else if (!glue::utf8(up.get(), text)) {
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
    return Ref::borrow(zone_object(zone));
}

// `infer_exchange_tz(ticker)` through the module namespace.
Ref call_infer(PyObject* m, PyObject* ticker)
{
    Ref infer = glue::global(m, GLUE_STR("infer_exchange_tz"));
    return glue::call_function<kInfer, infer_exchange_tz>(infer.get(), m, {ticker});
}

// ---------------------------------------------------------------- resolve_ticker_exchange_tz

constexpr Param kResolveParams[] = {glue::arg("ticker", Type::Str), glue::arg("timestamps")};
constexpr Signature kResolve{"resolve_ticker_exchange_tz", kResolveParams};

Ref resolve_ticker_exchange_tz(PyObject* m, const Args& a)
{
    PyObject* ticker = a[kResolve.at("ticker")];
    Ref tz = glue::attr(a[kResolve.at("timestamps")], GLUE_STR("tz"));
    if (!tz) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    } else if (tz.get() != Py_None) {
        return Ref::steal(PyObject_Str(tz.get()));
    }
    return checked_zone(call_infer(m, ticker), ticker);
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
    PyObject* ticker = a[kLookup.at("ticker")];
    PyObject* setting = a.or_none(kLookup.at("exchange_tz"));
    PyObject* timestamps = a.or_none(kLookup.at("timestamps"));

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
    return checked_zone(call_infer(m, ticker), ticker);
}

// ---------------------------------------------------------------- summarize_exchange_tz_meta

constexpr Param kSummarizeParams[] = {glue::arg("exchange_tz_by_ticker", Type::Dict)};
constexpr Signature kSummarize{"summarize_exchange_tz_meta", kSummarizeParams};

Ref summarize_exchange_tz_meta(PyObject*, const Args& a)
{
    PyObject* by_ticker = a[kSummarize.at("exchange_tz_by_ticker")];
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
     glue::docstring<kInfer, "infer_exchange_tz(ticker: str) -> Optional[str]\n"
      "Best-effort exchange timezone from ticker naming conventions.">()},
    {"resolve_ticker_exchange_tz", glue::fastcall<kResolve, resolve_ticker_exchange_tz>(), glue::kFastcall,
     glue::docstring<kResolve,
      "resolve_ticker_exchange_tz(ticker: str, timestamps: pd.DatetimeIndex) -> Optional[str]\n"
      "Exchange IANA zone for a ticker: index tz when aware, else ticker heuristics.">()},
    {"lookup_ticker_exchange_tz", glue::fastcall<kLookup, lookup_ticker_exchange_tz>(), glue::kFastcall,
     glue::docstring<kLookup,
      "lookup_ticker_exchange_tz(ticker: str, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
      "timestamps: Optional[pd.DatetimeIndex] = None) -> Optional[str]\n"
      "Resolve exchange zone for one ticker from explicit param or heuristics.">()},
    {"summarize_exchange_tz_meta", glue::fastcall<kSummarize, summarize_exchange_tz_meta>(), glue::kFastcall,
     glue::docstring<kSummarize,
      "summarize_exchange_tz_meta(exchange_tz_by_ticker: Dict[str, str]) -> Optional[Union[str, Dict[str, str]]]\n"
      "Collapse per-ticker zones to a string when all tickers share one zone.">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int exchange_tz_exec(PyObject* m)
{
    return PyModule_AddFunctions(m, kMethods);
}

}  // namespace clockwork
