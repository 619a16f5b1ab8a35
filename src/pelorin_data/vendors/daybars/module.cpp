// One ticker's day files read, checked and parsed in one pass each, off the GIL: the result.
//
// The fast path of the localcsv reader. Each file is opened relative to the
// ticker folder's descriptor (never following a link), read in blocks that are
// checked as they come (NUL bytes, overlong lines: the same rule and the same
// line numbers as the Python block reader), and every data line is checked
// and parsed straight into the column arrays of the result: the time cell in
// one of the fixed forms, the wanted cells as decimal numbers (any count of
// digits, a sign, an exponent), each the correctly rounded double of its text,
// the other cells only for their bytes. A file that is anything else (another
// header, a quote, a blank or ragged line, a stray carriage return, a time in
// another form, a cell that is not a number, a whole number of 16 or more
// digits, a number too large for a double, an open that fails) is left out and
// marked, for the caller's exact reader.
//
// The arrays are bytearrays made at their final size and filled in place, so
// numpy views them without a copy and they stay writable.
#include "reader.hpp"

#include <sys/mman.h>

#include <cstring>
#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace {

using namespace daybars;

constexpr glue::Param kReadParams[] = {glue::arg("folder_fd"), glue::arg("names", glue::Type::List),
                                       glue::arg("layouts", glue::Type::Dict)};
constexpr glue::Signature kRead{"read_day_files", kReadParams};

glue::Ref bad_result(Bad bad, std::size_t file, std::size_t line)
{
    return glue::Ref::steal(Py_BuildValue("{s(snn)}", "bad", bad == Bad::Nul ? "nul" : "long",
                                          static_cast<Py_ssize_t>(file), static_cast<Py_ssize_t>(line)));
}

glue::Ref read_day_files(PyObject*, const glue::Args& a)
{
    const long fd_arg = PyLong_Check(a[0]) ? PyLong_AsLong(a[0]) : -1;
    if (fd_arg == -1 && PyErr_Occurred()) return {};
    if (fd_arg < 0 || fd_arg > std::numeric_limits<int>::max()) {
        PyErr_SetString(PyExc_ValueError, "folder_fd must be an open descriptor (an int >= 0)");
        return {};
    }
    const int folder = static_cast<int>(fd_arg);
    PyObject* names = a[1];
    std::vector<KnownLayout> known;
    if (!known_layouts(a[2], known)) return {};
    const Py_ssize_t count = PyList_Size(names);
    std::vector<File> files(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string_view name;
        PyObject* item = PyList_GetItem(names, i);
        if (!PyUnicode_Check(item) || !glue::utf8(item, name)) {
            PyErr_SetString(PyExc_TypeError, "names must be a list of str");
            return {};
        }
        files[static_cast<std::size_t>(i)].name.assign(name);
    }
    const std::size_t n = files.size();

    // Files are read in order until one has a header the caller laid out with positions: that header is the
    // call's. A header the caller has not laid out ends the call, for the caller to lay it out and ask again.
    Layout layout;
    std::string header;
    std::size_t first = n;
    Bad bad = Bad::None;
    std::size_t bad_line = 0;
    // The sizes of the files after the first usable one, asked while the GIL is let go for that file: every
    // file's room in the arrays is known before they are made, with one hand-over of the GIL.
    std::vector<std::size_t> sizes(n, 0);
    bool sized = false;
    for (std::size_t i = 0; i < n && first == n; ++i) {
        File& f = files[i];
        {
            glue::Gil::Released unlocked;
            load(folder, f, bad, bad_line);
            if (f.usable && !sized) {
                sized = true;
                for (std::size_t j = i + 1; j < n; ++j) {
                    struct stat st {};
                    const File& later = files[j];
                    if (later.name.find('/') == std::string::npos &&
                        stat_at(folder, later.name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                        sizes[j] = static_cast<std::size_t>(st.st_size);
                    }
                }
            }
        }
        if (bad != Bad::None) return bad_result(bad, i, bad_line);
        if (!f.usable) continue;
        const KnownLayout* k = find_layout(known, f.header);
        if (k == nullptr) {
            return glue::Ref::steal(Py_BuildValue("{sOsy#}", "bad", Py_None, "header", f.header.data(),
                                                  static_cast<Py_ssize_t>(f.header.size())));
        }
        if (k->usable) {
            copy_layout(k->layout, layout);
            header = f.header;
            first = i;
            break;
        }
        f.usable = false;
        std::string().swap(f.bytes);
    }
    const std::size_t nout = layout.nout;

    // The arrays are made once, with room for every row the files' sizes allow; pages never written are
    // never touched, and the arrays are cut to the rows taken at the end. A file grown since its size was
    // asked may find no room: it goes to the exact reader.
    std::size_t capacity = 0;
    if (first < n) {
        capacity = room_for(files[first].bytes.size(), layout.ncols);
        for (std::size_t j = first + 1; j < n; ++j) capacity += room_for(sizes[j], layout.ncols);
    }
    if (nout && capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 8 / nout) {
        return glue::Ref::steal(PyErr_NoMemory());
    }
    glue::Ref times = glue::Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity * 8)));
    if (!times) return {};
    glue::Ref values =
        glue::Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity * 8 * nout)));
    if (!values) return {};
    advise(times.get(), 0, kHugePages);
    advise(values.get(), 0, kHugePages);

    // Each file read, checked, parsed into the arrays and let go before the next.
    std::size_t used = 0;
    std::vector<unsigned char> whole(nout, 1);
    bool rising = true;
    bool any = false;
    std::int64_t last = 0;
    {
        glue::Gil::Released unlocked;
        const Sink sink{reinterpret_cast<std::int64_t*>(PyByteArray_AsString(times.get())),
                        reinterpret_cast<double*>(PyByteArray_AsString(values.get())), capacity};
        FileResult r;
        for (std::size_t i = first; i < n; ++i) {
            File& f = files[i];
            if (i != first) {
                load(folder, f, bad, bad_line);
                if (bad != Bad::None) {
                    first = i;  // the file to report
                    break;
                }
            }
            if (f.usable && f.header == header && parse_file(f, layout, sink, used, r)) {
                f.rows = static_cast<Py_ssize_t>(r.rows);
                if (r.rows) {
                    for (std::size_t k = 0; k < nout; ++k) whole[k] &= r.whole[k];
                    if (!r.rising || (any && r.first <= last)) rising = false;
                    last = r.last;
                    any = true;
                }
                used += r.rows;
            }
            std::string().swap(f.bytes);
        }
        if (bad == Bad::None) {
            // Rows of files left out leave the columns shorter than made: each moves down to follow the one before.
            if (used < capacity) {
                for (std::size_t k = 1; k < nout; ++k) {
                    std::memmove(sink.values + k * used, sink.values + k * capacity, used * sizeof(double));
                }
            }
        }
    }
    if (bad != Bad::None) return bad_result(bad, first, bad_line);
    bool all_whole = used > 0 && nout > 0;
    for (unsigned char w : whole) all_whole = all_whole && w;
    if (all_whole) {
        // Every column holds whole numbers only: the frame's columns are int64, and so is the array.
        double* v = reinterpret_cast<double*>(PyByteArray_AsString(values.get()));
        for (std::size_t i = 0; i < used * nout; ++i) {
            const std::int64_t whole_number = static_cast<std::int64_t>(v[i]);
            std::memcpy(v + i, &whole_number, sizeof whole_number);
        }
    }
    // The pages written beyond the rows kept go back before the arrays are cut to those rows (a cut to more
    // than half keeps the allocation as it is).
    advise(times.get(), used * 8, MADV_DONTNEED);
    advise(values.get(), used * 8 * nout, MADV_DONTNEED);
    if (PyByteArray_Resize(times.get(), static_cast<Py_ssize_t>(used * 8)) < 0) return {};
    if (PyByteArray_Resize(values.get(), static_cast<Py_ssize_t>(used * 8 * nout)) < 0) return {};

    glue::Ref rows = glue::Ref::steal(PyList_New(count));
    if (!rows) return {};
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* taken = PyLong_FromSsize_t(files[static_cast<std::size_t>(i)].rows);
        if (!taken) return {};
        PyList_SetItem(rows.get(), i, taken);
    }
    glue::Ref ints = glue::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nout)));
    if (!ints) return {};
    for (std::size_t k = 0; k < nout; ++k) {
        PyTuple_SetItem(ints.get(), static_cast<Py_ssize_t>(k), glue::boolean(whole[k] && used > 0).release());
    }
    glue::Ref form = layout.form.empty()
                         ? glue::none()
                         : glue::Ref::steal(PyBytes_FromStringAndSize(layout.form.data(),
                                                                      static_cast<Py_ssize_t>(layout.form.size())));
    if (!form) return {};
    glue::Ref result = glue::Ref::steal(PyDict_New());
    if (!result) return {};
    glue::Ref laid = first < n ? glue::Ref::steal(PyBytes_FromStringAndSize(header.data(),
                                                                            static_cast<Py_ssize_t>(header.size())))
                               : glue::none();
    if (!laid) return {};
    const std::pair<const char*, PyObject*> items[] = {
        {"bad", Py_None},
        {"layout", laid.get()},
        {"rows", rows.get()},
        {"times", times.get()},
        {"values", values.get()},
        {"whole", ints.get()},
        {"int64", all_whole ? Py_True : Py_False},
        {"form", form.get()},
        {"rising", rising ? Py_True : Py_False},
    };
    for (const auto& [key, value] : items) {
        if (PyDict_SetItemString(result.get(), key, value) < 0) return {};
    }
    return result;
}

PyMethodDef kMethods[] = {
    {"read_day_files", glue::fastcall<kRead, read_day_files>(), glue::kFastcall,
     glue::docstring<kRead,
      "read_day_files(folder_fd: int, names: list, layouts: dict) -> dict\n"
      "Read the day files ``names`` of the folder open as ``folder_fd``, in order, into one set of columns.\n"
      "\n"
      "``layouts`` maps header lines (bytes, without a byte-order mark or line end) to the header positions of\n"
      "the wanted columns (a tuple of int), or to None for a header the exact reader must read. The files are\n"
      "taken under the first header laid out with positions; a file under a header ``layouts`` lacks, met before\n"
      "it, ends the call with ``bad`` None and ``header`` that header as the only other key (lay it out and ask\n"
      "again). The result's ``bad`` is ``(kind, file, line)`` for the first file holding bytes no bar file holds\n"
      "(kind \"nul\" or \"long\"), and then the only key; else None, with ``layout`` (the header taken, or None),\n"
      "``rows`` (per file: rows taken, -1 for a file left to the exact reader), ``times`` (int64 nanoseconds),\n"
      "``values`` (column after column, int64 when ``int64``, else float64), ``whole`` (per column: whole\n"
      "numbers only), ``form`` (the time form) and ``rising`` (times rise throughout).">()},
    {"read_daily_files", glue::fastcall<kReadDaily, read_daily_files>(), glue::kFastcall,
     glue::docstring<kReadDaily,
      "read_daily_files(root: str, files: list, layouts: dict, first_day: int, last_day: int) -> list\n"
      "Read each daily file of ``files`` from its start: the rows whose day lies in [first_day, last_day] (each\n"
      "an int YYYYMMDD), in file order, with the GIL released to open the files and again to read them.\n"
      "\n"
      "Each item is ``(path, facts)``: the file's path and None or the ``facts`` an earlier result gave for it. A\n"
      "file is opened as a regular file whose descriptor lies inside the folder ``root`` (an absolute, resolved\n"
      "path); ``layouts`` maps header lines (without a byte-order mark or line end) to the header positions of\n"
      "the wanted columns, or None, as read_day_files takes them. Without facts every row is\n"
      "checked, kept or not; with facts that still hold (the same file, unchanged, under the same positions)\n"
      "only the lines of the range's years are read. Each result's ``rows`` is -1 for a file not read here:\n"
      "with ``opened`` False for one not opened (the caller's own open gives the reason), with ``header`` for a\n"
      "header ``layouts`` lacks (lay it out and ask again), else for one the block reader must read (anything\n"
      "but plain rows of numbers and times under a laid-out header). Otherwise it is the rows kept, with\n"
      "``times``, ``values``, ``whole`` (per column, over every row of the file), ``int64``, ``form`` and\n"
      "``rising`` (the kept rows' times rise) as read_day_files gives them, ``layout`` (the header it was read\n"
      "under) and ``facts`` (bytes, or None for a file whose rows are not in order of day or that changed lately).">()},
    {nullptr, nullptr, 0, nullptr},
};

// The reader's limits, which the Python readers take from here so that the two cannot drift.
int exec(PyObject* m)
{
    const std::pair<const char*, std::size_t> sizes[] = {
        {"BLOCK_BYTES", kBlock}, {"MAX_LINE_BYTES", kMaxLine}, {"LARGE_FILE_BYTES", kLargeFile}};
    for (const auto& [name, value] : sizes) {
        if (PyModule_AddIntConstant(m, name, static_cast<long>(value)) < 0) return -1;
    }
    glue::Ref templates = glue::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(kTemplates))));
    if (!templates) return -1;
    for (std::size_t k = 0; k < std::size(kTemplates); ++k) {
        PyObject* text =
            PyBytes_FromStringAndSize(kTemplates[k].data(), static_cast<Py_ssize_t>(kTemplates[k].size()));
        if (!text) return -1;
        PyTuple_SetItem(templates.get(), static_cast<Py_ssize_t>(k), text);
    }
    glue::Ref years = glue::Ref::steal(Py_BuildValue("(ii)", kFirstYear, kLastYear));
    if (!years) return -1;
    if (PyModule_AddObjectRef(m, "TIME_TEMPLATES", templates.get()) < 0) return -1;
    return PyModule_AddObjectRef(m, "YEAR_SPAN", years.get());
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.vendors.localcsv._daybars",
    "The compiled reader of localcsv's day files.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__daybars() { return PyModuleDef_Init(&kModule); }
