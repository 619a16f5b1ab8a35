// pelorin_data._clockwork: the time, index and time-zone rules of every historical frame.
#include "clockwork.hpp"

namespace {

int exec(PyObject* m)
{
    // `pd` comes first, because functions registered by the steps below read it from this module's
    // namespace. A failing step ends the import with its Python error set.
    if (!glue::import_as(m, "pandas", "pd")) return -1;
    if (clockwork::datetimes_exec(m) < 0) return -1;
    if (clockwork::frame_meta_exec(m) < 0) return -1;
    if (clockwork::exchange_tz_exec(m) < 0) return -1;
    if (clockwork::intraday_exec(m) < 0) return -1;
    if (clockwork::yahoo_exec(m) < 0) return -1;
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data._clockwork",
    "Shared time/index helpers for historical data channels.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns just the definition; the import system then creates the module and runs `exec` through
// the slot.
PyMODINIT_FUNC PyInit__clockwork() { return PyModuleDef_Init(&kModule); }
