// When `pd.to_datetime` may be left out.
//
// With its default options, pandas' to_datetime hands datetime64 input back as
// it is: a DatetimeIndex comes back itself, or as an equal index when it goes
// through the cache of repeated values (same values, unit, zone and name, and
// no frequency, which an index with repeats cannot have); a datetime64 Series
// comes back as a series over the same values. Before that it boxes up to
// 10,000 of the values into Timestamp objects to decide whether to cache, which
// is a third of the cost of a daily normalisation and up to half of an intraday
// conversion.
// The call is skipped only for input of exactly those types, and only while the
// module's `pd` is still the pandas it imported, with its own to_datetime: a
// rebound `pd` or a replaced `pd.to_datetime` is always called.
#include "clockwork.hpp"

namespace clockwork {

namespace {

using glue::Ref;

// Set by the module's exec slot; kept for the life of the process.
PyObject* g_pandas = nullptr;
PyObject* g_to_datetime = nullptr;
PyObject* g_datetime_index = nullptr;
PyObject* g_series = nullptr;
PyObject* g_tz_dtype = nullptr;
PyObject* g_numpy_dtype = nullptr;

void keep(PyObject*& slot, Ref value)
{
    Py_XDECREF(slot);
    slot = value.release();
}

// `pd` and `pd.to_datetime` are still the ones captured at import.
bool genuine(PyObject* pd, bool& yes)
{
    yes = false;
    if (!g_pandas || pd != g_pandas) return true;
    Ref parse = glue::attr(pd, GLUE_STR("to_datetime"));
    if (!parse) return false;
    yes = parse.get() == g_to_datetime;
    return true;
}

}  // namespace

bool parse_unneeded(PyObject* pd, PyObject* values, bool& skip)
{
    skip = false;
    PyTypeObject* type = Py_TYPE(values);
    const bool index = reinterpret_cast<PyObject*>(type) == g_datetime_index;
    if (!index && reinterpret_cast<PyObject*>(type) != g_series) return true;
    bool real = false;
    if (!genuine(pd, real)) return false;
    if (!real) return true;
    if (index) {
        skip = true;
        return true;
    }
    Ref dtype = glue::attr(values, GLUE_STR("dtype"));
    if (!dtype) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(dtype.get())) == g_tz_dtype) {
        skip = true;
        return true;
    }
    const int numpy = PyObject_IsInstance(dtype.get(), g_numpy_dtype);
    if (numpy < 0) return false;
    if (!numpy) return true;
    Ref kind = glue::attr(dtype.get(), GLUE_STR("kind"));
    if (!kind) return false;
    skip = PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "M") == 0;
    return true;
}

int datetimes_exec(PyObject* m)
{
    Ref pd = glue::global(m, GLUE_STR("pd"));
    if (!pd) return -1;
    Ref parse = glue::attr(pd.get(), GLUE_STR("to_datetime"));
    Ref index = parse ? glue::attr(pd.get(), GLUE_STR("DatetimeIndex")) : Ref{};
    Ref series = index ? glue::attr(pd.get(), GLUE_STR("Series")) : Ref{};
    Ref tz_dtype = series ? glue::attr(pd.get(), GLUE_STR("DatetimeTZDtype")) : Ref{};
    Ref numpy = tz_dtype ? Ref::steal(PyImport_ImportModule("numpy")) : Ref{};
    Ref numpy_dtype = numpy ? glue::attr(numpy.get(), GLUE_STR("dtype")) : Ref{};
    if (!numpy_dtype) return -1;
    keep(g_pandas, std::move(pd));
    keep(g_to_datetime, std::move(parse));
    keep(g_datetime_index, std::move(index));
    keep(g_series, std::move(series));
    keep(g_tz_dtype, std::move(tz_dtype));
    keep(g_numpy_dtype, std::move(numpy_dtype));
    return 0;
}

}  // namespace clockwork
