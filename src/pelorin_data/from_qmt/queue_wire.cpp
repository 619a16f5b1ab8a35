// pelorin_data.from_qmt.queue_wire: the client side of the Big QMT bridge agent's request/reply
// protocol over Redis lists.
//
// Everything the class touches besides its own instance dict is looked up through the module
// namespace at the moment it is used (json, time, uuid, redis), so a caller can swap any of them.
#include "glue.hpp"

#include <structmember.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;

int exec(PyObject* m);

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.from_qmt.queue_wire",
    "Redis RPC client for the Big QMT bridge agent (pelorin-trader).\n"
    "\n"
    "Protocol matches ``pelorin_trader.gateways.qmt.queue_wire.QmtQueueWire``:\n"
    "- Requests: RPUSH ``{prefix}:req`` with JSON ``{id, op, params, ts}``\n"
    "- Replies:  BRPOP ``{prefix}:res:{id}`` (agent RPUSH + EXPIRE)\n"
    "\n"
    "Kept as a thin copy so pelorin-data does not depend on pelorin-trader.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

constexpr const char kRedisMissing[] =
    "redis is required for source='qmt'. Install with: pip install pelorin-data[qmt]  or  pip install redis";

// ---------------------------------------------------------------- instance layout

struct Wire {
    PyObject_HEAD
    PyObject* dict;
    // The longest whole-second BRPOP that still answers inside the socket read time-out fixed at
    // construction, with a second to spare; 0 when there is no such bound (never constructed, or a
    // time-out that is not a finite number).
    double slice_cap;
};

int wire_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(reinterpret_cast<Wire*>(self)->dict);
    // Instances of a heap type own a reference to it.
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return 0;
}

int wire_clear(PyObject* self)
{
    Py_CLEAR(reinterpret_cast<Wire*>(self)->dict);
    return 0;
}

void wire_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wire_clear(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// ---------------------------------------------------------------- helpers

// The module that defined the class of `self`; a Python subclass has no module of its own, so
// the defining class is then found on the MRO. Borrowed.
//
// (METH_METHOD would hand methods their defining class, but the bound methods it makes report
// None as their __doc__.)
PyObject* defining_module(PyObject* self)
{
    if (PyObject* own = PyType_GetModule(Py_TYPE(self)); own && PyModule_GetDef(own) == &kModule) return own;
    PyErr_Clear();
    Ref mro = glue::attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), GLUE_STR("__mro__"));
    if (!mro) return nullptr;
    const Py_ssize_t n = PyTuple_Size(mro.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto* tp = reinterpret_cast<PyTypeObject*>(PyTuple_GetItem(mro.get(), i));
        if (!(PyType_GetFlags(tp) & Py_TPFLAGS_HEAPTYPE)) continue;
        PyObject* m = PyType_GetModule(tp);
        if (!m) {
            PyErr_Clear();
            continue;
        }
        if (PyModule_GetDef(m) == &kModule) return m;
    }
    PyErr_SetString(PyExc_TypeError, "QmtQueueWire: defining module not found");
    return nullptr;
}

// `int(value)` for a parameter that takes any number; anything else (complex included) is
// refused by type.
Ref integer_arg(const char* param, PyObject* value)
{
    if (!PyNumber_Check(value)) {
        glue::raise_arg_type(param, "int", value);
        return {};
    }
    Ref i = Ref::steal(PyNumber_Long(value));
    if (!i && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        glue::raise_arg_type(param, "int", value);
    }
    return i;
}

// `float(value)`; a value of a type float() does not take is refused by type, while a text that
// does not read as a number keeps float()'s own ValueError.
Ref float_arg(const char* param, PyObject* value, bool numbers_only)
{
    if (numbers_only && !PyNumber_Check(value)) {
        glue::raise_arg_type(param, "float", value);
        return {};
    }
    Ref f = Ref::steal(PyNumber_Float(value));
    if (!f && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        glue::raise_arg_type(param, "float", value);
    }
    return f;
}

// The FASTCALL binder over a tp_init call's tuple and dict.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwds, Args& out)
{
    const Py_ssize_t nargs = PyTuple_Size(args);
    const Py_ssize_t nkw = kwds ? PyDict_Size(kwds) : 0;
    std::vector<PyObject*> stack;
    stack.reserve(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GetItem(args, i));
    Ref kwnames;
    if (nkw > 0) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, j = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return false;
            }
            Py_INCREF(key);
            PyTuple_SetItem(kwnames.get(), j++, key);
            stack.push_back(value);
        }
    }
    // The bound arguments stay borrowed from the caller's tuple and dict.
    return glue::bind(sig, stack.data(), nargs, kwnames.get(), out);
}

Ref key_prefix(PyObject* self) { return glue::attr(self, GLUE_STR("key_prefix")); }

Ref request_key(PyObject* self)
{
    Ref prefix = key_prefix(self);
    if (!prefix) return {};
    return Ref::steal(PyUnicode_FromFormat("%S:req", prefix.get()));
}

Ref reply_key(PyObject* self, PyObject* req_id)
{
    Ref prefix = key_prefix(self);
    if (!prefix) return {};
    return Ref::steal(PyUnicode_FromFormat("%S:res:%S", prefix.get(), req_id));
}

// `self._r.<name>(*args, **kwargs)`, with `_r` read afresh.
Ref redis_command(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr)
{
    Ref r = glue::attr(self, GLUE_STR("_r"));
    if (!r) return {};
    return glue::call(glue::attr(r.get(), name).get(), args, kwargs);
}

// `str.rstrip(":")`.
Ref strip_trailing_colons(PyObject* text)
{
    Py_ssize_t end = PyUnicode_GetLength(text);
    if (end < 0) return {};
    while (end > 0 && PyUnicode_ReadChar(text, end - 1) == ':') --end;
    return Ref::steal(PyUnicode_Substring(text, 0, end));
}

// Python's `a, b = pair` for BRPOP's (key, value) answer; returns b.
Ref second_of_pair(PyObject* pair)
{
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) return {};
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return {};
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return {};
    }
    if (PyErr_Occurred()) return {};
    return std::move(items[1]);
}

// `redis.retry.Retry(redis.backoff.NoBackoff(), 0)`: every command is sent once. RPUSH is not
// idempotent, so a resend after a lost link could hand the agent the same request twice, and each
// resend would also stretch the caller's wait by another socket time-out. Recent redis-py versions
// retry by default, so the policy is always passed rather than left to the library.
Ref no_retry_policy(PyObject* redis)
{
    Ref backoff_module = glue::attr(redis, GLUE_STR("backoff"));
    if (!backoff_module) return {};
    Ref backoff = glue::call(glue::attr(backoff_module.get(), GLUE_STR("NoBackoff")).get());
    if (!backoff) return {};
    Ref retry_module = glue::attr(redis, GLUE_STR("retry"));
    if (!retry_module) return {};
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return {};
    return glue::call(glue::attr(retry_module.get(), GLUE_STR("Retry")).get(), {backoff.get(), zero.get()});
}

// ---------------------------------------------------------------- the constructor

constexpr Param kInitParams[] = {
    glue::opt("host", Type::Any, "'127.0.0.1'"), glue::opt("port", Type::Any, "6379"),
    glue::opt("password"),                       glue::opt("db", Type::Any, "5"),
    glue::opt("key_prefix", Type::Any, "'pelorin:qmt'"), glue::opt("timeout", Type::Any, "30.0"),
};
constexpr Signature kInit{"QmtQueueWire", kInitParams, false, ""};

int wire_init_impl(PyObject* self, PyObject* args, PyObject* kwds)
{
    Args a;
    if (!bind_tuple(kInit, args, kwds, a)) return -1;

    // Every argument is checked, in declaration order, before anything is built.
    Ref default_host, default_prefix;
    PyObject* host = a[kInit.at("host")];
    if (!host) {
        default_host = glue::str("127.0.0.1");
        if (!(host = default_host.get())) return -1;
    }
    if (!glue::check_type("host", host, Type::Str)) return -1;
    PyObject* const port_arg = a[kInit.at("port")];
    Ref port = port_arg ? integer_arg("port", port_arg) : Ref::steal(PyLong_FromLong(6379));
    if (!port) return -1;
    PyObject* password = a.or_none(kInit.at("password"));
    if (!glue::check_type("password", password, Type::OptStr)) return -1;
    PyObject* const db_arg = a[kInit.at("db")];
    Ref db = db_arg ? integer_arg("db", db_arg) : Ref::steal(PyLong_FromLong(5));
    if (!db) return -1;
    PyObject* prefix = a[kInit.at("key_prefix")];
    if (!prefix) {
        default_prefix = glue::str("pelorin:qmt");
        if (!(prefix = default_prefix.get())) return -1;
    }
    if (!glue::check_type("key_prefix", prefix, Type::Str)) return -1;
    PyObject* const timeout_arg = a[kInit.at("timeout")];
    Ref timeout = timeout_arg ? float_arg("timeout", timeout_arg, false) : Ref::steal(PyFloat_FromDouble(30.0));
    if (!timeout) return -1;

    PyObject* m = defining_module(self);
    if (!m) return -1;

    Ref normalised = strip_trailing_colons(prefix);
    if (!normalised || PyObject_SetAttr(self, GLUE_STR("key_prefix"), normalised.get()) < 0) return -1;
    if (PyObject_SetAttr(self, GLUE_STR("timeout"), timeout.get()) < 0) return -1;

    // min(timeout, 5.0) keeps the first argument unless the second is smaller, NaN included.
    const double t = PyFloat_AsDouble(timeout.get());
    Ref connect_timeout = 5.0 < t ? Ref::steal(PyFloat_FromDouble(5.0)) : Ref::borrow(timeout.get());
    Ref read_timeout = Ref::steal(PyFloat_FromDouble(t + 1.0));
    Ref protocol = Ref::steal(PyLong_FromLong(2));
    if (!connect_timeout || !read_timeout || !protocol) return -1;
    Ref redis = glue::global(m, GLUE_STR("redis"));
    if (!redis) return -1;
    Ref retry = no_retry_policy(redis.get());
    if (!retry) return -1;
    Ref settings = glue::kwargs({
        {GLUE_STR("host"), host},
        {GLUE_STR("port"), port.get()},
        {GLUE_STR("db"), db.get()},
        {GLUE_STR("decode_responses"), Py_True},
        {GLUE_STR("socket_connect_timeout"), connect_timeout.get()},
        {GLUE_STR("socket_timeout"), read_timeout.get()},
        {GLUE_STR("protocol"), protocol.get()},
        {GLUE_STR("retry"), retry.get()},
    });
    if (!settings) return -1;
    if (password != Py_None && PyUnicode_GetLength(password) > 0 &&
        PyDict_SetItemString(settings.get(), "password", password) < 0) {
        return -1;
    }

    Ref client = glue::call(glue::attr(redis.get(), GLUE_STR("Redis")).get(), {}, settings.get());
    if (!client) return -1;
    if (PyObject_SetAttr(self, GLUE_STR("_r"), client.get()) < 0) return -1;
    reinterpret_cast<Wire*>(self)->slice_cap = std::isfinite(t) ? std::max(std::floor(t), 1.0) : 0.0;
    return 0;
}

constexpr initproc wire_init = &glue::Gil::boundary<&wire_init_impl, -1>;

// ---------------------------------------------------------------- req_key, res_key

PyObject* get_req_key(PyObject* self, void*) { return request_key(self).release(); }

constexpr Param kResKeyParams[] = {glue::arg("req_id", Type::Str)};
constexpr Signature kResKey{"res_key", kResKeyParams, false, "$self"};

Ref res_key(PyObject* self, const Args& a) { return reply_key(self, a[kResKey.at("req_id")]); }

// ---------------------------------------------------------------- call

// BRPOP on the reply list for `whole` seconds in total; returns the last answer (empty when the
// wait ran out).
//
// A wait that fits the socket read time-out is one BRPOP. A longer one would make the socket give
// up before the server answers, so it is waited out in slices that each fit, on the same list:
// the list belongs to this request alone, so an empty slice loses nothing. The odd remainder goes
// first; then a server that stops answering in any slice is noticed at most about a second after
// the deadline. The slices keep to the plan, but stop early once the clock says the deadline has
// (nearly) passed, so that network time summed over many slices does not stretch the wait.
Ref pop_reply(PyObject* self, PyObject* res, Ref whole)
{
    const double cap = reinterpret_cast<Wire*>(self)->slice_cap;
    const double total = PyLong_AsDouble(whole.get());
    if (total == -1.0 && PyErr_Occurred()) return {};
    if (!(cap > 0.0) || total <= cap) {
        Ref kw = glue::kwargs({{GLUE_STR("timeout"), whole.get()}});
        if (!kw) return {};
        return redis_command(self, GLUE_STR("brpop"), {res}, kw.get());
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(total);
    double left = total;
    double slice = std::clamp(total - cap * std::floor((total - 1.0) / cap), 1.0, cap);
    for (;;) {
        Ref seconds = Ref::steal(PyLong_FromDouble(slice));
        if (!seconds) return {};
        Ref kw = glue::kwargs({{GLUE_STR("timeout"), seconds.get()}});
        if (!kw) return {};
        Ref item = redis_command(self, GLUE_STR("brpop"), {res}, kw.get());
        if (!item) return {};
        const int got = PyObject_IsTrue(item.get());
        if (got < 0) return {};
        left -= slice;
        const double to_go = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (got || left < 1.0 || to_go <= 0.5) return item;
        slice = std::min(cap, left);
    }
}

constexpr Param kCallParams[] = {glue::arg("op", Type::Str), glue::opt("params", Type::OptDict), glue::opt("timeout")};
constexpr Signature kCall{"call", kCallParams, false, "$self"};

Ref call(PyObject* self, const Args& a)
{
    PyObject* op = a[kCall.at("op")];
    PyObject* params = a.or_none(kCall.at("params"));
    PyObject* const timeout_arg = a[kCall.at("timeout")];
    Ref call_timeout;
    if (timeout_arg && timeout_arg != Py_None) {
        call_timeout = float_arg("timeout", timeout_arg, true);
        if (!call_timeout) return {};
    }
    PyObject* m = defining_module(self);
    if (!m) return {};

    Ref uuid = glue::global(m, GLUE_STR("uuid"));
    if (!uuid) return {};
    Ref uuid4 = glue::call(glue::attr(uuid.get(), GLUE_STR("uuid4")).get());
    if (!uuid4) return {};
    Ref req_id = glue::attr(uuid4.get(), GLUE_STR("hex"));
    if (!req_id) return {};

    Ref body = params != Py_None && PyDict_Size(params) > 0 ? Ref::borrow(params) : Ref::steal(PyDict_New());
    if (!body) return {};
    Ref time = glue::global(m, GLUE_STR("time"));
    if (!time) return {};
    Ref ts = glue::call(glue::attr(time.get(), GLUE_STR("time")).get());
    if (!ts) return {};
    Ref envelope = glue::kwargs({
        {GLUE_STR("id"), req_id.get()},
        {GLUE_STR("op"), op},
        {GLUE_STR("params"), body.get()},
        {GLUE_STR("ts"), ts.get()},
    });
    if (!envelope) return {};

    Ref wait;
    if (call_timeout) {
        wait = std::move(call_timeout);
    } else {
        Ref own = glue::attr(self, GLUE_STR("timeout"));
        if (!own) return {};
        wait = Ref::steal(PyNumber_Float(own.get()));
        if (!wait) return {};
    }

    // A leftover list under this id must not answer the request.
    Ref res = reply_key(self, req_id.get());
    if (!res || !redis_command(self, GLUE_STR("delete"), {res.get()})) return {};

    Ref dumps_kw = glue::kwargs({{GLUE_STR("ensure_ascii"), Py_False}});
    if (!dumps_kw) return {};
    Ref json = glue::global(m, GLUE_STR("json"));
    if (!json) return {};
    Ref text = glue::call(glue::attr(json.get(), GLUE_STR("dumps")).get(), {envelope.get()}, dumps_kw.get());
    if (!text) return {};
    Ref req = request_key(self);
    if (!req || !redis_command(self, GLUE_STR("rpush"), {req.get(), text.get()})) return {};

    // Redis reads a BRPOP time-out of 0 as "wait for ever"; the pop always waits at least one second.
    Ref whole = Ref::steal(PyNumber_Long(wait.get()));
    if (!whole) return {};
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return {};
    const int below_one = PyObject_RichCompareBool(whole.get(), one.get(), Py_LT);
    if (below_one < 0) return {};
    if (below_one) whole = std::move(one);
    Ref item = pop_reply(self, res.get(), std::move(whole));
    if (!item) return {};
    const int got = PyObject_IsTrue(item.get());
    if (got < 0) return {};
    if (!got) {
        glue::raise_format(PyExc_TimeoutError,
                           "QMT Redis RPC timeout after %Ss (op=%U, id=%S). Is the Big QMT bridge agent running?",
                           wait.get(), op, req_id.get());
        return {};
    }

    Ref raw = second_of_pair(item.get());
    if (!raw) return {};
    json = glue::global(m, GLUE_STR("json"));
    if (!json) return {};
    Ref reply = glue::call(glue::attr(json.get(), GLUE_STR("loads")).get(), {raw.get()});
    if (!reply) return {};

    Ref ok = glue::call_method(reply.get(), GLUE_STR("get"), GLUE_STR("ok"));
    if (!ok) return {};
    const int success = PyObject_IsTrue(ok.get());
    if (success < 0) return {};
    if (!success) {
        Ref error = glue::call_method(reply.get(), GLUE_STR("get"), GLUE_STR("error"));
        if (!error) return {};
        const int given = PyObject_IsTrue(error.get());
        if (given < 0) return {};
        if (!given) {
            error = Ref::steal(PyUnicode_FromFormat("RPC op=%U failed", op));
            if (!error) return {};
        }
        // Built as an instance so the agent's value is the single argument whatever its type.
        Ref exc = glue::call(PyExc_RuntimeError, {error.get()});
        if (!exc) return {};
        PyErr_SetObject(PyExc_RuntimeError, exc.get());
        return {};
    }
    return glue::call_method(reply.get(), GLUE_STR("get"), GLUE_STR("data"));
}

// ---------------------------------------------------------------- ping, close

constexpr Signature kPing{"ping", {}, false, "$self"};

Ref ping(PyObject* self, const Args&)
{
    Ref data = glue::call_method(self, GLUE_STR("call"), GLUE_STR("ping"));
    if (!data) return {};
    if (data.get() != Py_None && !PyDict_Check(data.get())) {
        Ref name = glue::type_name(data.get());
        if (!name) return {};
        PyErr_Format(PyExc_TypeError, "QMT bridge ping returned %U, expected dict or None", name.get());
        return {};
    }
    return data;
}

constexpr Signature kClose{"close", {}, false, "$self"};

Ref close(PyObject* self, const Args&)
{
    if (!redis_command(self, GLUE_STR("close"), {})) {
        // Interrupts and exit requests are not ordinary errors and go through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
        PyErr_Clear();
    }
    return glue::none();
}

// ---------------------------------------------------------------- the type

PyMethodDef kMethods[] = {
    {"res_key", glue::fastcall<kResKey, res_key>(), glue::kFastcall,
     glue::docstring<kResKey, "res_key(req_id: str) -> str">()},
    {"call", glue::fastcall<kCall, call>(), glue::kFastcall,
     glue::docstring<kCall,
      "call(op: str, params: Optional[Dict[str, Any]] = None, timeout: Optional[float] = None) -> Any">()},
    {"ping", glue::fastcall<kPing, ping>(), glue::kFastcall,
     glue::docstring<kPing, "ping() -> Dict[str, Any]">()},
    {"close", glue::fastcall<kClose, close>(), glue::kFastcall,
     glue::docstring<kClose, "close() -> None">()},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"req_key", get_req_key, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kMembers[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Wire, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kWireSlots[] = {
    {Py_tp_doc, const_cast<char*>(glue::docstring<kInit, "Thin Redis request/reply client for Big QMT bridge ops.">())},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(wire_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&wire_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&wire_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&wire_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_members, kMembers},
    {0, nullptr},
};

PyType_Spec kWireSpec = {
    "pelorin_data.from_qmt.queue_wire.QmtQueueWire",
    sizeof(Wire),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    kWireSlots,
};

// ---------------------------------------------------------------- the module

// `import redis`, refused with the install hint chained to the import error.
bool import_redis(PyObject* m)
{
    if (glue::import_as(m, "redis", "redis")) return true;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref cause = Ref::steal(value);
    Ref cause_type = Ref::steal(type);
    Ref cause_tb = Ref::steal(tb);
    if (cause_tb) PyException_SetTraceback(cause.get(), cause_tb.get());
    Ref error = glue::call(PyExc_ImportError, {glue::str(kRedisMissing).get()});
    if (!error) return false;
    // Both setters steal; the cause also suppresses the context, as `raise ... from err` does.
    PyException_SetContext(error.get(), Ref::borrow(cause.get()).release());
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetObject(PyExc_ImportError, error.get());
    return false;
}

int exec(PyObject* m)
{
    if (!glue::import_as(m, "json", "json")) return -1;
    if (!glue::import_as(m, "time", "time")) return -1;
    if (!glue::import_as(m, "uuid", "uuid")) return -1;
    for (const char* name : {"Any", "Dict", "Optional"}) {
        if (!glue::import_from(m, "typing", name)) return -1;
    }
    if (!import_redis(m)) return -1;
    Ref type = Ref::steal(PyType_FromModuleAndSpec(m, &kWireSpec, nullptr));
    return glue::add(m, "QmtQueueWire", type) ? 0 : -1;
}

}  // namespace

PyMODINIT_FUNC PyInit_queue_wire() { return PyModuleDef_Init(&kModule); }
