/* The floor under every benchmark case: a C function of the package's own calling
 * convention (METH_FASTCALL | METH_KEYWORDS) that takes whatever it is given and does
 * nothing. Built by bench/run.py for the benchmark only; it is never part of the package. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    (void)self;
    (void)args;
    (void)nargs;
    (void)kwnames;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"empty", (PyCFunction)(void (*)(void))empty, METH_FASTCALL | METH_KEYWORDS, "empty(*args, **kwargs)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "bench_floor", NULL, 0, methods};

PyMODINIT_FUNC PyInit_bench_floor(void) { return PyModule_Create(&module); }
