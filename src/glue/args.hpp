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
#include <string_view>

namespace glue {

enum class Kind : unsigned char { PosOrKw, KwOnly };

// Exact-type rule: a subclass is refused; None only for the Opt* kinds.
enum class Type : unsigned char { Any, Str, OptStr, Dict, OptDict, List, OptList };

struct Param {
    const char* name;
    Kind kind = Kind::PosOrKw;
    bool required = true;
    Type type = Type::Any;
    const char* shown = "None";  // an optional parameter's default, as the text signature shows it
};

// Shorthands that read like the signatures they declare; `shown` is the default's text.
constexpr Param arg(const char* name, Type type = Type::Any) { return {name, Kind::PosOrKw, true, type}; }
constexpr Param opt(const char* name, Type type = Type::Any, const char* shown = "None")
{
    return {name, Kind::PosOrKw, false, type, shown};
}
constexpr Param kwarg(const char* name, Type type = Type::Any) { return {name, Kind::KwOnly, true, type}; }
constexpr Param kwopt(const char* name, Type type = Type::Any, const char* shown = "None")
{
    return {name, Kind::KwOnly, false, type, shown};
}

inline constexpr std::size_t kMaxParams = 16;

struct Signature {
    const char* name;               // the function name used in TypeErrors
    std::span<const Param> params;  // declaration order
    bool varkw = false;             // collect unknown keywords into a dict (**kwargs)
    const char* self = "$module";   // the first name of the text signature ("$self" for a method,
                                    // "" for a class, whose signature shows its parameters only)

    // The slot of the parameter called `param`, for a body to name its arguments:
    // `a[kSig.at("source")]`. Resolved while compiling; an unknown name does not compile.
    consteval std::size_t at(std::string_view param) const
    {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (std::string_view(params[i].name) == param) return i;
        }
        throw "no parameter of that name";
    }
};

namespace detail {

constexpr std::size_t put(char* out, std::size_t at, std::string_view text)
{
    if (out) {
        for (std::size_t i = 0; i < text.size(); ++i) out[at + i] = text[i];
    }
    return at + text.size();
}

// Writes the text signature CPython reads from the head of a docstring,
// "name($module, a, b=None, *, c='x', **kwargs)\n--\n\n", to `out` (when not null);
// returns its length.
constexpr std::size_t text_signature(const Signature& sig, char* out)
{
    std::size_t n = put(out, 0, sig.name);
    n = put(out, n, "(");
    n = put(out, n, sig.self);
    bool first = std::string_view(sig.self).empty();
    bool star = false;
    for (const Param& p : sig.params) {
        if (!first) n = put(out, n, ", ");
        first = false;
        if (p.kind == Kind::KwOnly && !star) {
            n = put(out, n, "*, ");
            star = true;
        }
        n = put(out, n, p.name);
        if (!p.required) {
            n = put(out, n, "=");
            n = put(out, n, p.shown);
        }
    }
    if (sig.varkw) n = put(out, n, first ? "**kwargs" : ", **kwargs");
    return put(out, n, ")\n--\n\n");
}

}  // namespace detail

// A docstring literal as a template argument.
template <std::size_t N>
struct Text {
    char text[N];
    constexpr Text(const char (&s)[N])  // NOLINT(google-explicit-constructor): built from literals only
    {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// The ml_doc of a function: its text signature, derived from its declaration, then `Doc`.
template <const Signature& Sig, Text Doc>
inline constexpr auto kDocstring = [] {
    constexpr std::size_t head = detail::text_signature(Sig, nullptr);
    std::array<char, head + sizeof(Doc.text)> out{};
    detail::text_signature(Sig, out.data());
    for (std::size_t i = 0; i < sizeof(Doc.text); ++i) out[head + i] = Doc.text[i];
    return out;
}();

template <const Signature& Sig, Text Doc>
constexpr const char* docstring()
{
    return kDocstring<Sig, Doc>.data();
}

// Bound arguments: borrowed references, nullptr for an optional argument not
// given. `kwargs` owns the extra-keyword dict of a **kwargs function.
// `bind` clears the slots of the signature's own parameters; the rest stay
// unset, so that a call does not pay for zeroing slots nobody reads.
struct Args {
    std::array<PyObject*, kMaxParams> v;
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

// Whether `value` passes the exact-type rule of `type`, without raising.
inline bool passes(PyObject* value, Type type)
{
    if (!value || type == Type::Any) return true;
    if (value == Py_None && (type == Type::OptStr || type == Type::OptDict || type == Type::OptList)) return true;
    switch (type) {
    case Type::Str:
    case Type::OptStr:
        return PyUnicode_CheckExact(value);
    case Type::Dict:
    case Type::OptDict:
        return PyDict_CheckExact(value);
    case Type::List:
    case Type::OptList:
        return PyList_CheckExact(value);
    case Type::Any:
        break;
    }
    return true;
}

// `bind` for a signature known at compile time. The common call, every
// argument by position, is bound here with the loops folded away; any other
// shape (keywords, **kwargs, a missing or surplus argument) goes to `bind`.
template <const Signature& Sig>
bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out)
{
    constexpr std::size_t n = Sig.params.size();
    static_assert(n <= kMaxParams, "too many parameters for glue::Args");
    constexpr Py_ssize_t capacity = [] {
        Py_ssize_t c = 0;
        for (const Param& p : Sig.params) c += p.kind == Kind::PosOrKw ? 1 : 0;
        return c;
    }();
    constexpr Py_ssize_t needed = [] {
        Py_ssize_t k = 0;
        for (std::size_t i = 0; i < Sig.params.size(); ++i) {
            if (Sig.params[i].kind == Kind::PosOrKw && Sig.params[i].required) k = static_cast<Py_ssize_t>(i) + 1;
        }
        return k;
    }();
    constexpr bool keyword_required = [] {
        for (const Param& p : Sig.params) {
            if (p.kind == Kind::KwOnly && p.required) return true;
        }
        return false;
    }();
    if (Sig.varkw || keyword_required || kwnames || nargs < needed || nargs > capacity) {
        return bind(Sig, args, nargs, kwnames, out);
    }
    for (std::size_t i = 0; i < n; ++i) out.v[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        if (!passes(out.v[i], Sig.params[i].type)) return check_type(Sig.params[i].name, out.v[i], Sig.params[i].type);
    }
    return true;
}

}  // namespace glue
