// pelorin_data.from_qmt.column_alias: the Big QMT map under the bridge's own names.
#include "glue.hpp"

namespace {

using glue::Ref;

int exec(PyObject* m)
{
    // Has to precede the next line, which reads the name back from this module.
    if (!glue::import_from(m, "pelorin_data.fields", "QMT_FLD_TO_VENDOR")) return -1;
    // Binds a second name to the same dict, not a copy, so a change made through FLDS also shows
    // in QMT_FLD_TO_VENDOR.
    return glue::add(m, "FLDS", Ref::steal(PyObject_GetAttrString(m, "QMT_FLD_TO_VENDOR"))) ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.from_qmt.column_alias",
    "Field map for Big QMT bridge \xe2\x80\x94 re-exported from the shared ``fields`` module.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_column_alias() { return PyModuleDef_Init(&kModule); }
