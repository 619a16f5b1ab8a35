// Frequencies, time-level names, the "pelorin_meta" record and daily normalisation.
#include "clockwork.hpp"

namespace clockwork {

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

// ---------------------------------------------------------------- is_intraday_freq

constexpr Param kFreqParams[] = {glue::arg("freq", Type::OptStr)};
// Both functions take the same parameter table: freq has to be passed, but it may be None.
constexpr Signature kIsIntraday{"is_intraday_freq", kFreqParams};
constexpr Signature kIndexTimeLevel{"index_time_level", kFreqParams};

// Anything that is not None and does not match a daily spelling counts as intraday, without
// checking that it is a known frequency. "1d" upper-cases to "1D", matches DAILY_FREQ and gives
// false; "d" matches the literal "D" and gives false; "5m" and an empty string match neither and
// give true.
Ref is_intraday_freq(PyObject* m, const Args& a)
{
    PyObject* freq = a[kIsIntraday.at("freq")];
    if (freq == Py_None) return glue::boolean(false);
    // Read from the module on each call, so a rebound DAILY_FREQ takes effect at once.
    Ref daily = glue::global(m, GLUE_STR("DAILY_FREQ"));
    if (!daily) return {};
    // The upper-cased text is only compared, so for ASCII it is compared byte by
    // byte instead of being built; a DAILY_FREQ that is not a plain str keeps
    // its own __eq__ through the general path.
    std::string_view text, daily_text;
    if (glue::ascii(freq, text) && PyUnicode_CheckExact(daily.get()) &&
        glue::utf8(daily.get(), daily_text)) {
        return glue::boolean(!glue::upper_equals(text, daily_text) && !glue::upper_equals(text, "D"));
    }
    Ref up = glue::upper(freq);
    if (!up) return {};
    // The comparison can run a Python-level __eq__, which may raise; -1 reports that and has to be
    // passed on before the result is used as a truth value.
    const int is_daily = PyObject_RichCompareBool(up.get(), daily.get(), Py_EQ);
    if (is_daily < 0) return {};
    return glue::boolean(!is_daily && !glue::equals(up.get(), "D"));
}

// ---------------------------------------------------------------- index_time_level

Ref index_time_level(PyObject* m, const Args& a)
{
    // Goes through the module's own name, so a replacement of is_intraday_freq is honoured. Such a
    // replacement may return something other than a bool, hence the truth test below.
    Ref intraday = glue::call(glue::global(m, GLUE_STR("is_intraday_freq")).get(), {a[kIndexTimeLevel.at("freq")]});
    if (!intraday) return {};
    const int truth = PyObject_IsTrue(intraday.get());
    if (truth < 0) return {};
    return Ref::borrow(truth ? GLUE_STR("DATETIME") : GLUE_STR("DATE"));
}

// ---------------------------------------------------------------- make_pelorin_meta

constexpr Param kMakeMetaParams[] = {
    glue::arg("freq", Type::Str),
    glue::kwarg("index_semantics", Type::Str),
    glue::kwopt("output_tz", Type::OptStr),
    glue::kwopt("exchange_tz"),
    glue::kwopt("frame_schema", Type::OptStr),
};
constexpr Signature kMakeMeta{"make_pelorin_meta", kMakeMetaParams};

// Builds a new dict on each call. output_tz is stored even when it is None, whereas exchange_tz
// and frame_schema get a key only when they hold a value, so readers must allow for those two
// being absent.
Ref make_pelorin_meta(PyObject*, const Args& a)
{
    Ref meta = Ref::steal(PyDict_New());
    if (!meta) return {};
    if (PyDict_SetItemString(meta.get(), "freq", a[kMakeMeta.at("freq")]) < 0 ||
        PyDict_SetItemString(meta.get(), "index_semantics", a[kMakeMeta.at("index_semantics")]) < 0 ||
        PyDict_SetItemString(meta.get(), "output_tz", a.or_none(kMakeMeta.at("output_tz"))) < 0) {
        return {};
    }
    PyObject* exchange_tz = a[kMakeMeta.at("exchange_tz")];
    PyObject* frame_schema = a[kMakeMeta.at("frame_schema")];
    // An omitted argument is a null pointer and an explicit None is Py_None; both leave the key
    // out. A per-ticker dict is stored by reference, so later changes to it show up in the record.
    if (exchange_tz && exchange_tz != Py_None && PyDict_SetItemString(meta.get(), "exchange_tz", exchange_tz) < 0) {
        return {};
    }
    if (frame_schema && frame_schema != Py_None &&
        PyDict_SetItemString(meta.get(), "frame_schema", frame_schema) < 0) {
        return {};
    }
    return meta;
}

// ---------------------------------------------------------------- attach_pelorin_meta

constexpr Param kAttachParams[] = {glue::arg("df")};
constexpr Signature kAttach{"attach_pelorin_meta", kAttachParams, true};

// Changes df.attrs in place and returns the same frame, replacing an earlier "pelorin_meta" record
// as a whole rather than merging into it.
Ref attach_pelorin_meta(PyObject* m, const Args& a)
{
    PyObject* df = a[kAttach.at("df")];
    // The keywords are forwarded as they came, so make_pelorin_meta is what rejects a missing or
    // unknown one. The record is built before attrs is touched, which leaves df unchanged if that
    // fails.
    Ref meta = glue::call(glue::global(m, GLUE_STR("make_pelorin_meta")).get(), {}, a.kwargs.get());
    if (!meta) return {};
    Ref attrs = glue::attr(df, GLUE_STR("attrs"));
    if (!attrs || PyObject_SetItem(attrs.get(), GLUE_STR("pelorin_meta"), meta.get()) < 0) return {};
    return Ref::borrow(df);
}

// ---------------------------------------------------------------- normalize_daily_index

constexpr Param kNormalizeParams[] = {glue::arg("df"), glue::opt("date_level", Type::Str, "'DATE'")};
constexpr Signature kNormalize{"normalize_daily_index", kNormalizeParams};

// Moves the index into columns, cuts one of them down to naive midnights and sets the index again
// from the original level names. The work is done on the frame reset_index returns, not on df.
Ref normalize_daily_index(PyObject* m, const Args& a)
{
    PyObject* df = a[kNormalize.at("df")];
    PyObject* level = a.get(kNormalize.at("date_level"), GLUE_STR("DATE"));

    Ref flat = glue::call_method(df, GLUE_STR("reset_index"));
    if (!flat) return {};
    // The level has to be a column by now, so date_level must match the name of an index level or
    // of an existing column; otherwise the lookup error goes to the caller.
    Ref column = Ref::steal(PyObject_GetItem(flat.get(), level));
    if (!column) return {};
    Ref pd = glue::global(m, GLUE_STR("pd"));
    if (!pd) return {};
    bool skip = false;
    // The return value reports failure and skip carries the answer. Text dates, for instance,
    // leave skip false and are still parsed.
    if (!parse_unneeded(pd.get(), column.get(), skip)) return {};
    Ref values = skip ? std::move(column)
                      : glue::call(glue::attr(pd.get(), GLUE_STR("to_datetime")).get(), {column.get()});
    if (!values) return {};

    Ref dt = glue::attr(values.get(), GLUE_STR("dt"));
    if (!dt) return {};
    Ref tz = glue::attr(dt.get(), GLUE_STR("tz"));
    // An accessor without a tz attribute is treated like one whose tz is None; any other error is
    // passed on. For zoned values, dropping the zone keeps the local day: 20:00 at -05:00 stays on
    // its date, while a conversion to UTC would make it 01:00 on the next.
    if (!tz) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    } else if (tz.get() != Py_None) {
        // Keep the wall-clock time in the zone: drop the zone, do not convert.
        values = glue::call_method(dt.get(), GLUE_STR("tz_localize"), Py_None);
        if (!values) return {};
        // The old accessor still belongs to the zoned values; normalising through it would bring
        // the zone back.
        dt = glue::attr(values.get(), GLUE_STR("dt"));
        if (!dt) return {};
    }
    values = glue::call_method(dt.get(), GLUE_STR("normalize"));
    if (!values) return {};
    // pandas takes a frame whose only owner is the caller's C code for a
    // temporary and warns of chained assignment; a second reference while the
    // column is replaced keeps that heuristic quiet.
    Ref owner = Ref::borrow(flat.get());
    if (PyObject_SetItem(flat.get(), level, values.get()) < 0) return {};

    // Names come from df because flat has lost its original index.
    Ref index = glue::attr(df, GLUE_STR("index"));
    if (!index) return {};
    Ref names = glue::attr(index.get(), GLUE_STR("names"));
    if (!names) return {};
    // set_index reads a list as one key per level, so a multi-level index returns with its levels
    // in their former order, and a list of one name gives a plain index.
    Ref keys = Ref::steal(PySequence_List(names.get()));
    if (!keys) return {};
    return glue::call_method(flat.get(), GLUE_STR("set_index"), keys.get());
}

// ---------------------------------------------------------------- method table

PyMethodDef kMethods[] = {
    {"is_intraday_freq", glue::fastcall<kIsIntraday, is_intraday_freq>(), glue::kFastcall,
     glue::docstring<kIsIntraday, "is_intraday_freq(freq: Optional[str]) -> bool">()},
    {"index_time_level", glue::fastcall<kIndexTimeLevel, index_time_level>(), glue::kFastcall,
     glue::docstring<kIndexTimeLevel, "index_time_level(freq: Optional[str]) -> str">()},
    {"make_pelorin_meta", glue::fastcall<kMakeMeta, make_pelorin_meta>(), glue::kFastcall,
     glue::docstring<kMakeMeta,
      "make_pelorin_meta(freq: str, *, index_semantics: str, output_tz: Optional[str] = None, "
      "exchange_tz: Optional[Union[str, Dict[str, str]]] = None, frame_schema: Optional[str] = None) "
      "-> Dict[str, Any]">()},
    {"attach_pelorin_meta", glue::fastcall<kAttach, attach_pelorin_meta>(), glue::kFastcall,
     glue::docstring<kAttach, "attach_pelorin_meta(df: pd.DataFrame, **kwargs) -> pd.DataFrame">()},
    {"normalize_daily_index", glue::fastcall<kNormalize, normalize_daily_index>(), glue::kFastcall,
     glue::docstring<kNormalize, "normalize_daily_index(df: pd.DataFrame, date_level: str = \"DATE\") -> pd.DataFrame\n"
      "Ensure daily index level is naive calendar dates (no timezone).">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int frame_meta_exec(PyObject* m)
{
    // is_intraday_freq looks this constant up when called, so the module must hold it before the
    // function is used.
    if (!glue::add(m, "DAILY_FREQ", glue::str("1D"))) return -1;
    return PyModule_AddFunctions(m, kMethods);
}

}  // namespace clockwork
