// Header layout: which header positions feed which output columns.
#include "reader.hpp"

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
    for (std::size_t k = 0; k < layout.nout; ++k) {
        PyObject* item = PyTuple_GetItem(positions, static_cast<Py_ssize_t>(k));
        const long at = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
        if (at == -1 && PyErr_Occurred()) return false;
        if (at < 1 || static_cast<std::size_t>(at) >= ncols || layout.out_of[static_cast<std::size_t>(at)] >= 0) {
            PyErr_Format(PyExc_ValueError, "%s must name distinct data columns of the header", what);
            return false;
        }
        layout.out_of[static_cast<std::size_t>(at)] = static_cast<int>(k);
    }
    return true;
}

}  // namespace daybars
