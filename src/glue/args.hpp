// Declarative parameter lists and the FASTCALL binder.
//
// Every function Python sees is METH_FASTCALL | METH_KEYWORDS. Its parameters
// are declared once as a constexpr array of Param; `bind` maps positional and
// keyword arguments onto that array with CPython's own TypeErrors (missing,
// repeated, surplus, unknown), then applies the exact-type rule to every typed
// parameter, in declaration order, before the function body runs.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace glue {

enum class Kind : unsigned char { PosOrKw, KwOnly };

// Exact-type rule: a subclass is refused; None only for the Opt* kinds.
enum class Type : unsigned char { Any, Str, OptStr, Dict, OptDict, List, OptList };

struct Param {
    const char* name;
    Kind kind = Kind::PosOrKw;
    bool required = true;
    Type type = Type::Any;
};

// Shorthands that read like the signatures they declare.
constexpr Param arg(const char* name, Type type = Type::Any) { return {name, Kind::PosOrKw, true, type}; }
constexpr Param opt(const char* name, Type type = Type::Any) { return {name, Kind::PosOrKw, false, type}; }
constexpr Param kwarg(const char* name, Type type = Type::Any) { return {name, Kind::KwOnly, true, type}; }
constexpr Param kwopt(const char* name, Type type = Type::Any) { return {name, Kind::KwOnly, false, type}; }

inline constexpr std::size_t kMaxParams = 16;

struct Signature {
    const char* name;               // the function name used in TypeErrors
    std::span<const Param> params;  // declaration order
    bool varkw = false;             // collect unknown keywords into a dict (**kwargs)
};

// Bound arguments: borrowed references, nullptr for an optional argument not
// given. `kwargs` owns the extra-keyword dict of a **kwargs function.
struct Args {
    std::array<PyObject*, kMaxParams> v{};
    Ref kwargs;
    PyObject* operator[](std::size_t i) const noexcept { return v[i]; }
    // The argument, or `fallback` (borrowed) when it was not given.
    PyObject* get(std::size_t i, PyObject* fallback) const noexcept { return v[i] ? v[i] : fallback; }
    // The argument, or None when it was not given.
    PyObject* or_none(std::size_t i) const noexcept { return v[i] ? v[i] : Py_None; }
};

// Returns false with a TypeError set when the call does not fit `sig`.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);

// Applies the exact-type rule of `type` to `value` (nullptr passes).
bool check_type(const char* param, PyObject* value, Type type);

// "Argument 'x' has incorrect type (expected str, got int)"
void raise_arg_type(const char* param, const char* expected, PyObject* value);

// The host's name of the value's type (`type(value).__name__`).
Ref type_name(PyObject* value);

}  // namespace glue
