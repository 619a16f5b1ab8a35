// pelorin_data.coerce: the shared steps that turn vendor-shaped frames into the frame contract.
#include "glue.hpp"

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

// Every name below is read from this module's namespace at call time.
Ref global(PyObject* m, PyObject* name) { return glue::global(m, name); }

// ---------------------------------------------------------------- rename_with_map

constexpr Param kRenameParams[] = {
    glue::arg("df"),
    glue::arg("mapping", Type::Dict),
    glue::kwopt("columns", Type::Any, "True"),
};
constexpr Signature kRename{"rename_with_map", kRenameParams};

// Passes `mapping` to the frame's own rename as either `columns=` or `index=`. pandas ignores
// mapping keys that the frame does not have, so a mapping may list more names than are present.
Ref rename_with_map(PyObject*, const Args& a)
{
    // An omitted `columns` arrives as null and counts as true. A given value is judged by its
    // truth, which may itself raise, and that failure must be caught before -1 is taken for true.
    const int columns = a[kRename.at("columns")] ? PyObject_IsTrue(a[kRename.at("columns")]) : 1;
    if (columns < 0) return {};
    Ref kw = glue::kwargs({{columns ? GLUE_STR("columns") : GLUE_STR("index"), a[kRename.at("mapping")]}});
    if (!kw) return {};
    return glue::call(glue::attr(a[kRename.at("df")], GLUE_STR("rename")).get(), {}, kw.get());
}

// ---------------------------------------------------------------- rename_vendor_bars_to_px

constexpr Param kDfParams[] = {glue::arg("df")};
constexpr Signature kRenameBars{"rename_vendor_bars_to_px", kDfParams};

// Both the table and rename_with_map are read from the module at call time, so replacing either
// one there changes this function too.
Ref rename_vendor_bars_to_px(PyObject* m, const Args& a)
{
    Ref bars = global(m, GLUE_STR("VENDOR_BAR_TO_PX"));
    if (!bars) return {};
    return glue::call(global(m, GLUE_STR("rename_with_map")).get(), {a[kRenameBars.at("df")], bars.get()});
}

// ---------------------------------------------------------------- map_px_fields_to_vendor

constexpr Param kMapFieldsParams[] = {glue::arg("flds"), glue::arg("mapping", Type::Dict)};
constexpr Signature kMapFields{"map_px_fields_to_vendor", kMapFieldsParams};

// Returns with an error set in either case: the ValueError, or whatever stopped the list of
// allowed keys from being built. The field is written with %S because it may be an object of any
// type.
void raise_unsupported(PyObject* field, PyObject* mapping)
{
    Ref allowed = glue::sorted_keys_repr(mapping);
    if (!allowed) return;
    glue::raise_format(PyExc_ValueError, "Unsupported field `%S`. Allowed: %U", field, allowed.get());
}

// Appends `mapping[f]`; false with the ValueError (or the lookup's error) when `f` is not a key.
bool append_vendor_name(PyObject* out, PyObject* mapping, PyObject* f)
{
    // The result is borrowed from `mapping`. Null has two meanings, told apart by PyErr_Occurred:
    // a missing key gets the ValueError, while an unhashable field keeps its own TypeError.
    PyObject* vendor = PyDict_GetItemWithError(mapping, f);
    if (!vendor) {
        if (!PyErr_Occurred()) raise_unsupported(f, mapping);
        return false;
    }
    return PyList_Append(out, vendor) == 0;
}

// Gives one vendor name per requested field, keeping order and repeats: fields A, B, A give three
// names, and no fields give an empty list. The first unknown field ends the call, and the names
// gathered so far are dropped.
Ref map_px_fields_to_vendor(PyObject*, const Args& a)
{
    PyObject* flds = a[kMapFields.at("flds")];
    PyObject* mapping = a[kMapFields.at("mapping")];
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    // A list or tuple is walked by position; hashing an element may run Python code that
    // changes a list, so its size is read every turn, as a list iterator does.
    if (PyList_CheckExact(flds) || PyTuple_CheckExact(flds)) {
        const bool list = PyList_CheckExact(flds);
        for (Py_ssize_t i = 0; i < (list ? PyList_Size(flds) : PyTuple_Size(flds)); ++i) {
            // Holding a reference keeps the element alive if code run by the lookup removes it
            // from the list.
            Ref f = Ref::borrow(list ? PyList_GetItem(flds, i) : PyTuple_GetItem(flds, i));
            if (!append_vendor_name(out.get(), mapping, f.get())) return {};
        }
        return out;
    }
    // Sets, generators and other iterables take this path; a generator is used up by it.
    Ref it = Ref::steal(PyObject_GetIter(flds));
    if (!it) return {};
    while (Ref f = Ref::steal(PyIter_Next(it.get()))) {
        if (!append_vendor_name(out.get(), mapping, f.get())) return {};
    }
    // PyIter_Next returns null both at the end and on an error, so without this check a failing
    // iterator would yield a shortened list as if it were complete.
    if (PyErr_Occurred()) return {};
    return out;
}

// ---------------------------------------------------------------- coerce_historical_ohlcv

constexpr Param kCoerceParams[] = {
    glue::arg("df"),
    glue::kwopt("freq", Type::OptStr),
    glue::kwopt("output_tz", Type::OptStr),
    glue::kwopt("exchange_tz"),
    glue::kwopt("frame_schema", Type::OptStr),
};
constexpr Signature kCoerce{"coerce_historical_ohlcv", kCoerceParams};

// `"DATE" in df.index.names`, with an empty or false names list holding nothing.
int has_date_level(PyObject* df)
{
    Ref index = glue::attr(df, GLUE_STR("index"));
    if (!index) return -1;
    Ref names = glue::attr(index.get(), GLUE_STR("names"));
    if (!names) return -1;
    const int truth = PyObject_IsTrue(names.get());
    // Passes on both 0 (no names) and -1 (error), so the result has three states and callers must
    // test for a negative one first.
    if (truth <= 0) return truth;
    return PySequence_Contains(names.get(), GLUE_STR("DATE"));
}

// Settles the frequency, asks is_intraday_freq which kind of data it is, and lets
// attach_pelorin_meta produce the result. Intraday frames go there as they came, with "timestamp"
// semantics. Other frames get "calendar_date" semantics and pass through normalize_daily_index
// first, but only if their row index has a DATE level.
Ref coerce_historical_ohlcv(PyObject* m, const Args& a)
{
    PyObject* df = a[kCoerce.at("df")];
    PyObject* freq = a.or_none(kCoerce.at("freq"));

    // Testing for truth treats an empty string like None, so both fall back to "1D".
    const int given = PyObject_IsTrue(freq);
    if (given < 0) return {};
    Ref resolved = glue::upper(given ? freq : GLUE_STR("1D"));
    if (!resolved) return {};
    // "d" and "D" both end up as "1D", so the check below and the attached metadata see one
    // spelling for daily data.
    if (glue::equals(resolved.get(), "D")) resolved = Ref::borrow(GLUE_STR("1D"));

    Ref intraday = glue::call(global(m, GLUE_STR("is_intraday_freq")).get(), {resolved.get()});
    if (!intraday) return {};
    const int is_intraday = PyObject_IsTrue(intraday.get());
    if (is_intraday < 0) return {};

    // Starts as the caller's frame and is replaced only when the daily index is normalized.
    Ref frame = Ref::borrow(df);
    PyObject* semantics = GLUE_STR("timestamp");
    if (!is_intraday) {
        semantics = GLUE_STR("calendar_date");
        const int has_date = has_date_level(df);
        if (has_date < 0) return {};
        if (has_date) {
            Ref kw = glue::kwargs({{GLUE_STR("date_level"), GLUE_STR("DATE")}});
            if (!kw) return {};
            frame = glue::call(global(m, GLUE_STR("normalize_daily_index")).get(), {df}, kw.get());
            if (!frame) return {};
        }
    }

    // Options the caller left out are passed explicitly as None. `freq` is the settled spelling,
    // not the caller's text.
    Ref kw = glue::kwargs({
        {GLUE_STR("freq"), resolved.get()},
        {GLUE_STR("index_semantics"), semantics},
        {GLUE_STR("output_tz"), a.or_none(kCoerce.at("output_tz"))},
        {GLUE_STR("exchange_tz"), a.or_none(kCoerce.at("exchange_tz"))},
        {GLUE_STR("frame_schema"), a.or_none(kCoerce.at("frame_schema"))},
    });
    if (!kw) return {};
    return glue::call(global(m, GLUE_STR("attach_pelorin_meta")).get(), {frame.get()}, kw.get());
}

// ---------------------------------------------------------------- px_to_ohlcv_columns

constexpr Param kPxToOhlcvParams[] = {glue::arg("df"), glue::opt("extra", Type::OptDict)};
constexpr Signature kPxToOhlcv{"px_to_ohlcv_columns", kPxToOhlcvParams};

// Renames with the standard table plus `extra`, where `extra` wins on a shared key: if the table
// has A to x and `extra` has A to y, column A becomes y.
Ref px_to_ohlcv_columns(PyObject* m, const Args& a)
{
    Ref standard = global(m, GLUE_STR("PX_TO_OHLCV"));
    // Merging into a new dict keeps `extra` out of the shared PX_TO_OHLCV table, where it would
    // affect every later call. The merge also accepts a mapping that is not a dict.
    Ref copy = Ref::steal(PyDict_New());
    if (!standard || !copy || PyDict_Merge(copy.get(), standard.get(), 1) < 0) return {};
    PyObject* extra = a.or_none(kPxToOhlcv.at("extra"));
    // `extra` is either None or a dict here, so its size can be read directly; an empty one skips
    // the update.
    if (extra != Py_None && PyDict_Size(extra) > 0 && PyDict_Update(copy.get(), extra) < 0) return {};
    return glue::call(global(m, GLUE_STR("rename_with_map")).get(), {a[kPxToOhlcv.at("df")], copy.get()});
}

// ---------------------------------------------------------------- module

PyMethodDef kMethods[] = {
    {"rename_with_map", glue::fastcall<kRename, rename_with_map>(), glue::kFastcall,
     glue::docstring<kRename,
      "rename_with_map(df: pd.DataFrame, mapping: Dict[str, str], *, columns: bool = True) -> pd.DataFrame\n"
      "Rename columns (default) or index labels using ``mapping``.">()},
    {"rename_vendor_bars_to_px", glue::fastcall<kRenameBars, rename_vendor_bars_to_px>(), glue::kFastcall,
     glue::docstring<kRenameBars, "rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame\n"
      "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS.">()},
    {"map_px_fields_to_vendor", glue::fastcall<kMapFields, map_px_fields_to_vendor>(), glue::kFastcall,
     glue::docstring<kMapFields, "map_px_fields_to_vendor(flds, mapping: Dict[str, str]) -> list\n"
      "Translate requested PX_* fields to vendor names; raise on unknown.">()},
    {"coerce_historical_ohlcv", glue::fastcall<kCoerce, coerce_historical_ohlcv>(), glue::kFastcall,
     glue::docstring<kCoerce,
      "coerce_historical_ohlcv(df: pd.DataFrame, *, freq: Optional[str] = None, output_tz: Optional[str] = None, "
      "exchange_tz: Optional[Union[str, Dict[str, str]]] = None, frame_schema: Optional[str] = None) "
      "-> pd.DataFrame\n"
      "Normalize daily index when applicable and attach ``pelorin_meta``.\n"
      "\n"
      "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` \xc3\x97 ``ID``.">()},
    {"px_to_ohlcv_columns", glue::fastcall<kPxToOhlcv, px_to_ohlcv_columns>(), glue::kFastcall,
     glue::docstring<kPxToOhlcv,
      "px_to_ohlcv_columns(df: pd.DataFrame, extra: Optional[Dict[str, str]] = None) -> pd.DataFrame\n"
      "Rename PX_* columns to open/high/low/close/volume.">()},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the namespace that the functions read at call time. A name that cannot be imported makes
// the import of this module fail here, not at the first call.
int exec(PyObject* m)
{
    for (const char* name : {"Dict", "Optional", "Union"}) {
        if (!glue::import_from(m, "typing", name)) return -1;
    }
    if (!glue::import_as(m, "pandas", "pd")) return -1;
    // coerce_historical_ohlcv looks up these three names.
    for (const char* name : {"attach_pelorin_meta", "is_intraday_freq", "normalize_daily_index"}) {
        if (!glue::import_from(m, "pelorin_data._clockwork", name)) return -1;
    }
    // These are the rename tables behind px_to_ohlcv_columns and rename_vendor_bars_to_px.
    for (const char* name : {"PX_TO_OHLCV", "VENDOR_BAR_TO_PX"}) {
        if (!glue::import_from(m, "pelorin_data.fields", name)) return -1;
    }
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

// The method table is part of the definition, so the functions are already in the module when
// `exec` runs.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.coerce",
    "Coerce vendor-shaped frames into the Pelorin DataFrame contract.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition for multi-phase initialization; the import system creates the module from
// it and then runs `exec`.
PyMODINIT_FUNC PyInit_coerce() { return PyModuleDef_Init(&kModule); }
