// The four frozen catalog records, the shorthand constructors the catalog is
// written with, and the converters to plain, JSON-ready mappings.
#include "capabilities.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace capabilities {

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;
using std::string_view;

// ---------------------------------------------------------------- record tables

enum class Default : unsigned char { Required, False, None, Text, EmptyTuple };

struct FieldRow {
    string_view name;
    string_view annotation;
    Default dflt = Default::Required;
    string_view text = {};
};

struct RecordRow {
    const char* name;
    const char* doc;  // nullptr: the class has none of its own
    std::span<const FieldRow> fields;
};

constexpr FieldRow kParamSpec[] = {
    {"name", "str"},
    {"required", "bool", Default::False},
    {"type", "str", Default::Text, "any"},
    {"description", "str", Default::Text, ""},
    {"default", "Any", Default::None},
};

constexpr FieldRow kOperationSpec[] = {
    {"name", "str"},
    {"function", "str"},
    {"description", "str"},
    {"params", "Sequence[ParamSpec]", Default::EmptyTuple},
    {"frame_schema", "str", Default::Text, "ohlcv_wide"},
    {"convenience", "Optional[str]", Default::None},
};

constexpr FieldRow kDocsLink[] = {
    {"title", "str"},
    {"url", "str"},
    {"note", "str", Default::Text, ""},
};

constexpr FieldRow kChannelCapability[] = {
    {"source", "str"},
    {"description", "str"},
    {"ticker_convention", "str"},
    {"operations", "Sequence[OperationSpec]"},
    {"notes", "Sequence[str]", Default::EmptyTuple},
    {"field_map_key", "Optional[str]", Default::None},
    {"docs_urls", "Sequence[DocsLink]", Default::EmptyTuple},
    {"search_hints", "Sequence[str]", Default::EmptyTuple},
};

// Definition order; OperationSpec's annotation names ParamSpec, and so on.
constexpr RecordRow kRecords[] = {
    {"ParamSpec", nullptr, kParamSpec},
    {"OperationSpec", nullptr, kOperationSpec},
    {"DocsLink", "Official or primary reference for a channel (LLM starting points).", kDocsLink},
    {"ChannelCapability", nullptr, kChannelCapability},
};

// ---------------------------------------------------------------- record builder

Ref field_default(PyObject* m, const FieldRow& f)
{
    switch (f.dflt) {
    case Default::Required:
        break;
    case Default::False:
        return glue::boolean(false);
    case Default::None:
        return glue::none();
    case Default::Text:
        return glue::str(f.text);
    case Default::EmptyTuple: {
        Ref kw = glue::kwargs({{"default_factory", reinterpret_cast<PyObject*>(&PyTuple_Type)}});
        if (!kw) return {};
        return call_global(m, GLUE_STR("field"), {}, kw.get());
    }
    }
    return {};
}

// What a class statement with string annotations followed by
// `dataclass(frozen=True)` produces, so the records are the host's own
// dataclasses in every respect (fields, asdict, replace, hash, repr).
Ref build_record(PyObject* m, PyObject* module_name, const RecordRow& r)
{
    Ref name = glue::str(r.name);
    Ref ns = Ref::steal(PyDict_New());
    Ref annotations = Ref::steal(PyDict_New());
    if (!name || !ns || !annotations) return {};
    if (PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", name.get()) < 0) {
        return {};
    }
    if (r.doc) {
        Ref doc = glue::str(r.doc);
        if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return {};
    }
    for (const FieldRow& f : r.fields) {
        Ref key = glue::str(f.name);
        Ref annotation = glue::str(f.annotation);
        if (!key || !annotation || PyDict_SetItem(annotations.get(), key.get(), annotation.get()) < 0) return {};
        if (f.dflt == Default::Required) continue;
        Ref value = field_default(m, f);
        if (!value || PyDict_SetItem(ns.get(), key.get(), value.get()) < 0) return {};
    }
    if (PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0) return {};

    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return {};
    Ref cls = glue::call(reinterpret_cast<PyObject*>(&PyType_Type), {name.get(), bases.get(), ns.get()});
    if (!cls) return {};
    Ref kw = glue::kwargs({{"frozen", Py_True}});
    if (!kw) return {};
    return call_global(m, GLUE_STR("dataclass"), {cls.get()}, kw.get());
}

// ---------------------------------------------------------------- record reads

// The record classes as the latest exec built them, for Record's exact-type test, with
// where their instances keep their __dict__ (the class's own `__dictoffset__`; zero or
// less where the host manages instance dicts itself, 3.11 on).
struct RecordClass {
    PyObject* cls = nullptr;
    Py_ssize_t dict_offset = 0;
};
std::array<RecordClass, std::size(kRecords)> g_record_classes{};

// The instance dict of `obj` when it is a record whose attribute lookup is still the
// generic one (borrowed), else null.
PyObject* record_dict(PyObject* obj, Ref& owned)
{
    PyTypeObject* type = Py_TYPE(obj);
    for (const RecordClass& rc : g_record_classes) {
        if (rc.cls != reinterpret_cast<PyObject*>(type)) continue;
        // A class given its own __getattribute__ or __getattr__ later no longer has the generic lookup.
        if (PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(&PyObject_GenericGetAttr)) return nullptr;
        if (rc.dict_offset > 0) {
            PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + rc.dict_offset);
            return dict && PyDict_CheckExact(dict) ? dict : nullptr;
        }
        owned = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
        if (!owned || !PyDict_CheckExact(owned.get())) {
            PyErr_Clear();
            return nullptr;
        }
        return owned.get();
    }
    return nullptr;
}

// ---------------------------------------------------------------- _doc

constexpr Param kDocParams[] = {glue::arg("title", Type::Str), glue::arg("url", Type::Str),
                                glue::opt("note", Type::Str, "''")};
constexpr Signature kDoc{"_doc", kDocParams};

Ref make_doc(PyObject* m, const Args& a)
{
    Ref kw = glue::kwargs({
        {"title", a[kDoc.at("title")]},
        {"url", a[kDoc.at("url")]},
        {"note", a.get(kDoc.at("note"), GLUE_STR(""))},
    });
    if (!kw) return {};
    return call_global(m, GLUE_STR("DocsLink"), {}, kw.get());
}

// ---------------------------------------------------------------- _p

constexpr Param kPParams[] = {
    glue::arg("name", Type::Str),
    glue::kwopt("required", Type::Any, "False"),
    glue::kwopt("type", Type::Str, "'any'"),
    glue::kwopt("description", Type::Str, "''"),
    glue::kwopt("default"),
};
constexpr Signature kP{"_p", kPParams};

Ref make_param(PyObject* m, const Args& a)
{
    const int required = a[kP.at("required")] ? PyObject_IsTrue(a[kP.at("required")]) : 0;
    if (required < 0) return {};
    Ref kw = glue::kwargs({
        {"name", a[kP.at("name")]},
        {"required", required ? Py_True : Py_False},
        {"type", a.get(kP.at("type"), GLUE_STR("any"))},
        {"description", a.get(kP.at("description"), GLUE_STR(""))},
        {"default", a.or_none(kP.at("default"))},
    });
    if (!kw) return {};
    return call_global(m, GLUE_STR("ParamSpec"), {}, kw.get());
}

// ---------------------------------------------------------------- asdict of a parameter

// The ParamSpec class and `dataclasses.asdict` as this module bound them at
// import. A parameter of exactly that class, converted by exactly that
// function, is converted field by field below; anything else goes to asdict.
PyObject* g_param_spec = nullptr;
PyObject* g_asdict = nullptr;

// Values `copy.deepcopy` hands back as they are, so asdict stores them unchanged.
bool atomic(PyObject* v)
{
    return v == Py_None || PyUnicode_CheckExact(v) || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v);
}

// `asdict(param)` with `asdict` the module global read by the caller: a new
// dict of the five fields in field order. A list or mapping default (or any
// value deepcopy would copy) takes the host's asdict, which copies it.
Ref param_to_dict(PyObject* asdict, PyObject* param)
{
    if (asdict != g_asdict || reinterpret_cast<PyObject*>(Py_TYPE(param)) != g_param_spec) {
        return glue::call(asdict, {param});
    }
    PyObject* const names[] = {GLUE_STR("name"), GLUE_STR("required"), GLUE_STR("type"), GLUE_STR("description"),
                               GLUE_STR("default")};
    static_assert(std::size(names) == std::size(kParamSpec));
    const Record fields(param);
    Ref values[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
        values[i] = fields.get(names[i]);
        if (!values[i]) return {};
        if (!atomic(values[i].get())) return glue::call(asdict, {param});
    }
    return dict_of({{names[0], &values[0]},
                    {names[1], &values[1]},
                    {names[2], &values[2]},
                    {names[3], &values[3]},
                    {names[4], &values[4]}});
}

// ---------------------------------------------------------------- _docs_to_dict

constexpr Param kDocParam[] = {glue::arg("doc")};
constexpr Signature kDocsToDict{"_docs_to_dict", kDocParam};

Ref docs_to_dict(PyObject*, const Args& a)
{
    const Record doc(a[kDocsToDict.at("doc")]);
    Ref title = doc.get(GLUE_STR("title"));
    if (!title) return {};
    Ref url = doc.get(GLUE_STR("url"));
    if (!url) return {};
    Ref note = doc.get(GLUE_STR("note"));
    if (!note) return {};
    const int has_note = PyObject_IsTrue(note.get());
    if (has_note < 0) return {};
    if (has_note) return dict_of({{GLUE_STR("title"), &title}, {GLUE_STR("url"), &url}, {GLUE_STR("note"), &note}});
    return dict_of({{GLUE_STR("title"), &title}, {GLUE_STR("url"), &url}});
}

}  // namespace

Record::Record(PyObject* obj) : obj_(obj)
{
    Ref owned;
    // Held: Python code run between two reads may give the record another __dict__.
    if (PyObject* dict = record_dict(obj, owned)) dict_ = owned ? std::move(owned) : Ref::borrow(dict);
}

Ref Record::get(PyObject* name) const
{
    if (!name) return {};
    if (dict_) {
        if (PyObject* v = PyDict_GetItemWithError(dict_.get(), name)) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
    }
    // Not in the instance dict (or not a record): the attribute protocol decides, and raises.
    return glue::attr(obj_, name);
}

bool set_record_classes(std::initializer_list<PyObject*> classes)
{
    std::array<RecordClass, std::size(kRecords)> built{};
    std::size_t i = 0;
    for (PyObject* cls : classes) {
        Ref offset = glue::attr(cls, GLUE_STR("__dictoffset__"));
        if (!offset) return false;
        const Py_ssize_t at = PyLong_AsSsize_t(offset.get());
        if (at == -1 && PyErr_Occurred()) return false;
        Py_INCREF(cls);
        built[i++] = {cls, at};
    }
    std::swap(built, g_record_classes);
    for (const RecordClass& previous : built) Py_XDECREF(previous.cls);
    return true;
}

namespace {

// Dicts of more than five keys are copies of a dict holding their keys (to None), each
// value then replacing its None in place: the copy comes with its table sized and its
// keys in order, where a dict filled key by key grows its table past the fifth. One such
// key set per shape of result, built on first use. (For fewer keys a new dict is cheaper.)
struct KeySet {
    std::array<PyObject*, 12> keys{};
    std::size_t size = 0;
    PyObject* dict = nullptr;
};
std::array<KeySet, 8> g_key_sets{};

Ref sized_for(std::initializer_list<std::pair<PyObject*, const Ref*>> items)
{
    constexpr std::size_t kGrows = 5;
    if (items.size() <= kGrows || items.size() > KeySet{}.keys.size()) return Ref::steal(PyDict_New());
    for (KeySet& set : g_key_sets) {
        if (!set.dict) {
            Ref d = Ref::steal(PyDict_New());
            if (!d) return {};
            KeySet built;
            for (const auto& [k, v] : items) {
                if (!k || PyDict_SetItem(d.get(), k, Py_None) < 0) return {};
                built.keys[built.size++] = k;
            }
            built.dict = d.release();  // kept for the life of the process, like the interned keys
            set = built;
        } else if (set.size != items.size() ||
                   !std::equal(items.begin(), items.end(), set.keys.begin(),
                               [](const auto& item, PyObject* key) { return item.first == key; })) {
            continue;
        }
        return Ref::steal(PyDict_Copy(set.dict));
    }
    return Ref::steal(PyDict_New());
}

}  // namespace

Ref dict_of(std::initializer_list<std::pair<PyObject*, const Ref*>> items)
{
    Ref d = sized_for(items);
    if (!d) return {};
    for (const auto& [k, v] : items) {
        if (!k || !*v || PyDict_SetItem(d.get(), k, v->get()) < 0) return {};
    }
    return d;
}

bool read_channel_texts(PyObject* m, const Record& cap, ChannelTexts& out)
{
    out.source = cap.get(GLUE_STR("source"));
    if (!out.source) return false;
    out.description = cap.get(GLUE_STR("description"));
    if (!out.description) return false;
    out.ticker_convention = cap.get(GLUE_STR("ticker_convention"));
    if (!out.ticker_convention) return false;
    Ref notes = cap.get(GLUE_STR("notes"));
    if (!notes) return false;
    out.notes = map_to_list(notes.get(), nullptr);
    if (!out.notes) return false;
    Ref docs = cap.get(GLUE_STR("docs_urls"));
    if (!docs) return false;
    out.docs_urls = docs_to_list(m, docs.get());
    if (!out.docs_urls) return false;
    Ref hints = cap.get(GLUE_STR("search_hints"));
    if (!hints) return false;
    out.search_hints = map_to_list(hints.get(), nullptr);
    return static_cast<bool>(out.search_hints);
}

// `[_docs_to_dict(d) for d in docs]`, `_docs_to_dict` read from the module namespace.
Ref docs_to_list(PyObject* m, PyObject* docs)
{
    Ref docs_to = global(m, GLUE_STR("_docs_to_dict"));
    if (!docs_to) return {};
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    const bool ok = for_each(docs, [&](PyObject* doc) {
        Ref entry = glue::call_function<kDocsToDict, docs_to_dict>(docs_to.get(), m, {doc});
        return entry && PyList_Append(out.get(), entry.get()) == 0;
    });
    return ok ? std::move(out) : Ref();
}

namespace {

// ---------------------------------------------------------------- _op_to_dict

constexpr Param kOpParam[] = {glue::arg("op")};
constexpr Signature kOpToDict{"_op_to_dict", kOpParam};

Ref op_to_dict(PyObject* m, const Args& a)
{
    const Record op(a[kOpToDict.at("op")]);
    Ref name = op.get(GLUE_STR("name"));
    if (!name) return {};
    Ref function = op.get(GLUE_STR("function"));
    if (!function) return {};
    Ref description = op.get(GLUE_STR("description"));
    if (!description) return {};
    Ref frame_schema = op.get(GLUE_STR("frame_schema"));
    if (!frame_schema) return {};
    Ref convenience = op.get(GLUE_STR("convenience"));
    if (!convenience) return {};
    Ref params_seq = op.get(GLUE_STR("params"));
    if (!params_seq) return {};
    // asdict copies nested containers, so a list or dict default never leaks out shared.
    Ref asdict = global(m, GLUE_STR("asdict"));
    if (!asdict) return {};
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return {};
    const bool ok = for_each(params_seq.get(), [&](PyObject* p) {
        Ref entry = param_to_dict(asdict.get(), p);
        return entry && PyList_Append(params.get(), entry.get()) == 0;
    });
    if (!ok) return {};
    return dict_of({
        {GLUE_STR("name"), &name},
        {GLUE_STR("function"), &function},
        {GLUE_STR("description"), &description},
        {GLUE_STR("frame_schema"), &frame_schema},
        {GLUE_STR("convenience"), &convenience},
        {GLUE_STR("params"), &params},
    });
}

// ---------------------------------------------------------------- _channel_to_dict

constexpr Param kCapParam[] = {glue::arg("cap")};
constexpr Signature kChannelToDict{"_channel_to_dict", kCapParam};

// A copy of FIELD_MAPS[key] when the key is set and registered, else None.
Ref field_map_copy(PyObject* m, const Record& cap)
{
    Ref key = cap.get(GLUE_STR("field_map_key"));
    if (!key) return {};
    const int set = PyObject_IsTrue(key.get());
    if (set <= 0) return set < 0 ? Ref() : glue::none();
    Ref maps = global(m, GLUE_STR("FIELD_MAPS"));
    if (!maps) return {};
    const int known = PySequence_Contains(maps.get(), key.get());
    if (known <= 0) return known < 0 ? Ref() : glue::none();
    Ref map = Ref::steal(PyObject_GetItem(maps.get(), key.get()));
    if (!map) return {};
    if (PyDict_CheckExact(map.get())) return Ref::steal(PyDict_Copy(map.get()));
    return glue::call(reinterpret_cast<PyObject*>(&PyDict_Type), {map.get()});
}

Ref channel_to_dict(PyObject* m, const Args& a)
{
    const Record cap(a[kChannelToDict.at("cap")]);
    Ref field_map = field_map_copy(m, cap);
    if (!field_map) return {};

    ChannelTexts t;
    if (!read_channel_texts(m, cap, t)) return {};

    Ref ops_seq = cap.get(GLUE_STR("operations"));
    if (!ops_seq) return {};
    Ref op_to = global(m, GLUE_STR("_op_to_dict"));
    if (!op_to) return {};
    Ref operations = Ref::steal(PyList_New(0));
    if (!operations) return {};
    const bool ok = for_each(ops_seq.get(), [&](PyObject* op) {
        Ref entry = glue::call_function<kOpToDict, op_to_dict>(op_to.get(), m, {op});
        return entry && PyList_Append(operations.get(), entry.get()) == 0;
    });
    if (!ok) return {};

    Ref names_seq = cap.get(GLUE_STR("operations"));
    if (!names_seq) return {};
    Ref names = attrs_to_list(names_seq.get(), GLUE_STR("name"));
    if (!names) return {};

    return dict_of({
        {GLUE_STR("source"), &t.source},
        {GLUE_STR("description"), &t.description},
        {GLUE_STR("ticker_convention"), &t.ticker_convention},
        {GLUE_STR("notes"), &t.notes},
        {GLUE_STR("docs_urls"), &t.docs_urls},
        {GLUE_STR("search_hints"), &t.search_hints},
        {GLUE_STR("field_map"), &field_map},
        {GLUE_STR("operations"), &operations},
        {GLUE_STR("operation_names"), &names},
    });
}

}  // namespace

Ref call_channel_to_dict(PyObject* m, PyObject* to_dict, PyObject* cap)
{
    return glue::call_function<kChannelToDict, channel_to_dict>(to_dict, m, {cap});
}

namespace {

// ---------------------------------------------------------------- method table

PyMethodDef kMethods[] = {
    {"_doc", glue::fastcall<kDoc, make_doc>(), glue::kFastcall,
     glue::docstring<kDoc, "_doc(str title: str, str url: str, str note: str = '') -> DocsLink">()},
    {"_p", glue::fastcall<kP, make_param>(), glue::kFastcall,
     glue::docstring<kP,
      "_p(str name: str, *, bool required: bool = False, str type: str = 'any', str description: str = '', "
      "default: Any = None) -> ParamSpec">()},
    {"_docs_to_dict", glue::fastcall<kDocsToDict, docs_to_dict>(), glue::kFastcall,
     glue::docstring<kDocsToDict, "_docs_to_dict(doc: DocsLink) -> Dict[str, str]">()},
    {"_op_to_dict", glue::fastcall<kOpToDict, op_to_dict>(), glue::kFastcall,
     glue::docstring<kOpToDict, "_op_to_dict(op: OperationSpec) -> Dict[str, Any]">()},
    {"_channel_to_dict", glue::fastcall<kChannelToDict, channel_to_dict>(), glue::kFastcall,
     glue::docstring<kChannelToDict, "_channel_to_dict(cap: ChannelCapability) -> Dict[str, Any]">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// ---------------------------------------------------------------- shared helpers

Ref map_to_list(PyObject* iterable, PyObject* f)
{
    if (!f) return Ref::steal(PySequence_List(iterable));
    Ref out = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!out || !it) return {};
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref mapped = glue::call(f, {item.get()});
        if (!mapped || PyList_Append(out.get(), mapped.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return out;
}

Ref attrs_to_list(PyObject* iterable, PyObject* name)
{
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    const bool ok = for_each(iterable, [&](PyObject* item) {
        Ref value = Record(item).get(name);
        return value && PyList_Append(out.get(), value.get()) == 0;
    });
    return ok ? std::move(out) : Ref();
}

Ref join_names(PyObject* iterable)
{
    Ref names = attrs_to_list(iterable, GLUE_STR("name"));
    if (!names) return {};
    return glue::join(", ", names.get());
}

int records_exec(PyObject* m)
{
    Ref module_name = Ref::steal(PyModule_GetNameObject(m));
    if (!module_name) return -1;
    for (const RecordRow& r : kRecords) {
        if (!glue::add(m, r.name, build_record(m, module_name.get(), r))) return -1;
    }
    // Held for the life of the process; the latest import's objects replace an earlier one's.
    Ref param_spec = global(m, GLUE_STR("ParamSpec"));
    Ref asdict = global(m, GLUE_STR("asdict"));
    if (!param_spec || !asdict) return -1;
    Ref previous_spec = Ref::steal(std::exchange(g_param_spec, param_spec.release()));
    Ref previous_asdict = Ref::steal(std::exchange(g_asdict, asdict.release()));
    Ref operation_spec = global(m, GLUE_STR("OperationSpec"));
    Ref docs_link = global(m, GLUE_STR("DocsLink"));
    Ref channel = global(m, GLUE_STR("ChannelCapability"));
    if (!operation_spec || !docs_link || !channel) return -1;
    if (!set_record_classes({g_param_spec, operation_spec.get(), docs_link.get(), channel.get()})) return -1;
    return PyModule_AddFunctions(m, kMethods);
}

}  // namespace capabilities
