// Yahoo Finance intervals and the guard on 1-minute requests, which Yahoo serves
// only for short windows within the last two months.
#include "clockwork.hpp"

#include <string_view>

namespace clockwork {

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

// ---------------------------------------------------------------- constants

struct Interval {
    // Stored in upper case, because yf_interval_for_freq matches against the upper-cased request.
    std::string_view freq;
    std::string_view yahoo;
};

// The table is small enough for the scan in find_upper, which gives up on dicts with more than 16
// entries.
constexpr Interval kYfIntervals[] = {
    {"1M", "1m"},   {"2M", "2m"},   {"5M", "5m"},   {"15M", "15m"},
    {"30M", "30m"}, {"60M", "60m"}, {"90M", "90m"}, {"1H", "1h"},
};

// These two limits only seed the module attributes set in yahoo_exec. The range check reads the
// attributes, so a changed attribute takes effect on the next call.
constexpr long kYahoo1mMaxDays = 7;
constexpr long kYahoo1mLookbackDays = 60;

// Builds a new dict on each call. If any entry fails, the partly filled dict is released and an
// empty Ref is returned.
Ref interval_map()
{
    Ref map = Ref::steal(PyDict_New());
    if (!map) return {};
    for (const Interval& row : kYfIntervals) {
        Ref key = glue::str(row.freq);
        Ref value = glue::str(row.yahoo);
        if (!key || !value || PyDict_SetItem(map.get(), key.get(), value.get()) < 0) return {};
    }
    return map;
}

// f"{value}", as the messages write their numbers.
Ref formatted(PyObject* value)
{
    // A null format spec means the empty one. The result is a str, as the %U fields of the
    // messages require.
    return Ref::steal(PyObject_Format(value, nullptr));
}

// ---------------------------------------------------------------- yf_interval_for_freq

constexpr Param kFreqParams[] = {glue::arg("freq", Type::Str)};
constexpr Signature kIntervalFor{"yf_interval_for_freq", kFreqParams};

// `map[freq.upper()]` for an ASCII `freq` with lower-case letters and a small plain dict,
// without building the upper-cased str: a key that is an exact str with that text is the
// one a lookup finds (an equal str hashes the same, and a dict holds one key per value).
// Null when no such key is met; the caller then looks the key up as usual.
PyObject* find_upper(PyObject* map, std::string_view freq)
{
    constexpr Py_ssize_t kScanned = 16;  // past this, hashing the key once is cheaper
    // A dict subclass may define its own lookup, so only an exact dict is scanned.
    if (!PyDict_CheckExact(map) || PyDict_Size(map) > kScanned) return nullptr;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The references handed out here are borrowed from `map`. The caller must keep the map alive
    // until it has taken its own reference to the returned value.
    while (PyDict_Next(map, &pos, &key, &value)) {
        std::string_view text;
        if (PyUnicode_CheckExact(key) && glue::utf8(key, text) && glue::upper_equals(freq, text)) return value;
    }
    return nullptr;
}

// "30m" gives true, while "30M" and an empty text give false. With no lower-case letter there is
// no upper-cased str to save, so the caller goes straight to the hashed lookup.
bool has_lower(std::string_view ascii)
{
    for (char c : ascii) {
        if (c >= 'a' && c <= 'z') return true;
    }
    return false;
}

// A request such as "5m" is first matched against the key "5M" by scanning, which returns "5m".
// "5M" itself, non-ASCII text and anything the scan misses go through the upper-cased key. A key
// found by neither route raises ValueError.
Ref yf_interval_for_freq(PyObject* m, const Args& a)
{
    PyObject* freq = a[kIntervalFor.at("freq")];
    std::string_view text;
    Ref map;
    if (glue::ascii(freq, text) && has_lower(text)) {
        map = glue::global(m, GLUE_STR("YF_INTERVAL_MAP"));
        if (!map) return {};
        if (PyObject* interval = find_upper(map.get(), text)) return Ref::borrow(interval);
    }
    Ref key = glue::upper_key(freq);
    if (!key) return {};
    // The map is fetched only if the scan above has not already done so.
    if (!map) map = glue::global(m, GLUE_STR("YF_INTERVAL_MAP"));
    if (!map) return {};
    // `key in map` then `map[key]`: for a plain dict and a str key one lookup answers both.
    if (PyDict_CheckExact(map.get())) {
        if (PyObject* interval = PyDict_GetItemWithError(map.get(), key.get())) return Ref::borrow(interval);
        // Null without an error set means the key is absent; an error raised during the lookup
        // must not be reported as an unsupported interval.
        if (PyErr_Occurred()) return {};
    }
    // A plain dict has already missed at this point, so it counts as unknown without a second
    // lookup. Any other mapping is asked through its own methods.
    const int known = PyDict_CheckExact(map.get()) ? 0 : PySequence_Contains(map.get(), key.get());
    if (known < 0) return {};
    if (!known) {
        // Listing the map yields its keys, sorted as text and not by length of time: 15M, 1H, 1M,
        // 2M, 30M and so on. The message shows `freq` as the caller wrote it.
        Ref allowed = Ref::steal(PySequence_List(map.get()));
        if (!allowed || PyList_Sort(allowed.get()) < 0) return {};
        Ref listed = Ref::steal(PyObject_Repr(allowed.get()));
        if (!listed) return {};
        PyErr_Format(PyExc_ValueError, "Unsupported intraday freq `%U` for Yahoo. Allowed: %U", freq, listed.get());
        return {};
    }
    return Ref::steal(PyObject_GetItem(map.get(), key.get()));
}

// ---------------------------------------------------------------- validate_yahoo_1m_range

constexpr Param kRangeParams[] = {
    glue::arg("start", Type::Str),
    glue::arg("end", Type::Str),
    glue::kwopt("now"),
};
constexpr Signature kRange{"validate_yahoo_1m_range", kRangeParams};

// Comparison through the operands' own rich comparison, so pandas raises its
// TypeError when a naive and a zone-aware timestamp meet.
int less(PyObject* a, PyObject* b)
{
    // Gives 1, 0 or -1 for an error. Callers must test for a negative result first, because -1
    // would also pass as true.
    return PyObject_RichCompareBool(a, b, Py_LT);
}

// Checks run in a fixed order: reversed range, then length, then age, so a request that breaks
// several rules reports the first. Success returns None.
Ref validate_yahoo_1m_range(PyObject* m, const Args& a)
{
    PyObject* start = a[kRange.at("start")];
    PyObject* end = a[kRange.at("end")];
    PyObject* now = a.or_none(kRange.at("now"));

    Ref pd = glue::global(m, GLUE_STR("pd"));
    if (!pd) return {};
    Ref timestamp = glue::attr(pd.get(), GLUE_STR("Timestamp"));
    if (!timestamp) return {};
    Ref start_ts = glue::call(timestamp.get(), {start});
    if (!start_ts) return {};
    Ref end_ts = glue::call(timestamp.get(), {end});
    if (!end_ts) return {};

    const int reversed = less(end_ts.get(), start_ts.get());
    if (reversed < 0) return {};
    // Equal start and end are accepted and count as a span of one day.
    if (reversed) {
        PyErr_Format(PyExc_ValueError, "end (%U) must be on or after start (%U)", end, start);
        return {};
    }

    // Every calendar day the range touches counts once.
    Ref start_day = glue::call_method(start_ts.get(), GLUE_STR("normalize"));
    if (!start_day) return {};
    Ref end_day = glue::call_method(end_ts.get(), GLUE_STR("normalize"));
    if (!end_day) return {};
    // Both ends are at midnight here. Monday 23:00 to Tuesday 01:00 gives a difference of one day
    // and a span of 2, although only two hours passed.
    Ref between = Ref::steal(PyNumber_Subtract(end_day.get(), start_day.get()));
    if (!between) return {};
    Ref whole_days = glue::attr(between.get(), GLUE_STR("days"));
    if (!whole_days) return {};
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return {};
    Ref span_days = Ref::steal(PyNumber_Add(whole_days.get(), one.get()));
    if (!span_days) return {};
    Ref max_days = glue::global(m, GLUE_STR("YAHOO_1M_MAX_DAYS"));
    if (!max_days) return {};
    // With the limit of 7, Monday to Sunday is 7 days and passes; Monday to the next Monday is 8
    // and is refused.
    const int too_long = PyObject_RichCompareBool(span_days.get(), max_days.get(), Py_GT);
    if (too_long < 0) return {};
    if (too_long) {
        Ref max_text = formatted(max_days.get());
        Ref span_text = formatted(span_days.get());
        if (!max_text || !span_text) return {};
        glue::raise_format(
            PyExc_ValueError,
            "Yahoo Finance 1m data is limited to %U days per request; requested span is %U days (%U to %U).",
            max_text.get(), span_text.get(), start, end);
        return {};
    }

    // A `now` given by the caller replaces the clock, which makes the check repeatable. It must
    // agree with `start` on having a zone or not, or the comparison below raises.
    Ref reference = now == Py_None ? glue::call_method(timestamp.get(), GLUE_STR("now")) : Ref::borrow(now);
    if (!reference) return {};
    // Cutting today to midnight makes the cutoff a whole day, so the answer does not change with
    // the hour of the call.
    Ref today = glue::call_method(reference.get(), GLUE_STR("normalize"));
    if (!today) return {};
    Ref lookback = glue::global(m, GLUE_STR("YAHOO_1M_LOOKBACK_DAYS"));
    if (!lookback) return {};
    Ref days = glue::kwargs({{GLUE_STR("days"), lookback.get()}});
    if (!days) return {};
    Ref window = glue::call(glue::attr(pd.get(), GLUE_STR("Timedelta")).get(), {}, days.get());
    if (!window) return {};
    Ref cutoff = Ref::steal(PyNumber_Subtract(today.get(), window.get()));
    if (!cutoff) return {};

    // The comparison is strict: with a lookback of 60, a start day exactly 60 days before today
    // passes and one 61 days before is refused.
    const int too_old = less(start_day.get(), cutoff.get());
    if (too_old < 0) return {};
    if (too_old) {
        Ref cutoff_date = glue::call_method(cutoff.get(), GLUE_STR("date"));
        if (!cutoff_date) return {};
        Ref lookback_text = formatted(lookback.get());
        if (!lookback_text) return {};
        glue::raise_format(
            PyExc_ValueError,
            "Yahoo Finance 1m data is only available within the last %U days; start %U is before %S.",
            lookback_text.get(), start, cutoff_date.get());
        return {};
    }
    return glue::none();
}

// ---------------------------------------------------------------- method table

PyMethodDef kMethods[] = {
    {"yf_interval_for_freq", glue::fastcall<kIntervalFor, yf_interval_for_freq>(), glue::kFastcall,
     glue::docstring<kIntervalFor, "yf_interval_for_freq(freq: str) -> str">()},
    {"validate_yahoo_1m_range", glue::fastcall<kRange, validate_yahoo_1m_range>(), glue::kFastcall,
     glue::docstring<kRange,
      "validate_yahoo_1m_range(start: str, end: str, *, now: Optional[pd.Timestamp] = None) -> None\n"
      "Guard Yahoo 1m requests: max ~7 days per call, within last ~60 days.">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Publishes the map and both limits under the names the functions above look up, then registers
// those functions. A negative result makes the module's import fail.
int yahoo_exec(PyObject* m)
{
    if (!glue::add(m, "YF_INTERVAL_MAP", interval_map())) return -1;
    if (!glue::add(m, "YAHOO_1M_MAX_DAYS", Ref::steal(PyLong_FromLong(kYahoo1mMaxDays)))) return -1;
    if (!glue::add(m, "YAHOO_1M_LOOKBACK_DAYS", Ref::steal(PyLong_FromLong(kYahoo1mLookbackDays)))) return -1;
    return PyModule_AddFunctions(m, kMethods);
}

}  // namespace clockwork
