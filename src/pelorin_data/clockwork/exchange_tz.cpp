#include "clockwork.hpp"

namespace clockwork {

int exchange_tz_exec(PyObject*) { return 0; }

}  // namespace clockwork
