// One ticker's day files read, checked and parsed in one pass each, off the GIL.
//
// The fast path of the localcsv reader. Each file is opened relative to the
// ticker folder's descriptor (never following a link), read in blocks that are
// checked as they come (NUL bytes, overlong lines: the same rule and the same
// line numbers as the Python block reader), and every data line is checked
// and parsed straight into the column arrays of the result: the time cell in
// one of the fixed forms, the wanted cells as plain decimal numbers, the other
// cells only for their bytes. A file that is anything else (another header, a
// quote, a blank or ragged line, a stray carriage return, a time in another
// form, a cell that is not a plain number, a number of 16 or more digits, an
// open that fails) is left out and marked, for the caller's exact reader.
//
// The arrays are bytearrays made at their final size and filled in place, so
// numpy views them without a copy and they stay writable.
#include "glue.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The block reader's block and its longest line (localcsv's csvread.BLOCK_BYTES and MAX_LINE_BYTES).
constexpr std::size_t kBlock = std::size_t{2} << 20;
constexpr std::size_t kMaxLine = std::size_t{64} << 10;
// A number of this many digits and dots, or more, is left to the exact reader: parsers may round it differently.
constexpr std::size_t kLongNumber = 16;

enum class Bad : unsigned char { None, Nul, Long };

// fstat and fstatat. On Linux they go to the kernel directly: glibc 2.33 made them symbols of their own,
// and calling those would raise the oldest glibc the wheel runs on from 2.24 to 2.33.
int stat_fd(int fd, struct stat* st)
{
#if defined(__linux__) && defined(SYS_fstat)
    return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
    return ::fstat(fd, st);
#endif
}

int stat_at(int dir, const char* name, struct stat* st)
{
#if defined(__linux__) && defined(SYS_newfstatat)
    return static_cast<int>(::syscall(SYS_newfstatat, dir, name, st, AT_SYMLINK_NOFOLLOW));
#else
    return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
#endif
}

// NUL bytes and overlong lines, block by block, counting lines and holding no more than one line's length.
struct LineCheck {
    std::size_t lines = 0;  // complete lines seen
    std::size_t tail = 0;   // length of the line still open after the bytes seen

    Bad feed(const char* p, std::size_t n, std::size_t& line)
    {
        if (const void* z = std::memchr(p, 0, n)) {
            const char* at = static_cast<const char*>(z);
            std::size_t before = 0;
            for (const char* q = p; q < at; ++q) before += *q == '\n';
            line = lines + before + 1;
            return Bad::Nul;
        }
        const char* q = p;
        const char* end = p + n;
        std::size_t seen = 0;
        while (const void* hit = std::memchr(q, '\n', static_cast<std::size_t>(end - q))) {
            const char* nl = static_cast<const char*>(hit);
            const std::size_t length = static_cast<std::size_t>(nl - q) + (seen == 0 ? tail : 0);
            if (length > kMaxLine) {
                line = lines + seen + 1;
                return Bad::Long;
            }
            ++seen;
            q = nl + 1;
        }
        if (seen == 0) {
            tail += n;
        } else {
            lines += seen;
            tail = static_cast<std::size_t>(end - q);
        }
        if (tail > kMaxLine) {
            line = lines + 1;
            return Bad::Long;
        }
        return Bad::None;
    }
};

struct File {
    std::string name;
    std::string bytes;
    bool usable = false;     // opened as a regular file and read whole
    std::size_t body = 0;    // where the first data line starts
    std::string header;      // the header line, without a byte-order mark or line end
    Py_ssize_t rows = -1;    // rows taken, -1: left to the exact reader
};

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Reads one file; false when it is no regular file that could be read (the exact reader reports why).
bool load(int folder, File& f, Bad& bad, std::size_t& bad_line)
{
    if (f.name.empty() || f.name.find('/') != std::string::npos || f.name.find('\0') != std::string::npos) {
        return false;
    }
    Descriptor d{::openat(folder, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (d.fd < 0) return false;
    struct stat st {};
    if (stat_fd(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    LineCheck check;
    std::size_t have = 0;
    // Blocks of kBlock bytes, as the block reader reads them; a file of up to kBlock bytes is one block.
    const std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1;
    for (;;) {
        const std::size_t want = have < expected ? std::min(kBlock, expected - have) : kBlock;
        if (f.bytes.size() < have + want) f.bytes.resize(have + want);
        const ssize_t got = ::read(d.fd, f.bytes.data() + have, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        bad = check.feed(f.bytes.data() + have, static_cast<std::size_t>(got), bad_line);
        if (bad != Bad::None) return false;
        have += static_cast<std::size_t>(got);
    }
    f.bytes.resize(have);
    f.bytes.shrink_to_fit();
    if (have == 0) return false;  // an empty file: the exact reader's message
    const std::string_view all(f.bytes);
    const std::size_t start = all.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
    const std::size_t nl = all.find('\n', start);
    std::string_view head = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
    f.header.assign(head);
    f.body = nl == std::string_view::npos ? all.size() : nl + 1;
    f.usable = true;
    return true;
}

// ---------------------------------------------------------------- times

// "d" is a digit; every other byte stands for itself. The first the first data row fits is the file's form.
constexpr std::string_view kTemplates[] = {
    "dddd-dd-dd dd:dd:dd", "dddd-dd-ddTdd:dd:dd", "dddd-dd-dd dd:dd", "dddd-dd-ddTdd:dd", "dddd-dd-dd", "dddddddd",
};

bool fits(std::string_view cell, std::string_view t)
{
    if (cell.size() != t.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = cell[i];
        if (t[i] == 'd' ? (c < '0' || c > '9') : c != t[i]) return false;
    }
    return true;
}

int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Nanoseconds since the epoch of a cell in form `t` (already matched); false for no such calendar time,
// or a year whose times a nanosecond timestamp cannot hold.
bool parse_time(const char* p, std::string_view t, std::int64_t& ns)
{
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (t.size() == 8) {
        year = two(p) * 100 + two(p + 2);
        month = two(p + 4);
        day = two(p + 6);
    } else {
        year = two(p) * 100 + two(p + 2);
        month = two(p + 5);
        day = two(p + 8);
        if (t.size() >= 16) {
            hour = two(p + 11);
            minute = two(p + 14);
        }
        if (t.size() == 19) second = two(p + 17);
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1) return false;
    if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
    ns = seconds * 1000000000;
    return true;
}

// The nanoseconds from midnight of a cell in form `t` (already matched); false for no such time of day.
bool clock_time(const char* p, std::string_view t, std::int64_t& ns)
{
    if (t.size() < 16) {
        ns = 0;
        return true;
    }
    const int hour = two(p + 11), minute = two(p + 14), second = t.size() == 19 ? two(p + 17) : 0;
    if (hour > 23 || minute > 59 || second > 59) return false;
    ns = static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) * 1000000000;
    return true;
}

// ---------------------------------------------------------------- cells

// Where a cell ends: a comma, a line end, or the end of the bytes.
inline bool stop(const char* c, const char* end) { return c == end || *c == ',' || *c == '\n' || *c == '\r'; }

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

enum class Cell : unsigned char { Empty, Whole, Decimal, Refused };

// A plain decimal number: -?D+ or -?D+.D+, fewer than kLongNumber digits and dots; empty is NaN.
// Read from `c` up to the comma or line end that closes it, where `c` is left.
// Whole numbers are read as integers, decimals as the integer of their digits over a power of ten:
// both exact below 2**53, so each value is rounded once, as pandas' parser rounds it.
Cell parse_number(const char*& c, const char* end, double& out)
{
    if (stop(c, end)) {
        out = std::numeric_limits<double>::quiet_NaN();
        return Cell::Empty;
    }
    const bool negative = *c == '-';
    c += negative;
    const char* digits = c;
    std::uint64_t m = 0;  // wraps for a long number, which is refused below
    for (unsigned d; c < end && (d = static_cast<unsigned char>(*c) - 48u) <= 9u; ++c) m = m * 10 + d;
    if (c == digits) return Cell::Refused;
    int scale = 0;
    if (c < end && *c == '.') {
        const char* frac = ++c;
        for (unsigned d; c < end && (d = static_cast<unsigned char>(*c) - 48u) <= 9u; ++c) m = m * 10 + d;
        scale = static_cast<int>(c - frac);
        if (scale == 0) return Cell::Refused;
    }
    if (!stop(c, end) || static_cast<std::size_t>(c - digits) >= kLongNumber) return Cell::Refused;
    // "-0" is 0 in a column of integers but -0.0 in a column of decimals, decided per file by the exact reader.
    if (negative && m == 0 && scale == 0) return Cell::Refused;
    const double v = scale ? static_cast<double>(m) / kPow10[scale] : static_cast<double>(m);
    out = negative ? -v : v;
    return scale ? Cell::Decimal : Cell::Whole;
}

// Byte classes of an unconverted cell: 1 a digit or a dot, 2 another byte it may hold, 0 any other.
constexpr auto kCellBytes = [] {
    std::array<unsigned char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 1;
    t['.'] = 1;
    for (unsigned char c : {'-', ':', ' ', 'T'}) t[c] = 2;
    return t;
}();

// Scans an unconverted cell from `c` to the comma or line end that closes it (where `c` is left): only the bytes the
// plain cells hold, and no run of kLongNumber digits and dots.
bool plain_cell(const char*& c, const char* end)
{
    std::size_t run = 0;
    for (; !stop(c, end); ++c) {
        const unsigned char kind = kCellBytes[static_cast<unsigned char>(*c)];
        if (kind == 0) return false;
        run = kind == 1 ? run + 1 : 0;
        if (run >= kLongNumber) return false;
    }
    return true;
}

// ---------------------------------------------------------------- one file

struct Layout {
    std::size_t ncols = 0;          // header names
    std::vector<int> out_of;        // header position -> output column, -1 for one not wanted
    std::size_t nout = 0;           // output columns
    std::string_view form;          // the time form, once a file with rows has shown it
};

struct Sink {
    std::int64_t* times;
    double* values;
    std::size_t stride;  // rows per output column
};

struct FileResult {
    std::size_t rows = 0;
    std::vector<unsigned char> whole;  // per output column: only whole numbers, no empty cell
    bool rising = true;
    std::int64_t first = 0, last = 0;
};

// Checks and parses one file's data lines into the sink from row `at`; false when the exact reader must read
// it. Every byte is looked at once: cells are scanned up to the comma or line end that closes them.
bool parse_file(const File& f, Layout& layout, const Sink& sink, std::size_t at, FileResult& r)
{
    const char* p = f.bytes.data() + f.body;
    const char* end = f.bytes.data() + f.bytes.size();
    r.whole.assign(layout.nout, 1);
    r.rising = true;
    r.rows = 0;
    std::string_view form = layout.form;
    std::size_t row = 0;
    char day_text[10] = {};
    std::int64_t day_ns = 0;
    while (p < end) {
        if (*p == '\n' || *p == '\r') return false;  // a blank line, which pandas skips
        if (at + row >= sink.stride) return false;  // more rows than the file's size allowed for: it grew
        if (form.empty()) {
            const char* c = p;
            while (!stop(c, end)) ++c;
            const std::string_view cell(p, static_cast<std::size_t>(c - p));
            for (std::string_view t : kTemplates) {
                if (fits(cell, t)) {
                    form = t;
                    break;
                }
            }
            if (form.empty()) return false;
        }
        const std::size_t width = form.size();
        if (static_cast<std::size_t>(end - p) < width || !stop(p + width, end)) return false;
        std::int64_t ns = 0;
        // The rows of a day file mostly share their date: its digits are checked and counted once.
        const std::size_t date_width = width == 8 ? 8 : 10;
        if (row > 0 && std::memcmp(p, day_text, date_width) == 0) {
            if (!fits(std::string_view(p + date_width, width - date_width), form.substr(date_width))) return false;
            if (!clock_time(p, form, ns)) return false;
            ns += day_ns;
        } else {
            if (!fits(std::string_view(p, width), form) || !parse_time(p, form, ns)) return false;
            std::memcpy(day_text, p, date_width);
            parse_time(p, form.substr(0, date_width), day_ns);
        }
        if (row == 0) {
            r.first = ns;
        } else if (ns <= r.last) {
            r.rising = false;
        }
        r.last = ns;
        sink.times[at + row] = ns;
        const char* c = p + width;
        std::size_t col = 1;
        while (c < end && *c == ',') {
            if (col >= layout.ncols) return false;  // more cells than names
            ++c;
            const int out = layout.out_of[col];
            if (out >= 0) {
                double v;
                const Cell kind = parse_number(c, end, v);
                if (kind == Cell::Refused) return false;
                if (kind != Cell::Whole) r.whole[static_cast<std::size_t>(out)] = 0;
                sink.values[static_cast<std::size_t>(out) * sink.stride + at + row] = v;
            } else if (!plain_cell(c, end)) {
                return false;
            }
            ++col;
        }
        if (col != layout.ncols) return false;  // fewer cells than names
        // c: the end of the bytes, or the line end (a carriage return only right before a newline).
        if (c < end && *c == '\r') {
            if (c + 1 == end || c[1] != '\n') return false;
            ++c;
        }
        ++row;
        p = c < end ? c + 1 : end;
    }
    layout.form = form;
    r.rows = row;
    return true;
}

// ---------------------------------------------------------------- the function

#ifdef MADV_HUGEPAGE
constexpr int MADV_HUGEPAGE_OR_NONE = MADV_HUGEPAGE;
#else
constexpr int MADV_HUGEPAGE_OR_NONE = -1;
#endif

// madvise() over the whole pages of a bytearray from byte `from` on. The arrays are written once, row after
// row, as fresh memory: large pages take one fault where small ones take hundreds.
void advise(PyObject* array, std::size_t from, int advice)
{
    if (advice < 0) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    char* const data = PyByteArray_AsString(array);
    const std::size_t size = static_cast<std::size_t>(PyByteArray_Size(array));
    if (from >= size) return;
    // Whole pages only: the first page boundary at or after `from`, the last at or before the end.
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(data + from) % page;
    const std::size_t first = from + (misaligned ? page - misaligned : 0);
    const std::size_t last = size - reinterpret_cast<std::uintptr_t>(data + size) % page;
    if (last > first + (advice == MADV_DONTNEED ? 0 : (std::size_t{4} << 20))) {
        ::madvise(data + first, last - first, advice);  // advice only: failure changes nothing
    }
}

class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    // Taking the GIL back ends the thread (pthread_exit) when the interpreter is shutting down: it is
    // parked here instead, before any destructor runs without the GIL (see glue::park_thread).
    ~Unlocked()
    {
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {  // a C function: only that unwind leaves it (no reference bound: UBSan-clean)
            glue::park_thread();
        }
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

// The output columns a header's positions name: a tuple of distinct ints in [1, ncols).
bool read_positions(PyObject* positions, std::size_t ncols, Layout& layout)
{
    if (!PyTuple_CheckExact(positions)) {
        PyErr_SetString(PyExc_TypeError, "columns_for must return a tuple of int or None");
        return false;
    }
    layout.ncols = ncols;
    layout.out_of.assign(ncols, -1);
    layout.nout = static_cast<std::size_t>(PyTuple_Size(positions));
    for (std::size_t k = 0; k < layout.nout; ++k) {
        PyObject* item = PyTuple_GetItem(positions, static_cast<Py_ssize_t>(k));
        const long at = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
        if (at == -1 && PyErr_Occurred()) return false;
        if (at < 1 || static_cast<std::size_t>(at) >= ncols || layout.out_of[static_cast<std::size_t>(at)] >= 0) {
            PyErr_SetString(PyExc_ValueError, "columns_for must name distinct data columns of the header");
            return false;
        }
        layout.out_of[static_cast<std::size_t>(at)] = static_cast<int>(k);
    }
    return true;
}

constexpr glue::Param kReadParams[] = {glue::arg("folder_fd"), glue::arg("names", glue::Type::List),
                                       glue::arg("columns_for")};
constexpr glue::Signature kRead{"read_day_files", kReadParams};

// No row is shorter than the shortest time form and a comma per further name, plus its line end: the rows
// a file of `size` bytes can hold. A file larger than kLargeFile is given no room and goes to the exact reader.
constexpr std::size_t kLargeFile = std::size_t{32} << 20;

std::size_t room_for(std::size_t size, std::size_t ncols)
{
    return size > kLargeFile ? 0 : (size + 1) / (8 + ncols);
}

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
    PyObject* columns_for = a[2];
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

    // Files are read in order until one has a header the caller takes: that header is the call's.
    Layout layout;
    std::string header;
    std::vector<std::string> refused;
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
            Unlocked unlocked;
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
        if (std::find(refused.begin(), refused.end(), f.header) == refused.end()) {
            glue::Ref text = glue::Ref::steal(
                PyBytes_FromStringAndSize(f.header.data(), static_cast<Py_ssize_t>(f.header.size())));
            if (!text) return {};
            glue::Ref positions = glue::call(columns_for, {text.get()});
            if (!positions) return {};
            if (positions.get() != Py_None) {
                std::size_t ncols = 1;
                for (char c : f.header) ncols += c == ',';
                if (!read_positions(positions.get(), ncols, layout)) return {};
                header = f.header;
                first = i;
                break;
            }
            refused.push_back(f.header);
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
    advise(times.get(), 0, MADV_HUGEPAGE_OR_NONE);
    advise(values.get(), 0, MADV_HUGEPAGE_OR_NONE);

    // Each file read, checked, parsed into the arrays and let go before the next.
    std::size_t used = 0;
    std::vector<unsigned char> whole(nout, 1);
    bool rising = true;
    bool any = false;
    std::int64_t last = 0;
    {
        Unlocked unlocked;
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
    const std::pair<const char*, PyObject*> items[] = {
        {"bad", Py_None},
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
      "read_day_files(folder_fd: int, names: list, columns_for) -> dict\n"
      "Read the day files ``names`` of the folder open as ``folder_fd``, in order, into one set of columns.\n"
      "\n"
      "``columns_for(header: bytes)`` gives the header positions of the wanted columns (a tuple of int), or\n"
      "None for a header the exact reader must read. The result's ``bad`` is ``(kind, file, line)`` for the\n"
      "first file holding bytes no bar file holds (kind \"nul\" or \"long\"), and then the only key; else\n"
      "None, with ``rows`` (per file: rows taken, -1 for a file left to the exact reader), ``times`` (int64\n"
      "nanoseconds), ``values`` (column after column, int64 when ``int64``, else float64), ``whole`` (per\n"
      "column: whole numbers only), ``form`` (the time form) and ``rising`` (times rise throughout).">()},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.vendors.localcsv._daybars",
    "The compiled reader of localcsv's day files.",
    0,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__daybars() { return PyModuleDef_Init(&kModule); }
