/*
 * Gives str methods a byte-wise path for ASCII text and leaves other text to Python's own method,
 * whose case and whitespace rules go beyond ASCII. Byte views point into the str they came from
 * and are valid only while it lives. A null Ref means an exception is set.
 */
#include "glue.hpp"

#include <string>

namespace glue {

namespace {

template <typename Map>
Ref map_ascii(PyObject* s, PyObject* method_name, Map map)
{
    std::string_view v;
    if (ascii(s, v)) {
        std::string out(v);
        for (char& c : out) c = map(c);
        return str(out);
    }
    return call_method(s, method_name);
}

}  // namespace

Ref upper(PyObject* s)
{
    return map_ascii(s, GLUE_STR("upper"), [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
}

Ref upper_key(PyObject* s)
{
    std::string_view v;
    if (ascii(s, v)) {
        bool unchanged = true;
        // One lowercase letter is enough to need a new str: "ID" is returned as it is, "Id" goes
        // through `upper`.
        for (char c : v) unchanged = unchanged && !(c >= 'a' && c <= 'z');
        if (unchanged) return Ref::borrow(s);
    }
    return upper(s);
}

Ref lower(PyObject* s)
{
    return map_ascii(s, GLUE_STR("lower"), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
}

Ref strip(PyObject* s, std::string_view v)
{
    // str.strip() on ASCII strips exactly these (str.isspace for code points < 128).
    constexpr auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
    // `v` must be the bytes of `s` itself, since an untrimmed `s` is returned whole. For "  ab ",
    // b stops at 2 and e at 4, so two bytes from offset 2 are kept.
    std::size_t b = 0, e = v.size();
    while (b < e && space(v[b])) ++b;
    while (e > b && space(v[e - 1])) --e;
    if (b == e) return str("");
    if (b == 0 && e == v.size()) return Ref::borrow(s);
    return str(v.substr(b, e - b));
}

Ref strip(PyObject* s)
{
    std::string_view v;
    if (ascii(s, v)) return strip(s, v);
    return call_method(s, GLUE_STR("strip"));
}

Ref sorted_keys_repr(PyObject* dict)
{
    Ref keys = Ref::steal(PyDict_Keys(dict));
    // Sorting fails with the comparison's exception when keys cannot be ordered, such as a str
    // beside an int.
    if (!keys || PyList_Sort(keys.get()) < 0) return {};
    return Ref::steal(PyObject_Repr(keys.get()));
}

Ref join(std::string_view sep, PyObject* list)
{
    Ref s = str(sep);
    if (!s) return {};
    return Ref::steal(PyUnicode_Join(s.get(), list));
}

}  // namespace glue
