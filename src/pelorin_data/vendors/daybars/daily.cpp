// Daily files: one <ticker>/ohlcv.csv, every day of the ticker, read block by block off the GIL. Each row is kept
// or not by its own day: the rows of the range are parsed into the columns, the others only checked, for the
// file's verdict and its columns' types, which are those of every row as the exact reader reads them. The rows
// need not be in order. Memory follows the rows kept: one block and its open line are held.
//
// A file taken here holds only the bytes of its rows' numbers and times, in lines of at most kMaxLine bytes:
// no NUL byte, no overlong line. Any other is left to the Python block reader, which reads it again from its
// start, checks every block as it comes and gives the error (or the rows) the exact reader's rules give.
#include "reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace daybars {

namespace {

// The exact reader's file: the caller reads it again from its start, checking every block as it comes.
glue::Ref left_to_exact_reader()
{
    return glue::Ref::steal(Py_BuildValue("{sn}", "rows", Py_ssize_t{-1}));
}

bool as_int64(PyObject* value, const char* message, std::int64_t& out)
{
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// A block and the line still open before it: room for kMaxLine + 1 bytes carried over and a block, never
// cleared (every byte is read into it before it is looked at).
class Buffer {
public:
    Buffer() : bytes_(new char[kMaxLine + 1 + kBlock]) {}
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // Drops the first `n` bytes.
    void drop(std::size_t n)
    {
        std::memmove(bytes_.get(), bytes_.get() + n, size_ - n);
        size_ -= n;
    }
    // The file's bytes at `offset`, up to a block, after those held; false on a read error.
    bool read(int fd, std::size_t offset, std::size_t& got)
    {
        const std::size_t room = kMaxLine + 1 + kBlock - size_;
        for (;;) {
            const ssize_t n = ::pread(fd, bytes_.get() + size_, std::min(room, kBlock), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            got = static_cast<std::size_t>(n);
            size_ += got;
            return true;
        }
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// One daily file of a call: what the caller gave, the arrays made for it, and what its read found.
struct DailyFile {
    int fd = -1;
    std::string_view header;  // the caller's bytes, alive for the call
    Layout layout;
    std::size_t capacity = 0;
    glue::Ref times, values;
    DailyResult r;
    bool taken = false;
};

// The caller's (fd, header, positions) and the arrays for every row the file's size allows: the pages of
// rows never kept are never touched, and the arrays are cut to the rows kept at the end. False with an
// exception set for a bad item.
bool prepare(PyObject* item, DailyFile& f)
{
    if (!PyTuple_CheckExact(item) || PyTuple_Size(item) != 3) {
        PyErr_SetString(PyExc_TypeError, "files must be a list of (fd, header, positions) tuples");
        return false;
    }
    PyObject* fd = PyTuple_GetItem(item, 0);
    PyObject* header = PyTuple_GetItem(item, 1);
    const long fd_arg = PyLong_Check(fd) ? PyLong_AsLong(fd) : -1;
    if (fd_arg == -1 && PyErr_Occurred()) return false;
    if (fd_arg < 0 || fd_arg > std::numeric_limits<int>::max()) {
        PyErr_SetString(PyExc_ValueError, "fd must be an open descriptor (an int >= 0)");
        return false;
    }
    if (!PyBytes_Check(header)) {
        PyErr_SetString(PyExc_TypeError, "header must be bytes");
        return false;
    }
    f.fd = static_cast<int>(fd_arg);
    f.header = std::string_view(PyBytes_AsString(header), static_cast<std::size_t>(PyBytes_Size(header)));
    std::size_t ncols = 1;
    for (char c : f.header) ncols += c == ',';
    if (!read_positions(PyTuple_GetItem(item, 2), ncols, "positions must be a tuple of int", "positions", f.layout)) {
        return false;
    }
    struct stat st {};
    if (stat_fd(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;  // not taken: the block reader says why
    const std::size_t nout = f.layout.nout;
    f.capacity = (static_cast<std::size_t>(st.st_size) + 1) / (8 + ncols) + 1;
    if (f.capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 8 / (nout ? nout : 1)) {
        PyErr_NoMemory();
        return false;
    }
    f.times = glue::Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(f.capacity * 8)));
    if (!f.times) return false;
    f.values = glue::Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(f.capacity * 8 * nout)));
    if (!f.values) return false;
    f.taken = true;
    return true;
}

// Reads one prepared file, without the GIL: its rows of the range into its arrays, every other row checked.
// A file grown since its size was asked, or one whose header is no longer the caller's, is not taken.
void read_file(DailyFile& f, const DayRange& range)
{
    if (!f.taken) return;
    DailyResult& r = f.r;
    r.whole.assign(f.layout.nout, 1);
    Buffer buf;
    std::size_t offset = 0, got = 0;
    // The first block holds the header line (no line is longer than kMaxLine, far less than a block).
    bool taken = buf.read(f.fd, 0, got);
    const std::string_view all(buf.data(), buf.size());
    const std::size_t start = all.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
    const std::size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos || nl > kMaxLine) taken = false;
    if (taken) {
        std::string_view head = all.substr(start, nl - start);
        if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
        taken = head == f.header;
    }
    offset = got;
    const Sink sink{reinterpret_cast<std::int64_t*>(PyByteArray_AsString(f.times.get())),
                    reinterpret_cast<double*>(PyByteArray_AsString(f.values.get())), f.capacity};
    // `buf` from `done` on: the lines not parsed yet, the last of them perhaps still open.
    std::size_t done = taken ? nl + 1 : 0;
    bool eof = got == 0;
    while (taken) {
        const std::string_view held(buf.data(), buf.size());
        const std::size_t cut = eof ? held.size() : held.rfind('\n');
        if (eof || (cut != std::string_view::npos && cut >= done)) {
            const std::size_t upto = eof ? cut : cut + 1;
            if (upto > done && !parse_daily(buf.data() + done, buf.data() + upto, f.layout, sink, range, r)) {
                taken = false;
                break;
            }
            done = upto;
        }
        if (eof) break;
        buf.drop(done);
        done = 0;
        // A line longer than kMaxLine: the block reader names it.
        if (buf.size() > kMaxLine || !buf.read(f.fd, offset, got)) {
            taken = false;
            break;
        }
        offset += got;
        eof = got == 0;
    }
    // No rows at all: the exact reader knows what such a file gives.
    f.taken = taken && r.seen > 0;
    if (f.taken && r.rows < f.capacity) {
        // Each column moves down to follow the one before.
        for (std::size_t k = 1; k < f.layout.nout; ++k) {
            std::memmove(sink.values + k * r.rows, sink.values + k * f.capacity, r.rows * sizeof(double));
        }
    }
}

// The result of one read file, its arrays cut to the rows kept.
glue::Ref result_of(DailyFile& f)
{
    if (!f.taken) return left_to_exact_reader();
    const std::size_t used = f.r.rows;
    const std::size_t nout = f.layout.nout;
    bool all_whole = nout > 0;
    for (unsigned char w : f.r.whole) all_whole = all_whole && w;
    if (all_whole) {
        // Every column holds whole numbers only: the frame's columns are int64, and so is the array.
        double* v = reinterpret_cast<double*>(PyByteArray_AsString(f.values.get()));
        for (std::size_t i = 0; i < used * nout; ++i) {
            const std::int64_t whole_number = static_cast<std::int64_t>(v[i]);
            std::memcpy(v + i, &whole_number, sizeof whole_number);
        }
    }
    if (PyByteArray_Resize(f.times.get(), static_cast<Py_ssize_t>(used * 8)) < 0) return {};
    if (PyByteArray_Resize(f.values.get(), static_cast<Py_ssize_t>(used * 8 * nout)) < 0) return {};
    glue::Ref ints = glue::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nout)));
    if (!ints) return {};
    for (std::size_t k = 0; k < nout; ++k) {
        PyTuple_SetItem(ints.get(), static_cast<Py_ssize_t>(k), glue::boolean(f.r.whole[k] != 0).release());
    }
    const std::string_view form = f.layout.form;
    glue::Ref text = glue::Ref::steal(PyBytes_FromStringAndSize(form.data(), static_cast<Py_ssize_t>(form.size())));
    if (!text) return {};
    glue::Ref rows = glue::Ref::steal(PyLong_FromSize_t(used));
    if (!rows) return {};
    glue::Ref result = glue::Ref::steal(PyDict_New());
    if (!result) return {};
    const std::pair<const char*, PyObject*> items[] = {
        {"rows", rows.get()},
        {"times", f.times.get()},
        {"values", f.values.get()},
        {"whole", ints.get()},
        {"int64", all_whole ? Py_True : Py_False},
        {"form", text.get()},
        {"rising", f.r.rising ? Py_True : Py_False},
    };
    for (const auto& [key, value] : items) {
        if (PyDict_SetItemString(result.get(), key, value) < 0) return {};
    }
    return result;
}

}  // namespace

// Several daily files in one call, so that the GIL is let go once for all of them.
glue::Ref read_daily_files(PyObject*, const glue::Args& a)
{
    PyObject* items = a[0];
    DayRange range{};
    if (!as_int64(a[1], "first_day must be an int (the day as YYYYMMDD)", range.first) ||
        !as_int64(a[2], "last_day must be an int (the day as YYYYMMDD)", range.last)) {
        return {};
    }
    const Py_ssize_t count = PyList_Size(items);
    // The list is the caller's: its items are held here while the GIL is let go.
    glue::Ref held = glue::Ref::steal(PyList_GetSlice(items, 0, count));
    if (!held) return {};
    std::vector<DailyFile> files(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!prepare(PyList_GetItem(held.get(), i), files[static_cast<std::size_t>(i)])) return {};
    }
    {
        glue::Unlocked unlocked;
        for (DailyFile& f : files) read_file(f, range);
    }
    glue::Ref out = glue::Ref::steal(PyList_New(count));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < count; ++i) {
        glue::Ref one = result_of(files[static_cast<std::size_t>(i)]);
        if (!one) return {};
        PyList_SetItem(out.get(), i, one.release());
        // The arrays of a file are let go as its result is made.
        files[static_cast<std::size_t>(i)].times = glue::Ref();
        files[static_cast<std::size_t>(i)].values = glue::Ref();
    }
    return out;
}

}  // namespace daybars
