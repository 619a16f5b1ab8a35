#include "clockwork.hpp"

namespace clockwork {

int intraday_exec(PyObject*) { return 0; }

}  // namespace clockwork
