// pelorin_data.fields: the canonical field vocabulary and the per-vendor maps.
#include "glue.hpp"

#include <span>
#include <string>
#include <string_view>

namespace {

using glue::Ref;
using std::string_view;

// ---------------------------------------------------------------- tables

constexpr string_view kCanonical[] = {"PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "PX_TURNOVER", "NUM_TRDS"};

// Tuple order of OHLCV_FIELDS follows this order. PX_TURNOVER and NUM_TRDS are canonical too but
// stay out of it.
constexpr string_view kOhlcvFields[] = {"PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"};

// One dict item, stored as key to value. Which side holds the canonical name depends on the table:
// most go from PX_ name to vendor column, kVendorBarToPx goes the other way.
struct Entry {
    string_view key;
    string_view value;
};

// The span only views its entry array, so the array must outlive the Map; the constexpr tables at
// namespace scope do.
struct Map {
    const char* name;
    std::span<const Entry> entries;
};

constexpr Entry kYahoo[] = {
    {"PX_OPEN", "Open"}, {"PX_HIGH", "High"}, {"PX_LOW", "Low"}, {"PX_LAST", "Close"}, {"PX_VOLUME", "Volume"},
};
constexpr Entry kTushare[] = {
    {"PX_HIGH", "high"},  {"PX_LAST", "close"},  {"PX_LOW", "low"},
    {"PX_OPEN", "open"},  {"PX_VOLUME", "vol"},  {"PX_TURNOVER", "amount"},
};
constexpr Entry kXtdata[] = {
    {"PX_OPEN", "open"}, {"PX_HIGH", "high"}, {"PX_LOW", "low"}, {"PX_LAST", "close"}, {"PX_VOLUME", "volume"},
};
constexpr Entry kFutu[] = {
    {"PX_OPEN", "open"},  {"PX_HIGH", "high"},     {"PX_LOW", "low"},
    {"PX_LAST", "close"}, {"PX_VOLUME", "volume"}, {"PX_TURNOVER", "turnover"},
};
constexpr Entry kFutuSnapshot[] = {
    {"PX_OPEN", "open_price"},  {"PX_HIGH", "high_price"}, {"PX_LOW", "low_price"},
    {"PX_LAST", "last_price"},  {"PX_VOLUME", "volume"},   {"PX_TURNOVER", "turnover"},
};
// Keyed by vendor column, unlike the tables above. Two columns lead to NUM_TRDS, so the map does
// not invert one to one: invert_map first stores NUM_TRDS -> num_ticks, then overwrites it with
// num_trds, because the later entry wins.
constexpr Entry kVendorBarToPx[] = {
    {"open", "PX_OPEN"},     {"high", "PX_HIGH"},       {"low", "PX_LOW"},         {"close", "PX_LAST"},
    {"volume", "PX_VOLUME"}, {"num_ticks", "NUM_TRDS"}, {"num_trds", "NUM_TRDS"},
};
constexpr Entry kPxToOhlcv[] = {
    {"PX_OPEN", "open"}, {"PX_HIGH", "high"}, {"PX_LOW", "low"}, {"PX_LAST", "close"}, {"PX_VOLUME", "volume"},
};

// Binding order; QMT's map has the xtdata entries in a dict of its own.
constexpr Map kMaps[] = {
    {"YAHOO_FLD_TO_VENDOR", kYahoo},
    {"TUSHARE_FLD_TO_VENDOR", kTushare},
    {"XTDATA_FLD_TO_VENDOR", kXtdata},
    {"QMT_FLD_TO_VENDOR", kXtdata},
    {"FUTU_FLD_TO_VENDOR", kFutu},
    {"FUTU_SNAPSHOT_FLD_TO_VENDOR", kFutuSnapshot},
    {"VENDOR_BAR_TO_PX", kVendorBarToPx},
    {"PX_TO_OHLCV", kPxToOhlcv},
};

// The map is given by its module attribute name, not by a pointer to its table. It must match a
// name in kMaps, or the lookup in exec fails and the import with it.
struct Registration {
    const char* key;
    const char* map;
};

// bqia and localcsv share one dict, and theirs is keyed by vendor column while the other channels
// are keyed by canonical name. A caller that picks a map by channel has to allow for both
// directions.
constexpr Registration kFieldMaps[] = {
    {"yahoo", "YAHOO_FLD_TO_VENDOR"}, {"tushare", "TUSHARE_FLD_TO_VENDOR"}, {"xtdata", "XTDATA_FLD_TO_VENDOR"},
    {"qmt", "QMT_FLD_TO_VENDOR"},     {"futu", "FUTU_FLD_TO_VENDOR"},       {"bqia", "VENDOR_BAR_TO_PX"},
    {"localcsv", "VENDOR_BAR_TO_PX"},
};

// ---------------------------------------------------------------- builders

// A canonical name is the module's constant object itself; any other text is new.
Ref text(PyObject* module, string_view s)
{
    // Reads the constant back from the module, so exec must bind the canonical names before
    // anything calls this. The std::string copy supplies the terminating null that a string_view
    // does not promise.
    for (string_view c : kCanonical) {
        if (c == s) return Ref::steal(PyObject_GetAttrString(module, std::string(s).c_str()));
    }
    return glue::str(s);
}

// Makes a new dict on each call, so two names built from the same table can be changed
// independently. On failure the partly filled dict is released and an empty Ref returned.
Ref build_map(PyObject* module, std::span<const Entry> entries)
{
    Ref d = Ref::steal(PyDict_New());
    if (!d) return {};
    for (const Entry& e : entries) {
        Ref k = text(module, e.key);
        Ref v = text(module, e.value);
        // PyDict_SetItem takes its own references, so k and v can drop theirs at the end of each
        // pass.
        if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return {};
    }
    return d;
}

// ---------------------------------------------------------------- functions

constexpr glue::Param kInvertParams[] = {glue::arg("mapping", glue::Type::Dict)};
constexpr glue::Signature kInvert{"invert_map", kInvertParams};

// Swaps keys and values into a new dict and leaves the argument unchanged. When values repeat, the
// last key wins: {a: x, b: x} gives {x: b}.
Ref invert_map(PyObject*, const glue::Args& a)
{
    PyObject* mapping = a[kInvert.at("mapping")];
    Ref out = Ref::steal(PyDict_New());
    if (!out) return {};
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // A key is stored before the next entry is read, so the mapping cannot be
    // resized under the walk by our own code; hashing a value can run Python,
    // hence the borrowed pair is held across the insertion.
    while (PyDict_Next(mapping, &pos, &key, &value)) {
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        // Each old value becomes a key here, so an unhashable one, such as a list, raises
        // TypeError and the partial result is dropped.
        if (PyDict_SetItem(out.get(), v.get(), k.get()) < 0) return {};
    }
    return out;
}

PyMethodDef kMethods[] = {
    {"invert_map", glue::fastcall<kInvert, invert_map>(), glue::kFastcall,
     glue::docstring<kInvert, "invert_map(mapping: Dict[str, str]) -> Dict[str, str]">()},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- module

int exec(PyObject* m)
{
    // Has to come first: the tuple and the maps below fetch these objects through text.
    for (string_view c : kCanonical) {
        if (!glue::add(m, std::string(c).c_str(), Ref::steal(PyUnicode_InternFromString(std::string(c).c_str())))) {
            return -1;
        }
    }

    Ref ohlcv = Ref::steal(PyTuple_New(std::size(kOhlcvFields)));
    if (!ohlcv) return -1;
    for (std::size_t i = 0; i < std::size(kOhlcvFields); ++i) {
        Ref f = text(m, kOhlcvFields[i]);
        if (!f) return -1;
        // PyTuple_SetItem steals the reference, hence the release; f must not be used afterwards.
        PyTuple_SetItem(ohlcv.get(), static_cast<Py_ssize_t>(i), f.release());
    }
    if (!glue::add(m, "OHLCV_FIELDS", ohlcv)) return -1;

    for (const Map& map : kMaps) {
        if (!glue::add(m, map.name, build_map(m, map.entries))) return -1;
    }

    Ref registry = Ref::steal(PyDict_New());
    if (!registry) return -1;
    for (const Registration& r : kFieldMaps) {
        // Fetches the dict already bound by the loop above instead of building another, so
        // FIELD_MAPS["yahoo"] and YAHOO_FLD_TO_VENDOR are one object and a change to either shows
        // in both.
        Ref map = Ref::steal(PyObject_GetAttrString(m, r.map));
        if (!map || PyDict_SetItemString(registry.get(), r.key, map.get()) < 0) return -1;
    }
    return glue::add(m, "FIELD_MAPS", registry) ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

// The zero is the size of per-module state: none is kept, and everything lives in the module's
// namespace.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.fields",
    "Canonical Bloomberg-style field names and per-channel vendor maps.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns only the definition; the import system then creates the module and runs exec through its
// slot.
PyMODINIT_FUNC PyInit_fields() { return PyModuleDef_Init(&kModule); }
