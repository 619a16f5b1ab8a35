// The glue every extension module of the package is written with.
//
//   Ref            owning references (ref.hpp)
//   Param, bind    declarative FASTCALL binding with the exact-type rule (args.hpp)
//   GLUE_STR       interned attribute names, created once
//   attr           call-time lookup through a module namespace
//   entry<...>     the boundary: binds, runs, and keeps C++ exceptions out of CPython
//   Gil            the GIL and the interpreter's thread exit, in one place:
//     Released       the GIL let go for a scope, parked if taking it back would end the thread
//     into_python    a call into Python, parked if the interpreter ends the thread meanwhile
//     boundary       what CPython calls for an entry point: no C++ exception gets out, that unwind parks
//   text helpers   Python-exact upper/lower/strip with an ASCII fast path
#pragma once

#include "args.hpp"
#include "ref.hpp"

#include <initializer_list>
#include <new>
#include <string_view>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <unistd.h>

namespace glue {

// How this code holds the GIL, and how it survives the interpreter ending the thread.
//
// A thread that waits with the GIL released while the interpreter shuts down is
// ended by CPython (3.13 and earlier) with pthread_exit when it asks for the GIL
// back, and glibc carries that out by unwinding the thread's stack. Unwinding
// through this code would run its destructors without the GIL (freeing objects
// under the interpreter's feet), and a `catch (...)` or a noexcept frame that
// stops the unwind aborts the process. So the unwind is caught where it enters
// this code, before any destructor of ours runs, and the thread is parked there
// for good: the process ends it when it exits, as CPython 3.14 parks such
// threads itself. The three ways in are the members below; nothing else catches it.
//
// Each member with a handler for that unwind carries the attribute below. libstdc++'s
// documented way to catch it is `catch (abi::__forced_unwind&)`; the runtime binds that
// reference to no object (the unwind is not a C++ exception), which UBSan's null check reports.
#if defined(__GNUC__)
#define GLUE_GIL_CATCHES_THREAD_EXIT __attribute__((no_sanitize("null")))
#define GLUE_GIL_CATCHES_THREAD_EXIT_NOINLINE __attribute__((noinline, no_sanitize("null")))
#else
#define GLUE_GIL_CATCHES_THREAD_EXIT
#define GLUE_GIL_CATCHES_THREAD_EXIT_NOINLINE
#endif
class Gil {
public:
    // The GIL let go for the life of the object, for work that touches no Python object. Taking it back
    // ends the thread (pthread_exit) when the interpreter is shutting down: the thread is parked here
    // instead, before any destructor runs without the GIL.
    class Released {
    public:
        Released() : state_(PyEval_SaveThread()) {}
        GLUE_GIL_CATCHES_THREAD_EXIT ~Released()
        {
            try {
                PyEval_RestoreThread(state_);
            } catch (...) {  // a C function: only that unwind leaves it (no reference bound: UBSan-clean)
                park();
            }
        }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        PyThreadState* state_;
    };

    // `f()` (a call into Python that may wait with the GIL released), parked instead
    // of unwound when the interpreter ends the thread during that call. Not inlined:
    // the attribute would not follow the handler into its callers.
    template <typename F>
    GLUE_GIL_CATCHES_THREAD_EXIT_NOINLINE static PyObject* into_python(F&& f)
    {
#if defined(__GLIBCXX__)
        try {
            return f();
        } catch (abi::__forced_unwind&) {
            park();
        }
#else
        return f();
#endif
    }

    // The function CPython calls for an entry point whose work is `Body`: a slot or a method table
    // points at `&Gil::boundary<&body, failed>`, whose parameters come from the pointer's type. No C++
    // exception crosses into the interpreter (`Failed` comes back with a Python exception set), and
    // that unwind, from a C-API call not made through into_python, parks the thread instead of meeting
    // the `catch (...)`. Not noexcept: the unwind would end in std::terminate. The body is a template
    // argument rather than a callable so that the handler stays in this function, the one with the
    // attribute: inlined into a caller without it, the handler is checked by GCC's UBSan after all.
    template <auto Body, auto Failed, typename... A>
    GLUE_GIL_CATCHES_THREAD_EXIT static auto boundary(A... args) -> decltype(Body(args...))
    {
        try {
            return Body(args...);
        }
#if defined(__GLIBCXX__)
        catch (abi::__forced_unwind&) {
            park();
        }
#endif
        catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in extension module");
        }
        return Failed;
    }

private:
    [[noreturn]] static void park() noexcept
    {
        for (;;) ::pause();
    }
};
#undef GLUE_GIL_CATCHES_THREAD_EXIT
#undef GLUE_GIL_CATCHES_THREAD_EXIT_NOINLINE

// ---------------------------------------------------------------- names

inline PyObject* interned(PyObject*& slot, const char* literal)
{
    if (!slot) slot = PyUnicode_InternFromString(literal);
    return slot;
}

// A borrowed, interned str for a literal, created on first use and kept for
// the life of the process (attribute names only, never values).
#define GLUE_STR(literal)                                                   \
    ([]() -> PyObject* {                                                    \
        static PyObject* glue_slot_ = nullptr;                              \
        return ::glue::interned(glue_slot_, literal);                       \
    }())

// ---------------------------------------------------------------- lookup and calls

// `getattr(obj, name)`; `name` is a borrowed str (usually GLUE_STR).
inline Ref attr(PyObject* obj, PyObject* name)
{
    if (!name) return {};
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// A module global read at call time, the way Python code reads one: from the
// module's dict (as LOAD_GLOBAL does), with the attribute protocol only for a
// name the dict lacks (a module __getattr__, or the AttributeError saying so).
inline Ref global(PyObject* module, PyObject* name)
{
    if (!name) return {};
    if (PyModule_Check(module)) {
        if (PyObject* dict = PyModule_GetDict(module)) {
            if (PyObject* value = PyDict_GetItemWithError(dict, name)) return Ref::borrow(value);
            if (PyErr_Occurred()) return {};
        }
    }
    return attr(module, name);
}

// Builds a tuple from borrowed items.
inline Ref tuple(std::initializer_list<PyObject*> items)
{
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return {};
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SetItem(t.get(), i++, item);
    }
    return t;
}

// `f(*args, **kwargs)` with borrowed positional items; kwargs may be null.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args = {}, PyObject* kwargs = nullptr)
{
    if (!f) return {};
    if (!kwargs) {
        // Without keywords, the host calls through vectorcall from a stack: no argument tuple is built.
        const auto a = args.begin();
        switch (args.size()) {
        case 0:
            return Ref::steal(Gil::into_python([&] { return PyObject_CallNoArgs(f); }));
        case 1:
            return Ref::steal(Gil::into_python([&] { return PyObject_CallFunctionObjArgs(f, a[0], nullptr); }));
        case 2:
            return Ref::steal(Gil::into_python([&] { return PyObject_CallFunctionObjArgs(f, a[0], a[1], nullptr); }));
        case 3:
            return Ref::steal(
                Gil::into_python([&] { return PyObject_CallFunctionObjArgs(f, a[0], a[1], a[2], nullptr); }));
        default:
            break;
        }
    }
    Ref t = tuple(args);
    if (!t) return {};
    return Ref::steal(Gil::into_python([&] { return PyObject_Call(f, t.get(), kwargs); }));
}

// `obj.name(*args)`.
template <typename... A>
Ref call_method(PyObject* obj, PyObject* name, A*... args)
{
    if (!name) return {};
    return Ref::steal(Gil::into_python([&] { return PyObject_CallMethodObjArgs(obj, name, args..., nullptr); }));
}

// A new dict from (key literal, borrowed value) pairs, in order.
inline Ref kwargs(std::initializer_list<std::pair<const char*, PyObject*>> items)
{
    Ref d = Ref::steal(PyDict_New());
    if (!d) return {};
    for (const auto& [k, v] : items) {
        if (PyDict_SetItemString(d.get(), k, v) < 0) return {};
    }
    return d;
}

inline Ref str(std::string_view s)
{
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

// `PyErr_Format(type, format, args...)`, except that an error raised while formatting (a %S
// or %R of an object whose str or repr fails) is the one that stays set: the PyErr_Format of
// 3.10 drops it and sets an empty `type()` instead.
template <class... A>
void raise_format(PyObject* type, const char* format, A... args)
{
    Ref message = Ref::steal(PyUnicode_FromFormat(format, args...));
    if (message) PyErr_SetObject(type, message.get());
}

// The same with interned keys (GLUE_STR), for calls made often: no key str is
// built and interned on every call.
inline Ref kwargs(std::initializer_list<std::pair<PyObject*, PyObject*>> items)
{
    Ref d = Ref::steal(PyDict_New());
    if (!d) return {};
    for (const auto& [k, v] : items) {
        if (!k || PyDict_SetItem(d.get(), k, v) < 0) return {};
    }
    return d;
}

// ---------------------------------------------------------------- modules

// Binds `value` as a module attribute; a null value means an exception is set.
inline bool add(PyObject* module, const char* name, const Ref& value)
{
    return value && PyModule_AddObjectRef(module, name, value.get()) == 0;
}

// `from <module> import <name>` bound under the same name in `into`.
inline bool import_from(PyObject* into, const char* module, const char* name)
{
    Ref m = Ref::steal(PyImport_ImportModule(module));
    if (!m) return false;
    Ref v = Ref::steal(PyObject_GetAttrString(m.get(), name));
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        return false;
    }
    return add(into, name, v);
}

// `import <module> as <alias>`.
inline bool import_as(PyObject* into, const char* module, const char* alias)
{
    Ref m = Ref::steal(PyImport_ImportModule(module));
    return m && add(into, alias, m);
}

// ---------------------------------------------------------------- the boundary

using Impl = Ref (*)(PyObject* self, const Args& a);

// A call of `Fn` with its arguments bound to `Sig`: the work of its entry point.
template <const Signature& Sig, Impl Fn>
PyObject* bind_and_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Args a;
    if (!bind<Sig>(args, nargs, kwnames, a)) return nullptr;
    return Fn(self, a).release();
}

using Fastcall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The METH_FASTCALL | METH_KEYWORDS entry point of `Fn` with signature `Sig`.
template <const Signature& Sig, Impl Fn>
inline constexpr Fastcall entry = &Gil::boundary<&bind_and_run<Sig, Fn>, nullptr>;

// For a PyMethodDef's ml_meth.
template <const Signature& Sig, Impl Fn>
constexpr PyCFunction fastcall() noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<Sig, Fn>));
}

inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Whether `f` is the module function `Fn` (declared with `Sig`) bound to
// `module`, i.e. a global nobody has rebound: calling `Fn` directly is then
// exactly what calling `f` would do, minus packing and re-binding arguments.
template <const Signature& Sig, Impl Fn>
bool is_function(PyObject* f, PyObject* module)
{
    return PyCFunction_Check(f) && PyCFunction_GetFunction(f) == fastcall<Sig, Fn>() &&
           PyCFunction_GetSelf(f) == module;
}

// `f(*args)` for a callable read from `module`'s namespace: while `f` is still
// the module function `Fn`, it runs here directly, through the same binder.
template <const Signature& Sig, Impl Fn>
Ref call_function(PyObject* f, PyObject* module, std::initializer_list<PyObject*> args)
{
    if (!f) return {};
    if (is_function<Sig, Fn>(f, module)) {
        Args a;
        if (!bind<Sig>(args.begin(), static_cast<Py_ssize_t>(args.size()), nullptr, a)) return {};
        return Fn(module, a);
    }
    return call(f, args);
}

// ---------------------------------------------------------------- text

// The UTF-8 bytes of a str, or false (error cleared) when it holds a lone surrogate.
inline bool utf8(PyObject* s, std::string_view& out)
{
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out = {p, static_cast<std::size_t>(n)};
    return true;
}

// Whether str `s`, whose UTF-8 bytes are `bytes`, is ASCII: a code point takes one
// UTF-8 byte exactly when it is below 128, so the text is ASCII exactly when it has
// as many bytes as code points. No byte is read.
inline bool is_ascii(PyObject* s, std::string_view bytes)
{
    return PyUnicode_GetLength(s) == static_cast<Py_ssize_t>(bytes.size());
}

// The UTF-8 bytes of str `s` when it is ASCII; false (no error set) otherwise.
inline bool ascii(PyObject* s, std::string_view& out) { return utf8(s, out) && is_ascii(s, out); }

// `s.upper()` exactly as Python gives it; ASCII done here, the rest by str.upper.
Ref upper(PyObject* s);
// `s.upper()` for use as a lookup key only: `s` itself when upper-casing
// would change nothing, so that no equal copy is built just to be hashed.
Ref upper_key(PyObject* s);
// `s.lower()`.
Ref lower(PyObject* s);
// `s.strip()`.
Ref strip(PyObject* s);
// `s.strip()` for an ASCII str `s` whose bytes are `ascii` (from glue::ascii).
Ref strip(PyObject* s, std::string_view ascii);

// Whether `s.upper() == other` for ASCII `s`, comparing bytes: no str is built.
inline bool upper_equals(std::string_view ascii, std::string_view other)
{
    if (ascii.size() != other.size()) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        const char c = ascii[i];
        if (((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c) != other[i]) return false;
    }
    return true;
}

// Whether str `s` equals the ASCII literal `lit`.
inline bool equals(PyObject* s, std::string_view lit)
{
    std::string_view v;
    return utf8(s, v) && v == lit;
}

// `repr(sorted(keys))` of a dict's keys: the host's list notation.
Ref sorted_keys_repr(PyObject* dict);

// `", ".join(items)` over a list of str.
Ref join(std::string_view sep, PyObject* list);

}  // namespace glue
