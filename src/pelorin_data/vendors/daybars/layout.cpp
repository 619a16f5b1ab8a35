// Header layout: which header positions feed which output columns.
#include "reader.hpp"

#include <algorithm>

namespace daybars {

// The output columns a header's positions name: a tuple of distinct ints in [1, ncols). The errors name the
// argument the positions came from (`what`), and `not_tuple` is the message for anything but a tuple.
bool read_positions(PyObject* positions, std::size_t ncols, const char* not_tuple, const char* what, Layout& layout)
{
    if (!PyTuple_CheckExact(positions)) {
        PyErr_SetString(PyExc_TypeError, not_tuple);
        return false;
    }
    layout.ncols = ncols;
    layout.out_of.assign(ncols, -1);
    layout.nout = static_cast<std::size_t>(PyTuple_Size(positions));
    layout.last_wanted = 0;
    for (std::size_t k = 0; k < layout.nout; ++k) {
        PyObject* item = PyTuple_GetItem(positions, static_cast<Py_ssize_t>(k));
        const long at = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
        if (at == -1 && PyErr_Occurred()) return false;
        if (at < 1 || static_cast<std::size_t>(at) >= ncols || layout.out_of[static_cast<std::size_t>(at)] >= 0) {
            PyErr_Format(PyExc_ValueError, "%s must name distinct data columns of the header", what);
            return false;
        }
        layout.out_of[static_cast<std::size_t>(at)] = static_cast<int>(k);
        layout.last_wanted = std::max(layout.last_wanted, static_cast<std::size_t>(at));
    }
    return true;
}

bool known_layouts(PyObject* layouts, std::vector<KnownLayout>& out)
{
    static const char* const message = "layouts must map header lines (bytes) to positions or None";
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(layouts, &at, &key, &value)) {
        if (!PyBytes_Check(key)) {
            PyErr_SetString(PyExc_TypeError, message);
            return false;
        }
        KnownLayout k;
        k.header.assign(PyBytes_AsString(key), static_cast<std::size_t>(PyBytes_Size(key)));
        if (value != Py_None) {
            std::size_t ncols = 1;
            for (char c : k.header) ncols += c == ',';
            if (!read_positions(value, ncols, message, "layouts' positions", k.layout)) return false;
            k.usable = true;
        }
        out.push_back(std::move(k));
    }
    return true;
}

const KnownLayout* find_layout(const std::vector<KnownLayout>& known, std::string_view header)
{
    for (const KnownLayout& k : known) {
        if (k.header == header) return &k;
    }
    return nullptr;
}

}  // namespace daybars
