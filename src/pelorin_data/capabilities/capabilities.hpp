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
bool read_channel_texts(PyObject* module, PyObject* cap, ChannelTexts& out);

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
