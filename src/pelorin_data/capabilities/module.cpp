// pelorin_data.capabilities (placeholder until the module is written).
#include "glue.hpp"

namespace {

PyModuleDef_Slot kSlots[] = {
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "pelorin_data.capabilities", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_capabilities() { return PyModuleDef_Init(&kModule); }
