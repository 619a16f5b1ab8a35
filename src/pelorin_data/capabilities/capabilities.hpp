// pelorin_data.capabilities is assembled from one file per concern; each adds
// its functions (and constants) to the module from the module's exec slot, in
// the order the module's exec runs them: records, catalog, queries, dispatch.
#pragma once

#include "glue.hpp"

#include <initializer_list>
#include <utility>

namespace capabilities {

// The four frozen catalog records, `_doc`, `_p` and the converters to plain mappings.
int records_exec(PyObject* module);
// The shared parameter records and CHANNEL_CAPABILITIES, built from the channel table.
int catalog_exec(PyObject* module);
// list_channels, describe_channel, get_operation, unsupported_operation_message, catalog_as_dict.
int queries_exec(PyObject* module);
// run_operation.
int dispatch_exec(PyObject* module);

// The module's own globals are read afresh on every call, as Python code reads them.
inline glue::Ref global(PyObject* module, PyObject* name) { return glue::global(module, name); }

// `f(*args, **kwargs)` where the callable is a module global read at call time.
inline glue::Ref call_global(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args,
                             PyObject* kwargs = nullptr)
{
    glue::Ref f = global(module, name);
    if (!f) return {};
    return glue::call(f.get(), args, kwargs);
}

// Field reads of a catalog record. An instance of one of the four record classes
// whose attribute lookup is still the generic one keeps its fields in its instance
// dict, where the dataclass __init__ stored them, and is read from there: the same
// values getattr finds, without its walk through the class. Any other object (the
// converters accept anything with the same attribute names) goes through getattr.
class Record {
public:
    explicit Record(PyObject* obj);
    // `obj.<name>`; `name` is a borrowed str (GLUE_STR).
    glue::Ref get(PyObject* name) const;

private:
    PyObject* obj_;
    glue::Ref dict_;
};

// Remembers the record classes the exec slot just built (the latest import's replace an earlier one's).
bool set_record_classes(std::initializer_list<PyObject*> classes);

// `len(seq)` and `seq[i]` for a tuple or list walked by position, else null: iterate it instead.
struct Items {
    PyObject* seq = nullptr;
    bool list = false;
    Py_ssize_t size() const { return list ? PyList_Size(seq) : PyTuple_Size(seq); }
    PyObject* at(Py_ssize_t i) const { return list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i); }
};
inline Items by_position(PyObject* seq)
{
    if (PyTuple_CheckExact(seq)) return {seq, false};
    if (PyList_CheckExact(seq)) return {seq, true};
    return {};
}

// Calls `f(item)` (returning false on error) for every item of `iterable`, in order.
template <typename F>
bool for_each(PyObject* iterable, F f)
{
    if (Items items = by_position(iterable); items.seq) {
        // A list may change under Python code run by `f`, so its size is read every turn.
        for (Py_ssize_t i = 0; i < items.size(); ++i) {
            glue::Ref item = glue::Ref::borrow(items.at(i));
            if (!f(item.get())) return false;
        }
        return true;
    }
    glue::Ref it = glue::Ref::steal(PyObject_GetIter(iterable));
    if (!it) return false;
    while (glue::Ref item = glue::Ref::steal(PyIter_Next(it.get()))) {
        if (!f(item.get())) return false;
    }
    return !PyErr_Occurred();
}

// `to_dict(cap)` where `to_dict` is what the module namespace holds as `_channel_to_dict`.
glue::Ref call_channel_to_dict(PyObject* module, PyObject* to_dict, PyObject* cap);

// `[_docs_to_dict(d) for d in docs]`, the converter read from the module namespace.
glue::Ref docs_to_list(PyObject* module, PyObject* docs);

// The fields the channel summary and the full description share, as the new
// objects both show: the three texts as they are, notes, docs_urls (through
// `_docs_to_dict`) and search_hints as fresh lists.
struct ChannelTexts {
    glue::Ref source, description, ticker_convention, notes, docs_urls, search_hints;
};
bool read_channel_texts(PyObject* module, const Record& cap, ChannelTexts& out);

// A new dict from (interned key, value) pairs; any null value fails the whole.
glue::Ref dict_of(std::initializer_list<std::pair<PyObject*, const glue::Ref*>> items);

// `get_operation(source, operation)`, the function read from the module namespace.
glue::Ref call_get_operation(PyObject* module, PyObject* source, PyObject* operation);

// `[f(x) for x in iterable]`, or `list(iterable)` when `f` is null.
glue::Ref map_to_list(PyObject* iterable, PyObject* f);

// `[x.<name> for x in iterable]`.
glue::Ref attrs_to_list(PyObject* iterable, PyObject* name);

// `", ".join(x.name for x in iterable)`.
glue::Ref join_names(PyObject* iterable);

}  // namespace capabilities
