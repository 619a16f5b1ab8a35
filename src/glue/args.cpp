/*
 * Maps the arguments of one call onto the slots of a signature, or returns false with a Python
 * exception set. `bind` clears the slots, copies positional values by index, places keywords by
 * name, reports what is missing and checks types last, so a call with both a missing argument and
 * a wrong type gets the missing-argument error. The `bind<Sig>` template handles plain positional
 * calls itself and comes here for the other shapes, or to `check_type` when a value fails its type
 * test.
 */
#include "args.hpp"

#include <cstring>

namespace glue {

namespace {

// Keyword-only parameters don't count. As positional ones are declared first, the result is also
// the index of the first keyword-only slot: (a, b=None, *, c) gives 2.
Py_ssize_t positional_capacity(const Signature& sig)
{
    Py_ssize_t n = 0;
    for (const Param& p : sig.params) {
        if (p.kind == Kind::PosOrKw) ++n;
    }
    return n;
}

Py_ssize_t positional_required(const Signature& sig)
{
    Py_ssize_t n = 0;
    for (const Param& p : sig.params) {
        if (p.kind == Kind::PosOrKw && p.required) ++n;
    }
    return n;
}

// Always returns false, so `bind` can return the call directly. For (a, b=None) called with three
// values, cap is 2 and need is 1, giving "takes from 1 to 2 positional arguments but 3 were
// given"; with no optional positional parameter the two are equal and a single number is shown.
bool raise_too_many_positional(const Signature& sig, Py_ssize_t given)
{
    const Py_ssize_t cap = positional_capacity(sig);
    const Py_ssize_t need = positional_required(sig);
    if (cap == need) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", sig.name, cap,
                     cap == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", sig.name,
                     need, cap, given, given == 1 ? "was" : "were");
    }
    return false;
}

// Mirrors CPython's "f() missing 2 required positional arguments: 'a' and 'b'".
bool raise_missing(const Signature& sig, const Args& out, Kind kind)
{
    // Nearly every call has all it needs; the list of names is built only for the error.
    bool any_missing = false;
    for (std::size_t i = 0; i < sig.params.size() && !any_missing; ++i) {
        const Param& p = sig.params[i];
        any_missing = p.kind == kind && p.required && !out.v[i];
    }
    // True means nothing of this kind is missing and no exception is set; `bind` then carries on.
    if (!any_missing) return true;

    Ref names = Ref::steal(PyList_New(0));
    if (!names) return false;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (p.kind != kind || !p.required || out.v[i]) continue;
        Ref quoted = Ref::steal(PyUnicode_FromFormat("'%s'", p.name));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) return false;
    }
    const Py_ssize_t n = PyList_Size(names.get());
    if (n == 0) return true;
    Ref joined;
    if (n == 1) {
        // PyList_GetItem lends its reference, so `joined` has to take one of its own before both
        // Refs release theirs.
        joined = Ref::borrow(PyList_GetItem(names.get(), 0));
    } else {
        Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, n - 1));
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        if (!head || !sep) return false;
        Ref first = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
        if (!first) return false;
        joined = Ref::steal(PyUnicode_FromFormat("%U and %U", first.get(), PyList_GetItem(names.get(), n - 1)));
    }
    if (!joined) return false;
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required %s argument%s: %U", sig.name, n,
                 kind == Kind::PosOrKw ? "positional" : "keyword-only", n == 1 ? "" : "s", joined.get());
    return false;
}

int find_param(const Signature& sig, PyObject* key)
{
    // Keyword names are almost always interned literals; compare as UTF-8 to be exact.
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    // A name with no UTF-8 form, such as one holding a lone surrogate, cannot match a declared
    // parameter. The error is cleared because -1 means "unknown keyword" to `bind`, which may
    // still accept it into `**kwargs`.
    if (!k) {
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const char* n = sig.params[i].name;
        // Lengths are compared first, so memcmp stays within both strings and a key with an
        // embedded NUL cannot match on its prefix.
        if (std::strlen(n) == static_cast<std::size_t>(len) && std::memcmp(n, k, static_cast<std::size_t>(len)) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

Ref type_name(PyObject* value)
{
    // Read through type's own __name__ descriptor: a metaclass may make
    // `type(value).__name__` answer anything, and the messages need the real name.
    static PyObject* descriptor = nullptr;
    // The descriptor is fetched once and its reference kept for later calls. After a failure it is
    // still null, so the next call tries again.
    if (!descriptor) {
        Ref dict = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__"));
        if (!dict) return {};
        descriptor = PyMapping_GetItemString(dict.get(), "__name__");
        if (!descriptor) return {};
    }
    Ref get = Ref::steal(PyUnicode_InternFromString("__get__"));
    if (!get) return {};
    Ref name = Ref::steal(PyObject_CallMethodObjArgs(descriptor, get.get(), reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                     nullptr));
    // The callers format this result with %U, which requires a str.
    if (name && !PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_SystemError, "type.__name__ is not a str");
        return {};
    }
    return name;
}

void raise_arg_type(const char* param, const char* expected, PyObject* value)
{
    Ref name = type_name(value);
    // The exception from the failed lookup stays set in place of the TypeError, so callers can
    // return failure either way.
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %U)", param, expected,
                 name.get());
}

// Must accept exactly what `passes` in args.hpp accepts. `bind<Sig>` returns this result as soon
// as `passes` refuses a value, so a true here would end binding successfully with the later
// parameters unchecked.
bool check_type(const char* param, PyObject* value, Type type)
{
    if (!value) return true;
    switch (type) {
    case Type::Any:
        return true;
    case Type::OptStr:
        if (value == Py_None) return true;
        [[fallthrough]];
    case Type::Str:
        if (PyUnicode_CheckExact(value)) return true;
        raise_arg_type(param, "str", value);
        return false;
    case Type::OptDict:
        if (value == Py_None) return true;
        [[fallthrough]];
    case Type::Dict:
        if (PyDict_CheckExact(value)) return true;
        raise_arg_type(param, "dict", value);
        return false;
    case Type::OptList:
        if (value == Py_None) return true;
        [[fallthrough]];
    case Type::List:
        if (PyList_CheckExact(value)) return true;
        raise_arg_type(param, "list", value);
        return false;
    }
    return true;
}

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out)
{
    // `out.v` has kMaxParams slots, and the signature must not declare more. `out.kwargs` is not
    // reset, so `out` should be a fresh Args.
    for (std::size_t i = 0; i < sig.params.size(); ++i) out.v[i] = nullptr;
    const Py_ssize_t cap = positional_capacity(sig);
    // Has to precede the copy below, which would otherwise run into keyword-only slots or past the
    // array.
    if (nargs > cap) return raise_too_many_positional(sig, nargs);

    // Positional-or-keyword parameters come first in every declaration.
    for (Py_ssize_t i = 0; i < nargs; ++i) out.v[static_cast<std::size_t>(i)] = args[i];

    // Keyword values follow the positional ones in `args`, in the order of `kwnames`. For f(1,
    // b=2), nargs is 1 and the value of b is args[1].
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GetItem(kwnames, j);
        PyObject* value = args[nargs + j];
        const int idx = find_param(sig, key);
        if (idx < 0) {
            if (!sig.varkw) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
                return false;
            }
            if (!out.kwargs) {
                out.kwargs = Ref::steal(PyDict_New());
                if (!out.kwargs) return false;
            }
            if (PyDict_SetItem(out.kwargs.get(), key, value) < 0) return false;
            continue;
        }
        auto& slot = out.v[static_cast<std::size_t>(idx)];
        // A filled slot means the parameter was already given by position: f(1, a=2) finds slot 0
        // taken.
        if (slot) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                         sig.params[static_cast<std::size_t>(idx)].name);
            return false;
        }
        slot = value;
    }

    // The short circuit keeps the positional error from being replaced by a keyword-only one.
    if (!raise_missing(sig, out, Kind::PosOrKw) || !raise_missing(sig, out, Kind::KwOnly)) return false;

    // A body with `**kwargs` gets an empty dict, not a null Ref, when no extra keyword came.
    if (sig.varkw && !out.kwargs) {
        out.kwargs = Ref::steal(PyDict_New());
        if (!out.kwargs) return false;
    }

    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (!check_type(sig.params[i].name, out.v[i], sig.params[i].type)) return false;
    }
    return true;
}

}  // namespace glue
