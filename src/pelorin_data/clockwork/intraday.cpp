// Intraday timestamps: every time value handed out is naive, in exchange-local
// wall-clock time, or in UTC wall-clock time when the caller asks for "UTC".
#include "clockwork.hpp"

namespace clockwork {

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

// Raised in just one case: UTC was asked for, the index carries no zone, and `exchange_tz` is None
// or empty.
constexpr const char* kNaiveNeedsZone = "exchange_tz is required for output_tz='UTC' when timestamps are naive";

// Only the exact upper-case text asks for UTC output; "utc" or a zone name means exchange-local.
bool wants_utc(PyObject* output_tz)
{
    // Null stands for an omitted argument. Null and None are ruled out first because the
    // comparison may only be given a real str.
    return output_tz && output_tz != Py_None && PyUnicode_CompareWithASCIIString(output_tz, "UTC") == 0;
}

// tz_localize(None) removes the zone and keeps the clock reading, so 09:30-05:00 becomes a naive
// 09:30.
Ref drop_zone(PyObject* ts)
{
    return glue::call_method(ts, GLUE_STR("tz_localize"), Py_None);
}

// The order matters: converting first moves the clock to UTC, and only then is the zone dropped.
// 09:30-05:00 becomes 14:30+00:00 and then a naive 14:30; dropping first would leave 09:30. `ts`
// must be zone-aware, since pandas refuses tz_convert on naive values.
Ref to_naive_utc(PyObject* ts)
{
    Ref utc = glue::call_method(ts, GLUE_STR("tz_convert"), GLUE_STR("UTC"));
    if (!utc) return {};
    return drop_zone(utc.get());
}

// `tz` of the parsed index; absent counts as naive, like getattr(ts, "tz", None).
bool has_zone(PyObject* ts, bool& aware)
{
    Ref tz = glue::attr(ts, GLUE_STR("tz"));
    if (!tz) {
        // Only a missing attribute means naive. Any other error stays set and is reported by
        // returning false, in which case `aware` has not been written.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        aware = false;
        return true;
    }
    aware = tz.get() != Py_None;
    return true;
}

// ---------------------------------------------------------------- process_intraday_timestamps

constexpr Param kProcessParams[] = {
    glue::arg("timestamps"),
    glue::kwopt("exchange_tz", Type::OptStr),
    glue::kwopt("output_tz", Type::OptStr),
};
constexpr Signature kProcess{"process_intraday_timestamps", kProcessParams};

// Parses the input into a DatetimeIndex and then takes one of three ways out. An aware index is
// judged by its own zone, without consulting `exchange_tz`: it is converted to UTC or just loses
// its zone. A naive index is returned as it is unless UTC is wanted. A naive index with UTC wanted
// is first placed in `exchange_tz` and then converted. An empty Ref means a Python error is set.
Ref process_intraday_timestamps(PyObject* m, const Args& a)
{
    PyObject* exchange_tz = a.or_none(kProcess.at("exchange_tz"));
    const bool utc = wants_utc(a[kProcess.at("output_tz")]);

    Ref pd = glue::global(m, GLUE_STR("pd"));
    if (!pd) return {};
    PyObject* timestamps = a[kProcess.at("timestamps")];
    bool skip = false;
    // A false return is a failure; the answer itself comes back in `skip`, which lets the input go
    // to DatetimeIndex without to_datetime.
    if (!parse_unneeded(pd.get(), timestamps, skip)) return {};
    Ref parsed = skip ? Ref::borrow(timestamps)
                      : glue::call(glue::attr(pd.get(), GLUE_STR("to_datetime")).get(), {timestamps});
    if (!parsed) return {};
    // to_datetime gives a Series for a Series, and there tz_localize and tz_convert would act on
    // the row labels instead of the values. Wrapping the result in a DatetimeIndex makes the zone
    // calls below work on the timestamps for every input shape.
    Ref ts = glue::call(glue::attr(pd.get(), GLUE_STR("DatetimeIndex")).get(), {parsed.get()});
    if (!ts) return {};

    bool aware = false;
    if (!has_zone(ts.get(), aware)) return {};
    if (aware) return utc ? to_naive_utc(ts.get()) : drop_zone(ts.get());
    if (!utc) return ts;

    // An empty zone name counts as no zone. None is tested first because PyUnicode_GetLength
    // accepts only a str.
    if (exchange_tz == Py_None || PyUnicode_GetLength(exchange_tz) == 0) {
        PyErr_SetString(PyExc_ValueError, kNaiveNeedsZone);
        return {};
    }
    // Repeated hours at the end of daylight time are told apart by their order;
    // hours skipped at its start move to the first instant that exists.
    Ref options = glue::kwargs(
        {{GLUE_STR("ambiguous"), GLUE_STR("infer")}, {GLUE_STR("nonexistent"), GLUE_STR("shift_forward")}});
    if (!options) return {};
    // This attaches the zone without moving the clock. In New York, a 01:30 that occurs twice in
    // an autumn run becomes 05:30 UTC and then 06:30 UTC, while a skipped 02:30 in spring becomes
    // 03:00 local, 07:00 UTC. If the order cannot settle a repeated hour, pandas raises and that
    // error goes to the caller.
    Ref placed = glue::call(glue::attr(ts.get(), GLUE_STR("tz_localize")).get(), {exchange_tz}, options.get());
    if (!placed) return {};
    return to_naive_utc(placed.get());
}

// ---------------------------------------------------------------- convert_intraday_time_values

constexpr Param kConvertParams[] = {
    glue::arg("values"),
    glue::kwopt("exchange_tz", Type::OptStr),
    glue::kwopt("output_tz", Type::OptStr),
};
constexpr Signature kConvert{"convert_intraday_time_values", kConvertParams};

// process_intraday_timestamps(timestamps, exchange_tz=..., output_tz=...) through the module namespace.
Ref call_process(PyObject* m, PyObject* timestamps, PyObject* exchange_tz, PyObject* output_tz)
{
    // The function is looked up on each call, so a replacement placed in the module is used by
    // both callers below.
    Ref process = glue::global(m, GLUE_STR("process_intraday_timestamps"));
    if (!process) return {};
    Ref zones = glue::kwargs({{GLUE_STR("exchange_tz"), exchange_tz}, {GLUE_STR("output_tz"), output_tz}});
    if (!zones) return {};
    return glue::call(process.get(), {timestamps}, zones.get());
}

// Without a UTC request the caller's object goes straight back, unparsed and unchecked. With one,
// the values pass through process_intraday_timestamps and return as a Series on the row index of
// `values`, which therefore needs an `index` attribute that pandas accepts as row labels.
Ref convert_intraday_time_values(PyObject* m, const Args& a)
{
    PyObject* values = a[kConvert.at("values")];
    if (!wants_utc(a[kConvert.at("output_tz")])) return Ref::borrow(values);

    Ref pd = glue::global(m, GLUE_STR("pd"));
    if (!pd) return {};
    Ref ts = glue::call(glue::attr(pd.get(), GLUE_STR("DatetimeIndex")).get(), {values});
    if (!ts) return {};
    // `output_tz` can be passed on without or_none here, because wants_utc has already shown it to
    // be the str "UTC".
    Ref processed = call_process(m, ts.get(), a.or_none(kConvert.at("exchange_tz")), a[kConvert.at("output_tz")]);
    if (!processed) return {};

    Ref series = glue::attr(pd.get(), GLUE_STR("Series"));
    if (!series) return {};
    Ref row_index = glue::attr(values, GLUE_STR("index"));
    if (!row_index) return {};
    // The DatetimeIndex dropped the row labels, so they are put back here. Data given as an index
    // is matched to them by position, not aligned by label, so repeated labels do no harm.
    Ref options = glue::kwargs({{GLUE_STR("index"), row_index.get()}});
    if (!options) return {};
    return glue::call(series.get(), {processed.get()}, options.get());
}

// ---------------------------------------------------------------- apply_intraday_index_level

constexpr Param kApplyParams[] = {
    glue::arg("df"),
    glue::arg("level_name", Type::Str),
    glue::kwopt("exchange_tz", Type::OptStr),
    glue::kwopt("output_tz", Type::OptStr),
};
constexpr Signature kApply{"apply_intraday_index_level", kApplyParams};

// A list copy of a FrozenList-like attribute of the index (levels, codes).
Ref list_attr(PyObject* index, PyObject* name)
{
    Ref v = glue::attr(index, name);
    if (!v) return {};
    return Ref::steal(PySequence_List(v.get()));
}

Ref apply_intraday_index_level(PyObject* m, const Args& a)
{
    PyObject* df = a[kApply.at("df")];
    PyObject* level_name = a[kApply.at("level_name")];

    Ref pd = glue::global(m, GLUE_STR("pd"));
    if (!pd) return {};
    Ref index = glue::attr(df, GLUE_STR("index"));
    if (!index) return {};
    Ref multi = glue::attr(pd.get(), GLUE_STR("MultiIndex"));
    if (!multi) return {};
    // The check can fail as well as answer yes or no, so a negative result is handled before it is
    // read as a truth value.
    const int is_multi = PyObject_IsInstance(index.get(), multi.get());
    if (is_multi < 0) return {};
    if (!is_multi) {
        Ref name = glue::type_name(index.get());
        if (!name) return {};
        PyErr_Format(PyExc_TypeError,
                     "apply_intraday_index_level needs a multi-level row index to hold level `%U`, got %U", level_name,
                     name.get());
        return {};
    }

    // This gives one value per row, not one per distinct level entry, so the codes computed below
    // have the length the new index needs.
    Ref values = glue::call_method(index.get(), GLUE_STR("get_level_values"), level_name);
    if (!values) return {};
    Ref processed =
        call_process(m, values.get(), a.or_none(kApply.at("exchange_tz")), a.or_none(kApply.at("output_tz")));
    if (!processed) return {};

    // The processed values become the level again by their codes: the other
    // levels keep their own levels and codes untouched, every row gets its own
    // processed value however many rows share a timestamp, and values that
    // collide after processing simply share one code.
    Ref names = glue::attr(index.get(), GLUE_STR("names"));
    if (!names) return {};
    const Py_ssize_t pos = PySequence_Index(names.get(), level_name);
    if (pos < 0) return {};
    // Sorting keeps the rebuilt level in time order. Rows 10:00, 09:30, 10:00 give uniques 09:30,
    // 10:00 and codes 1, 0, 1. A missing time gets code -1, which MultiIndex also reads as
    // missing.
    Ref sort = glue::kwargs({{GLUE_STR("sort"), Py_True}});
    if (!sort) return {};
    Ref factorized = glue::call(glue::attr(pd.get(), GLUE_STR("factorize")).get(), {processed.get()}, sort.get());
    if (!factorized) return {};
    Ref codes = Ref::steal(PySequence_GetItem(factorized.get(), 0));
    if (!codes) return {};
    Ref uniques = Ref::steal(PySequence_GetItem(factorized.get(), 1));
    if (!uniques) return {};

    // The index's own levels and codes are immutable, so both are edited as list copies and the
    // original index stays as it was.
    Ref levels = list_attr(index.get(), GLUE_STR("levels"));
    if (!levels) return {};
    Ref all_codes = list_attr(index.get(), GLUE_STR("codes"));
    if (!all_codes) return {};
    // Level and codes must be replaced at the same position, since a code is just an offset into
    // its own level. PySequence_SetItem takes its own references, so `uniques` and `codes` keep
    // theirs.
    if (PySequence_SetItem(levels.get(), pos, uniques.get()) < 0) return {};
    if (PySequence_SetItem(all_codes.get(), pos, codes.get()) < 0) return {};

    Ref parts = glue::kwargs(
        {{GLUE_STR("levels"), levels.get()}, {GLUE_STR("codes"), all_codes.get()}, {GLUE_STR("names"), names.get()}});
    if (!parts) return {};
    Ref new_index = glue::call(multi.get(), {}, parts.get());
    if (!new_index) return {};

    // set_axis hands back a new frame (copied as pandas' own copy rules say) and leaves `df` alone.
    Ref rows = Ref::steal(PyLong_FromLong(0));
    if (!rows) return {};
    Ref axis = glue::kwargs({{GLUE_STR("axis"), rows.get()}});
    if (!axis) return {};
    return glue::call(glue::attr(df, GLUE_STR("set_axis")).get(), {new_index.get()}, axis.get());
}

// ---------------------------------------------------------------- method table

PyMethodDef kMethods[] = {
    {"process_intraday_timestamps", glue::fastcall<kProcess, process_intraday_timestamps>(), glue::kFastcall,
     glue::docstring<kProcess,
      "process_intraday_timestamps(timestamps: pd.DatetimeIndex, *, exchange_tz: Optional[str] = None, "
      "output_tz: Optional[str] = None) -> pd.DatetimeIndex\n"
      "Normalize intraday timestamps per the index/timezone contract.">()},
    {"convert_intraday_time_values", glue::fastcall<kConvert, convert_intraday_time_values>(), glue::kFastcall,
     glue::docstring<kConvert,
      "convert_intraday_time_values(values, *, exchange_tz: Optional[str] = None, output_tz: Optional[str] = None)\n"
      "Convert a naive intraday timestamp column/series when ``output_tz='UTC'``.">()},
    {"apply_intraday_index_level", glue::fastcall<kApply, apply_intraday_index_level>(), glue::kFastcall,
     glue::docstring<kApply,
      "apply_intraday_index_level(df: pd.DataFrame, level_name: str, *, exchange_tz: Optional[str] = None, "
      "output_tz: Optional[str] = None) -> pd.DataFrame">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The function objects keep pointing into kMethods, so that table must have static storage.
int intraday_exec(PyObject* m)
{
    return PyModule_AddFunctions(m, kMethods);
}

}  // namespace clockwork
