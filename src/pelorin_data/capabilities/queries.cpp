// The read side of the catalog: listings, descriptions, operation lookup, the
// unsupported-method wording and the JSON-ready export.
#include "capabilities.hpp"

namespace capabilities {

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

// `CHANNEL_CAPABILITIES.get(source)`; the result is None for an unknown channel.
Ref find_channel(PyObject* catalog, PyObject* source)
{
    // A plain dict is read directly. A dict subclass or other mapping goes through its own `get`
    // below, so an overridden lookup still counts.
    if (PyDict_CheckExact(catalog)) {
        PyObject* cap = PyDict_GetItemWithError(catalog, source);
        if (cap) return Ref::borrow(cap);
        // A null lookup has two meanings: with an exception set it failed, and without one the key
        // is absent. Callers rely on an empty Ref always meaning an exception is pending.
        return PyErr_Occurred() ? Ref() : glue::none();
    }
    return glue::call_method(catalog, GLUE_STR("get"), source, Py_None);
}

// Sets the exception and returns nothing; callers return an empty Ref right after. With keys "b"
// and "a" and source "x" the text ends in "Known: a, b". If listing, sorting or joining the keys
// fails, that error stays set in place of the ValueError, so an exception is pending either way.
void raise_unknown_channel(PyObject* catalog, PyObject* source)
{
    Ref keys = Ref::steal(PySequence_List(catalog));
    if (!keys || PyList_Sort(keys.get()) < 0) return;
    Ref known = glue::join(", ", keys.get());
    if (!known) return;
    PyErr_Format(PyExc_ValueError, "Unknown channel `%U`. Known: %U", source, known.get());
}

// ---------------------------------------------------------------- list_channels

constexpr Signature kListChannels{"list_channels", {}};

// Builds one entry of list_channels. Operations are reduced to their names here, while
// `_channel_to_dict` expands each one in full. The order of the rows below is the key order of the
// resulting dict.
Ref channel_summary(PyObject* m, PyObject* obj)
{
    const Record cap(obj);
    ChannelTexts t;
    if (!read_channel_texts(m, cap, t)) return {};
    Ref ops = cap.get(GLUE_STR("operations"));
    if (!ops) return {};
    Ref operations = attrs_to_list(ops.get(), GLUE_STR("name"));
    if (!operations) return {};
    return dict_of({
        {GLUE_STR("source"), &t.source},
        {GLUE_STR("description"), &t.description},
        {GLUE_STR("ticker_convention"), &t.ticker_convention},
        {GLUE_STR("operations"), &operations},
        {GLUE_STR("notes"), &t.notes},
        {GLUE_STR("docs_urls"), &t.docs_urls},
        {GLUE_STR("search_hints"), &t.search_hints},
    });
}

Ref list_channels(PyObject* m, const Args&)
{
    Ref catalog = global(m, GLUE_STR("CHANNEL_CAPABILITIES"));
    if (!catalog) return {};
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    // Shared by both walks below. False means an exception is already set, so the walk must stop
    // and the function return empty.
    const auto add = [&](PyObject* cap) {
        Ref summary = channel_summary(m, cap);
        return summary && PyList_Append(out.get(), summary.get()) == 0;
    };
    if (PyDict_CheckExact(catalog.get())) {
        // `.values()` of a plain dict, walked as its iterator does: a size change under the walk is an error.
        PyObject* dict = catalog.get();
        // Taken before the walk because building a summary can run Python code, such as a replaced
        // `_docs_to_dict`, that may alter the catalog.
        const Py_ssize_t size = PyDict_Size(dict);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* cap = nullptr;
        while (PyDict_Next(dict, &pos, &key, &cap)) {
            // PyDict_Next hands out borrowed references. The temporary Ref keeps the channel alive
            // until `add` returns, even if its entry is removed from the dict meanwhile.
            if (!add(Ref::borrow(cap).get())) return {};
            // Checked after each entry and before PyDict_Next runs again. Replacing the value of
            // an existing key leaves the size alone and is allowed.
            if (PyDict_Size(dict) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return {};
            }
        }
        return out;
    }
    Ref values = glue::call_method(catalog.get(), GLUE_STR("values"));
    if (!values || !for_each(values.get(), add)) return {};
    return out;
}

// ---------------------------------------------------------------- describe_channel

constexpr Param kSourceParams[] = {glue::arg("source", Type::Str)};
constexpr Signature kDescribeChannel{"describe_channel", kSourceParams};

// Membership is tested separately instead of using find_channel, so a key stored with the value
// None still counts as known here; find_channel's None result cannot tell that case from a missing
// key.
Ref describe_channel(PyObject* m, const Args& a)
{
    PyObject* source = a[kDescribeChannel.at("source")];
    Ref catalog = global(m, GLUE_STR("CHANNEL_CAPABILITIES"));
    if (!catalog) return {};
    const int known = PySequence_Contains(catalog.get(), source);
    if (known < 0) return {};
    if (!known) {
        raise_unknown_channel(catalog.get(), source);
        return {};
    }
    Ref cap = Ref::steal(PyObject_GetItem(catalog.get(), source));
    if (!cap) return {};
    // Read from the module namespace on each call, so a rebound `_channel_to_dict` is the one
    // passed on.
    Ref to_dict = global(m, GLUE_STR("_channel_to_dict"));
    if (!to_dict) return {};
    return call_channel_to_dict(m, to_dict.get(), cap.get());
}

// ---------------------------------------------------------------- get_operation

constexpr Param kGetOperationParams[] = {glue::arg("source", Type::Str), glue::arg("operation", Type::Str)};
constexpr Signature kGetOperation{"get_operation", kGetOperationParams};

// 1 when `op.<field> == operation`, 0 when not, -1 on error. Two str are equal only when
// their (cached) hashes are, so most names are told apart without reading their text.
int field_matches(const Record& op, PyObject* field, PyObject* operation, Py_hash_t operation_hash)
{
    Ref value = op.get(field);
    if (!value) return -1;
    // The same object needs neither hash nor comparison.
    if (value.get() == operation) return 1;
    if (PyUnicode_CheckExact(value.get())) {
        if (PyObject_Hash(value.get()) != operation_hash) return 0;
        // Equal hashes do not prove equal text, so the strings are still compared.
        return PyUnicode_Compare(value.get(), operation) == 0 ? 1 : 0;
    }
    // Anything but an exact str, including a str subclass with its own `__eq__`, uses Python
    // equality, whose 1, 0 and -1 already fit this function's contract.
    return PyObject_RichCompareBool(value.get(), operation, Py_EQ);
}

// Returns the first record, in declared order, whose name or vendor function equals `operation`.
// Both fields of one record are tested before the next record: with A (name "x", function "y")
// ahead of B (name "y"), asking for "y" gives A. The result is the catalog's own record, not a
// copy.
Ref get_operation(PyObject* m, const Args& a)
{
    PyObject* source = a[kGetOperation.at("source")];
    PyObject* operation = a[kGetOperation.at("operation")];
    Ref catalog = global(m, GLUE_STR("CHANNEL_CAPABILITIES"));
    if (!catalog) return {};
    Ref cap = find_channel(catalog.get(), source);
    if (!cap) return {};
    if (cap.get() == Py_None) {
        raise_unknown_channel(catalog.get(), source);
        return {};
    }

    Ref ops = Record(cap.get()).get(GLUE_STR("operations"));
    if (!ops) return {};
    const Py_hash_t hash = PyObject_Hash(operation);  // an exact str: never fails, and cached
    Ref found;
    const bool walked = for_each(ops.get(), [&](PyObject* item) {
        const Record op(item);
        int hit = field_matches(op, GLUE_STR("name"), operation, hash);
        // Reached only when the name was read and differs; a match or an error in the name skips
        // the function field.
        if (hit == 0) hit = field_matches(op, GLUE_STR("function"), operation, hash);
        if (hit > 0) found = Ref::borrow(item);
        return hit == 0;  // stop at the match, or at an error
    });
    // Must come before the `walked` test: the callback also returns false to stop at a match, so a
    // false `walked` means an error only when nothing was found.
    if (found) return found;
    if (!walked) return {};

    // The message lists names only, although vendor function names are accepted too.
    Ref available = join_names(ops.get());
    if (!available) return {};
    PyErr_Format(PyExc_ValueError,
                 "Channel `%U` has no operation `%U`. Available: %U. Call describe_channel('%U') for params.", source,
                 operation, available.get(), source);
    return {};
}

}  // namespace

// Lets run_operation in dispatch.cpp use the lookup, which is why it sits outside the unnamed
// namespace. It starts from the module's current `get_operation` binding.
Ref call_get_operation(PyObject* m, PyObject* source, PyObject* operation)
{
    Ref get = global(m, GLUE_STR("get_operation"));
    return glue::call_function<kGetOperation, get_operation>(get.get(), m, {source, operation});
}

namespace {

// ---------------------------------------------------------------- unsupported_operation_message

constexpr Param kUnsupportedParams[] = {glue::arg("source", Type::Str), glue::arg("convenience", Type::Str)};
constexpr Signature kUnsupported{"unsupported_operation_message", kUnsupportedParams};

// Returns the wording as a str and leaves raising to the caller. Even an unknown channel yields a
// message, where get_operation would raise ValueError.
Ref unsupported_operation_message(PyObject* m, const Args& a)
{
    PyObject* source = a[kUnsupported.at("source")];
    PyObject* convenience = a[kUnsupported.at("convenience")];
    Ref catalog = global(m, GLUE_STR("CHANNEL_CAPABILITIES"));
    if (!catalog) return {};
    Ref cap = find_channel(catalog.get(), source);
    if (!cap) return {};
    if (cap.get() == Py_None) {
        return Ref::steal(PyUnicode_FromFormat(
            "`%U` is not available for unknown channel `%U`. Use list_channels() to see supported sources.",
            convenience, source));
    }
    Ref ops = Record(cap.get()).get(GLUE_STR("operations"));
    if (!ops) return {};
    Ref names = join_names(ops.get());
    if (!names) return {};
    // A channel without operations joins to an empty string, which is false, so the message shows
    // "(none)" instead of a blank.
    const int any = PyObject_IsTrue(names.get());
    if (any < 0) return {};
    return Ref::steal(PyUnicode_FromFormat("`%U` is not supported on channel `%U`. Available operations: %U. "
                                           "Use describe_channel('%U') then client.run_operation('%U', "
                                           "'<operation>', params).",
                                           convenience, source, any ? names.get() : GLUE_STR("(none)"), source,
                                           source));
}

// ---------------------------------------------------------------- catalog_as_dict

constexpr Signature kCatalogAsDict{"catalog_as_dict", {}};

struct ContractRow {
    const char* key;
    const char* text;
};

// Row order becomes the key order of `output_contract`.
constexpr ContractRow kOutputContract[] = {
    {"daily_index", "(FLDS, DATE) naive calendar dates"},
    {"intraday_index", "(FLDS, DATETIME) exchange-local or UTC via output_tz"},
    {"meta", "df.attrs['pelorin_meta'] with freq, index_semantics, output_tz, exchange_tz, frame_schema"},
};

// Builds a new outer dict, `channels` dict and contract dict on each call, so adding or removing
// keys in them does not affect the catalog or later results.
Ref catalog_as_dict(PyObject* m, const Args&)
{
    Ref catalog = global(m, GLUE_STR("CHANNEL_CAPABILITIES"));
    if (!catalog) return {};
    Ref to_dict = global(m, GLUE_STR("_channel_to_dict"));
    if (!to_dict) return {};
    Ref items = glue::call_method(catalog.get(), GLUE_STR("items"));
    if (!items) return {};
    Ref channels = Ref::steal(PyDict_New());
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!channels || !it) return {};
    // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred test after the
    // loop tells them apart.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        // A catalog that is not a plain dict may yield anything from `items()`, and the two
        // PyTuple_GetItem calls below need a pair.
        if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "CHANNEL_CAPABILITIES.items() must yield (key, channel) pairs");
            return {};
        }
        // Both pointers are borrowed from `item`, which lives until the end of this pass.
        PyObject* key = PyTuple_GetItem(item.get(), 0);
        PyObject* cap = PyTuple_GetItem(item.get(), 1);
        Ref entry = call_channel_to_dict(m, to_dict.get(), cap);
        // Filed under the catalog's key, not the record's `source` field; nothing here checks that
        // the two agree.
        if (!entry || PyDict_SetItem(channels.get(), key, entry.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};

    Ref contract = Ref::steal(PyDict_New());
    if (!contract) return {};
    for (const ContractRow& row : kOutputContract) {
        Ref text = glue::str(row.text);
        if (!text || PyDict_SetItemString(contract.get(), row.key, text.get()) < 0) return {};
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out || PyDict_SetItem(out.get(), GLUE_STR("channels"), channels.get()) < 0 ||
        PyDict_SetItem(out.get(), GLUE_STR("output_contract"), contract.get()) < 0) {
        return {};
    }
    return out;
}

// ---------------------------------------------------------------- method table

PyMethodDef kMethods[] = {
    {"list_channels", glue::fastcall<kListChannels, list_channels>(), glue::kFastcall,
     glue::docstring<kListChannels, "list_channels() -> List[Dict[str, Any]]\n"
      "Return a summary of every registered data channel.">()},
    {"describe_channel", glue::fastcall<kDescribeChannel, describe_channel>(), glue::kFastcall,
     glue::docstring<kDescribeChannel, "describe_channel(str source: str) -> Dict[str, Any]\n"
      "Return full capability metadata for one channel.">()},
    {"get_operation", glue::fastcall<kGetOperation, get_operation>(), glue::kFastcall,
     glue::docstring<kGetOperation, "get_operation(str source: str, str operation: str) -> OperationSpec">()},
    {"unsupported_operation_message", glue::fastcall<kUnsupported, unsupported_operation_message>(), glue::kFastcall,
     glue::docstring<kUnsupported, "unsupported_operation_message(str source: str, str convenience: str) -> str\n"
      "Human-readable error when a unified facade method is not supported.">()},
    {"catalog_as_dict", glue::fastcall<kCatalogAsDict, catalog_as_dict>(), glue::kFastcall,
     glue::docstring<kCatalogAsDict, "catalog_as_dict() -> Dict[str, Any]\n"
      "Full catalog suitable for JSON export / LLM tools.">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Only registers the functions. They look up CHANNEL_CAPABILITIES and the converters when called,
// not here. A negative result makes the module's exec fail, and with it the import.
int queries_exec(PyObject* m) { return PyModule_AddFunctions(m, kMethods); }

}  // namespace capabilities
