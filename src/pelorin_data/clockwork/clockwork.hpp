// pelorin_data._clockwork is assembled from one file per concern; each adds
// its functions (and constants) to the module from the module's exec slot.
#pragma once

#include "glue.hpp"

namespace clockwork {

// Frequencies, time-level names, the "pelorin_meta" record, daily normalisation.
int frame_meta_exec(PyObject* module);
// Exchange time-zone resolution.
int exchange_tz_exec(PyObject* module);
// Intraday timestamp processing.
int intraday_exec(PyObject* module);
// Yahoo interval map and the 1-minute range guard.
int yahoo_exec(PyObject* module);
// Captures the pandas the module imported, for parse_unneeded.
int datetimes_exec(PyObject* module);

// Sets `skip` when `pd.to_datetime(values)` would hand `values` back unchanged
// (see datetimes.cpp); false with an exception set on failure.
bool parse_unneeded(PyObject* pd, PyObject* values, bool& skip);

}  // namespace clockwork
