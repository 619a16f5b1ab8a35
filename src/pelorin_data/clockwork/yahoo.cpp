#include "clockwork.hpp"

namespace clockwork {

int yahoo_exec(PyObject*) { return 0; }

}  // namespace clockwork
