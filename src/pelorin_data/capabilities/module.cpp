// pelorin_data.capabilities: the channel capability catalog, its queries and
// the dispatcher of channel-native operations.
#include "capabilities.hpp"

namespace {

int exec(PyObject* m)
{
    // The names the records' string annotations and the signatures refer to,
    // so typing.get_type_hints resolves them against this module.
    for (const char* name : {"Any", "Dict", "List", "Optional", "Sequence"}) {
        if (!glue::import_from(m, "typing", name)) return -1;
    }
    for (const char* name : {"asdict", "dataclass", "field"}) {
        if (!glue::import_from(m, "dataclasses", name)) return -1;
    }
    // For run_operation's result annotation.
    if (!glue::import_as(m, "pandas", "pd")) return -1;
    if (!glue::import_from(m, "pelorin_data.fields", "FIELD_MAPS")) return -1;

    if (capabilities::records_exec(m) < 0) return -1;
    if (capabilities::catalog_exec(m) < 0) return -1;
    if (capabilities::queries_exec(m) < 0) return -1;
    if (capabilities::dispatch_exec(m) < 0) return -1;
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.capabilities",
    "Channel capability catalog and native operation dispatch.\n"
    "\n"
    "Channels declare what they actually support. LLM agents (or scripts) discover\n"
    "operations with ``list_channels`` / ``describe_channel`` and execute them with\n"
    "``run_operation`` (or the facade method ``PelorinData.run_operation``). Outputs\n"
    "remain DataFrames that follow the index and ``pelorin_meta`` contract where\n"
    "applicable.\n"
    "\n"
    "``CHANNEL_CAPABILITIES`` is the source of truth for operations, params, docs\n"
    "links, search hints and notes; a JSON copy of the catalog is regenerated from\n"
    "it outside this module.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_capabilities() { return PyModuleDef_Init(&kModule); }
