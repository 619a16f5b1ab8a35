// run_operation: the one generic entry point that executes a channel-native
// operation through the outside vendor layer.
#include "capabilities.hpp"

namespace capabilities {

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

// builtins.__import__ as the host had it when this module was loaded, when
// that is the host's own function.
PyObject* g_host_import = nullptr;

// Whether the module in sys.modules is still being imported (`__spec__._initializing`),
// the one case in which the import statement waits for it instead of taking it: 1, 0, -1.
int initializing(PyObject* module)
{
    Ref import_state = Ref::steal(PyObject_GetAttr(module, GLUE_STR("__spec__")));
    if (!import_state) {
        PyErr_Clear();
        return 0;
    }
    if (import_state.get() == Py_None) return 0;
    Ref busy = Ref::steal(PyObject_GetAttr(import_state.get(), GLUE_STR("_initializing")));
    if (!busy) {
        PyErr_Clear();
        return 0;
    }
    const int b = PyObject_IsTrue(busy.get());
    if (b < 0) PyErr_Clear();
    return b > 0 ? 1 : 0;
}

// `PyImport_ImportModule("pelorin_data.api")` without its detour through a
// call of builtins.__import__ while that is still the host's own function
// (the host's import statement takes the same shortcut); a replacement
// __import__ is called as before. With the host's own, a module already in
// sys.modules and done initialising is what the import statement hands back,
// so it is taken from there; anything else takes the whole import machinery.
Ref import_api()
{
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* current = builtins ? PyDict_GetItemWithError(builtins, GLUE_STR("__import__")) : nullptr;
    if (PyErr_Occurred()) return {};
    if (!current || current != g_host_import) return Ref::steal(PyImport_ImportModule("pelorin_data.api"));
    PyObject* name = GLUE_STR("pelorin_data.api");
    if (!name) return {};
    Ref cached = Ref::steal(PyImport_GetModule(name));
    if (cached && cached.get() != Py_None && initializing(cached.get()) == 0) return cached;
    if (PyErr_Occurred()) return {};
    Ref top = Ref::steal(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
    if (!top) return {};
    Ref api = Ref::steal(PyImport_GetModule(name));
    if (!api && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
    return api;
}

// `from pelorin_data.api import load_api`, evaluated afresh on every call so
// that importing the catalog never drags in the vendor layer; the host keeps
// the module cached after the first time.
Ref import_load_api()
{
    Ref api = import_api();
    if (!api) return {};
    Ref load_api = glue::attr(api.get(), GLUE_STR("load_api"));
    if (load_api || !PyErr_ExceptionMatches(PyExc_AttributeError)) return load_api;
    PyErr_Clear();
    // The wording and the name/path attributes of the host's own failed `from ... import ...`.
    Ref name = Ref::steal(PyModule_GetNameObject(api.get()));
    if (!name) {
        PyErr_Clear();
        name = glue::str("<unknown module name>");
        if (!name) return {};
    }
    Ref path = Ref::steal(PyModule_GetFilenameObject(api.get()));
    if (!path) PyErr_Clear();
    Ref msg = path ? Ref::steal(PyUnicode_FromFormat("cannot import name 'load_api' from %R (%S)", name.get(),
                                                     path.get()))
                   : Ref::steal(PyUnicode_FromFormat("cannot import name 'load_api' from %R (unknown location)",
                                                     name.get()));
    if (!msg) return {};
    PyErr_SetImportError(msg.get(), name.get(), path ? path.get() : nullptr);
    return {};
}

// `getattr(api, function, None)` where only AttributeError means "absent".
Ref vendor_callable(PyObject* api, PyObject* function)
{
    Ref fn = Ref::steal(PyObject_GetAttr(api, function));
    if (fn || !PyErr_ExceptionMatches(PyExc_AttributeError)) return fn;
    PyErr_Clear();
    return glue::none();
}

// Names of required parameters without a stated default that `params` lacks, in order.
Ref missing_required(const Record& op, PyObject* params)
{
    Ref declared = op.get(GLUE_STR("params"));
    if (!declared) return {};
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return {};
    const bool ok = for_each(declared.get(), [&](PyObject* item) {
        const Record p(item);
        Ref required = p.get(GLUE_STR("required"));
        if (!required) return false;
        const int is_required = PyObject_IsTrue(required.get());
        if (is_required <= 0) return is_required == 0;
        Ref name = p.get(GLUE_STR("name"));
        if (!name) return false;
        const int given = PyDict_Contains(params, name.get());
        if (given != 0) return given > 0;
        Ref dflt = p.get(GLUE_STR("default"));
        if (!dflt) return false;
        return dflt.get() != Py_None || PyList_Append(missing.get(), name.get()) == 0;
    });
    return ok ? std::move(missing) : Ref();
}

// ---------------------------------------------------------------- run_operation

constexpr Param kRunParams[] = {
    glue::arg("source", Type::Str),
    glue::arg("operation", Type::Str),
    glue::opt("params", Type::OptDict),
};
constexpr Signature kRun{"run_operation", kRunParams};

Ref run_operation(PyObject* m, const Args& a)
{
    PyObject* source = a[kRun.at("source")];
    PyObject* operation = a[kRun.at("operation")];
    PyObject* given = a.or_none(kRun.at("params"));

    Ref load_api = import_load_api();
    if (!load_api) return {};

    // The caller's mapping is never touched: everything below works on a copy.
    Ref params = given != Py_None && PyDict_Size(given) > 0 ? Ref::steal(PyDict_Copy(given))
                                                            : Ref::steal(PyDict_New());
    if (!params) return {};

    Ref op = call_get_operation(m, source, operation);
    if (!op) return {};
    Ref api = glue::call(load_api.get(), {source});
    if (!api) return {};
    const Record record(op.get());
    Ref function = record.get(GLUE_STR("function"));
    if (!function) return {};
    Ref fn = vendor_callable(api.get(), function.get());
    if (!fn) return {};
    if (fn.get() == Py_None || !PyCallable_Check(fn.get())) {
        glue::raise_format(PyExc_AttributeError, "Channel `%U` module has no callable `%S`.", source,
                           function.get());
        return {};
    }

    Ref missing = missing_required(record, params.get());
    if (!missing) return {};
    if (PyList_Size(missing.get()) > 0) {
        glue::raise_format(PyExc_TypeError,
                           "Operation `%U.%U` missing required params: %R. See describe_channel('%U').", source,
                           operation, missing.get(), source);
        return {};
    }

    // `params` is this call's own copy and nothing reads it after the call, so it serves as
    // the further copy the keywords come from: whatever the callee does to it stays here.
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    return Ref::steal(glue::Gil::into_python([&] { return PyObject_Call(fn.get(), no_args.get(), params.get()); }));
}

PyMethodDef kMethods[] = {
    {"run_operation", glue::fastcall<kRun, run_operation>(), glue::kFastcall,
     glue::docstring<kRun,
      "run_operation(str source: str, str operation: str, dict params: Optional[Dict[str, Any]] = None) "
      "-> pd.DataFrame\n"
      "Dispatch a channel-native operation (no auth — callers must gate).">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int dispatch_exec(PyObject* m)
{
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    Ref host_import = glue::attr(builtins.get(), GLUE_STR("__import__"));
    if (!host_import) return -1;
    if (PyCFunction_Check(host_import.get()) && PyCFunction_GetSelf(host_import.get()) == builtins.get() &&
        !g_host_import) {
        g_host_import = host_import.release();  // kept for the life of the process
    }
    return PyModule_AddFunctions(m, kMethods);
}

}  // namespace capabilities
