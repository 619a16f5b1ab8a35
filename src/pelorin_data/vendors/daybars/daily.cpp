// Daily files: one <ticker>/ohlcv.csv, every day of the ticker, read block by block off the GIL. Each row is kept
// or not by its own day: the rows of the range are parsed into the columns, the others only checked, for the
// file's verdict and its columns' types, which are those of every row as the exact reader reads them. The rows
// need not be in order. Memory follows the rows kept: one block and its open line are held.
//
// A file taken here holds only the bytes of its rows' numbers and times, in lines of at most kMaxLine bytes:
// no NUL byte, no overlong line. Any other is left to the Python block reader, which reads it again from its
// start, checks every block as it comes and gives the error (or the rows) the exact reader's rules give.
//
// What a whole read learns of a file whose days never fall (its verdict, its columns' types, where each year's
// rows start) comes back as its facts. Given them again while the file is the one they were learnt from (same
// device, inode, size, change and modification times), a read checks the header and reads only the lines of
// the range's years: the rest of the file was checked by that whole read, and nothing in it has changed since.
// Facts are only given for a file last changed a while before its read began, so that a change made within the
// file system's timestamp granularity of that read cannot go unseen.
#include "reader.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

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

// ---------------------------------------------------------------- facts

constexpr std::uint64_t kFactsMark = 0x31746361666c6470;  // "pdlfact1"
// A file changed less than this before its read began gives no facts (see above).
constexpr std::int64_t kSettledSeconds = 2;

// The facts' words: the file's identity, its time form (an index of kTemplates), its layout's columns, then
// each output column's whole-number flag and each year's first line.
enum Word : std::size_t { kMark, kDev, kIno, kSize, kMtime, kMtimeNs, kCtime, kCtimeNs, kForm, kNcols, kNout, kNyears,
                          kHead };

std::vector<std::uint64_t> identity_of(const struct stat& st)
{
    std::vector<std::uint64_t> w(kHead, 0);
    w[kMark] = kFactsMark;
    w[kDev] = static_cast<std::uint64_t>(st.st_dev);
    w[kIno] = static_cast<std::uint64_t>(st.st_ino);
    w[kSize] = static_cast<std::uint64_t>(st.st_size);
    w[kMtime] = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    w[kMtimeNs] = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    w[kCtime] = static_cast<std::uint64_t>(st.st_ctim.tv_sec);
    w[kCtimeNs] = static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
    return w;
}

bool same_file(const std::vector<std::uint64_t>& facts, const struct stat& st)
{
    const std::vector<std::uint64_t> now = identity_of(st);
    return std::equal(now.begin() + kDev, now.begin() + kForm, facts.begin() + kDev);
}

// The facts an earlier read gave, as words; false with ValueError set for bytes that are no such facts.
bool facts_of(PyObject* given, std::vector<std::uint64_t>& out)
{
    static const char* const message = "facts must be the facts read_daily_files gave for the file, or None";
    if (!PyBytes_Check(given)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(PyBytes_Size(given));
    const std::size_t n = size / 8;
    if (size % 8 == 0 && n >= kHead) {
        out.resize(n);
        std::memcpy(out.data(), PyBytes_AsString(given), size);
        const std::uint64_t ncols = out[kNcols], nout = out[kNout], nyears = out[kNyears];
        if (out[kMark] == kFactsMark && out[kForm] < std::size(kTemplates) && ncols <= n && nout <= ncols &&
            nyears <= n && n == kHead + ncols + nout + 2 * nyears) {
            return true;
        }
    }
    PyErr_SetString(PyExc_ValueError, message);
    return false;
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
    // The file's bytes at `offset`, up to a block and to byte `stop`, after those held; false on a read error.
    bool read(int fd, std::size_t offset, std::size_t stop, std::size_t& got)
    {
        const std::size_t room = std::min(kMaxLine + 1 + kBlock - size_, stop > offset ? stop - offset : 0);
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
    std::string path;
    std::vector<std::uint64_t> given_facts;  // the caller's, as words (empty: none)
    glue::Ref given;                         // the caller's facts object
    int fd = -1;                             // open from the opening stage to the end of the read
    bool opened = false;                     // opened here: a regular file inside the root
    bool found = false;                      // its header line found
    std::string header;                      // without a byte-order mark or line end
    bool known = false;                      // the caller has laid out that header
    Layout layout;
    std::size_t capacity = 0;
    glue::Ref times, values;
    DailyResult r;
    bool taken = false;
    struct stat st {};
    bool settled = false;                    // last changed a while before the read began
    bool spanned = false;                    // the caller's facts hold: only the span is read
    std::vector<std::uint64_t> facts;        // those that hold, else those this read learns
    std::uint64_t from = 0, to = 0;          // with facts: the span of lines read
};


// The range's span of a file's lines by its facts: from the first year's first line to the line after its last.
void span_of(DailyFile& f, const DayRange& range)
{
    const std::vector<std::uint64_t>& w = f.facts;
    const std::size_t first = kHead + w[kNcols] + w[kNout];
    const std::uint64_t end = w[kSize];
    f.from = f.to = end;
    for (std::size_t k = first; k + 1 < w.size(); k += 2) {
        const auto year = static_cast<std::int64_t>(w[k]);
        if (year >= range.first / 10000 && f.from == end) f.from = w[k + 1];
        if (year > range.last / 10000) {
            f.to = w[k + 1];
            break;
        }
    }
    // Offsets of the file as it was: a line starts after the header, none past the end.
    if (end == 0) {
        f.from = f.to = 0;
        return;
    }
    f.from = std::clamp<std::uint64_t>(f.from, 1, end);
    f.to = std::clamp<std::uint64_t>(f.to, f.from, end);
}

ssize_t pread_all(int fd, char* into, std::size_t n, std::size_t offset)
{
    ssize_t got;
    do {
        got = ::pread(fd, into, n, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

// Opens one file without the GIL, as the Python reader opens it: a regular file whose descriptor lies inside
// `root` (asked of the kernel after the open, so no link swapped meanwhile leads elsewhere), and finds its
// header line. Any failure leaves the file to the Python reader, which gives that failure's own error.
void open_file(DailyFile& f, const std::string& root)
{
    f.fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", f.fd);
    std::string where(4096, '\0');
    const ssize_t n = ::readlink(link, where.data(), where.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= where.size()) return;
    where.resize(static_cast<std::size_t>(n));
    const bool slash = !root.empty() && root.back() == '/';
    if (where.size() <= root.size() || where.compare(0, root.size(), root) != 0 ||
        (!slash && where[root.size()] != '/')) {
        return;
    }
    if (stat_fd(f.fd, &f.st) != 0 || !S_ISREG(f.st.st_mode)) return;
    f.opened = true;
    // The header line: a short read finds it, a long header takes a second.
    std::string head(4096, '\0');
    for (;;) {
        const ssize_t got = pread_all(f.fd, head.data(), head.size(), 0);
        if (got < 0) return;
        const std::string_view all(head.data(), static_cast<std::size_t>(got));
        const std::size_t start = all.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
        const std::size_t nl = all.find('\n', start);
        if (nl != std::string_view::npos && nl <= kMaxLine) {
            std::string_view line = all.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            f.header.assign(line);
            f.found = true;
            return;
        }
        if (static_cast<std::size_t>(got) < head.size() || head.size() > kMaxLine) return;
        head.assign(kMaxLine + 5, '\0');
    }
}

// With the GIL again: the caller's layout and facts for an opened file, and its arrays, made for every row
// the bytes to read allow (the pages of rows never kept are never touched; the arrays are cut to the rows
// kept at the end). False with an exception set.
bool prepare(DailyFile& f, const std::vector<KnownLayout>& known, const DayRange& range, std::int64_t began)
{
    if (!f.opened || !f.found) return true;
    const KnownLayout* k = find_layout(known, f.header);
    f.known = k != nullptr;
    if (k == nullptr || !k->usable) return true;
    copy_layout(k->layout, f.layout);
    const std::size_t ncols = f.layout.ncols;
    const struct stat& st = f.st;
    const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    const std::int64_t settled_before = began - kSettledSeconds * 1000000000;
    f.settled = ns(st.st_mtim) < settled_before && ns(st.st_ctim) < settled_before;
    const std::vector<std::uint64_t>& given = f.given_facts;
    if (!given.empty() && same_file(given, st) && given[kNcols] == ncols && given[kNout] == f.layout.nout &&
        std::equal(f.layout.out_of.begin(), f.layout.out_of.end(), given.begin() + kHead,
                   [](int out, std::uint64_t word) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(out)) == word; })) {
        f.facts = std::move(f.given_facts);
        f.spanned = true;
        f.layout.form = kTemplates[f.facts[kForm]];
        span_of(f, range);
    }
    const std::size_t nout = f.layout.nout;
    const std::size_t bytes = f.spanned ? static_cast<std::size_t>(f.to - f.from) : static_cast<std::size_t>(st.st_size);
    f.capacity = (bytes + 1) / (8 + ncols) + 1;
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

// Reads one prepared file, without the GIL: its rows of the range into its arrays, every other row checked; with
// facts given, only the lines of the range's span. A file grown since its size was asked, one whose header is
// no longer the caller's, or one changed since its facts were learnt, is not taken.
void read_file(DailyFile& f, const DayRange& range)
{
    if (!f.taken) return;
    DailyResult& r = f.r;
    Buffer buf;
    const bool spanned = f.spanned;
    std::size_t offset = 0, got = 0, done = 0, at = 0;  // `at`: the file offset of the buffer's first byte
    const std::size_t stop = spanned ? static_cast<std::size_t>(f.to) : std::numeric_limits<std::size_t>::max();
    bool taken = true;
    if (spanned) {
        const std::size_t first = kHead + f.facts[kNcols];
        r.whole.assign(f.facts.begin() + static_cast<std::ptrdiff_t>(first),
                       f.facts.begin() + static_cast<std::ptrdiff_t>(first + f.layout.nout));
        // The span starts a line: the byte before it ends the line above.
        if (f.from < f.to) {
            at = static_cast<std::size_t>(f.from) - 1;
            taken = buf.read(f.fd, at, stop, got) && got > 0 && buf.data()[0] == '\n';
            done = 1;
        }
        offset = at + got;
    } else {
        r.whole.assign(f.layout.nout, 1);
        // The first block holds the header line (no line is longer than kMaxLine, far less than a block).
        taken = buf.read(f.fd, 0, stop, got);
        const std::string_view all(buf.data(), buf.size());
        const std::size_t start = all.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
        const std::size_t nl = all.find('\n', start);
        if (nl == std::string_view::npos || nl > kMaxLine) taken = false;
        if (taken) {
            std::string_view head = all.substr(start, nl - start);
            if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
            taken = head == f.header;
        }
        done = taken ? nl + 1 : 0;
        offset = got;
    }
    const Sink sink{reinterpret_cast<std::int64_t*>(PyByteArray_AsString(f.times.get())),
                    reinterpret_cast<double*>(PyByteArray_AsString(f.values.get())), f.capacity};
    // `buf` from `done` on: the lines not parsed yet, the last of them perhaps still open.
    bool eof = got == 0 || offset >= stop;
    while (taken) {
        const std::string_view held(buf.data(), buf.size());
        const std::size_t cut = eof ? held.size() : held.rfind('\n');
        if (eof || (cut != std::string_view::npos && cut >= done)) {
            const std::size_t upto = eof ? cut : cut + 1;
            if (upto > done && !parse_daily(buf.data() + done, buf.data() + upto, at + done, f.layout, sink, range, r)) {
                taken = false;
                break;
            }
            done = upto;
        }
        if (eof) break;
        buf.drop(done);
        at += done;
        done = 0;
        // A line longer than kMaxLine: the block reader names it.
        if (buf.size() > kMaxLine || !buf.read(f.fd, offset, stop, got)) {
            taken = false;
            break;
        }
        offset += got;
        eof = got == 0 || offset >= stop;
    }
    // Facts hold for the bytes read only if the file is the same after the read as before it.
    struct stat after {};
    const bool unchanged = stat_fd(f.fd, &after) == 0 && same_file(identity_of(f.st), after);
    if (spanned) {
        f.taken = taken && unchanged;
    } else {
        // No rows at all: the exact reader knows what such a file gives.
        f.taken = taken && r.seen > 0;
        if (f.taken && unchanged && f.settled && r.ordered) {
            std::vector<std::uint64_t>& w = f.facts;
            w = identity_of(f.st);
            w[kForm] = static_cast<std::uint64_t>(
                std::find(std::begin(kTemplates), std::end(kTemplates), f.layout.form) - std::begin(kTemplates));
            w[kNcols] = f.layout.ncols;
            w[kNout] = f.layout.nout;
            w[kNyears] = r.years.size();
            for (int out : f.layout.out_of) w.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(out)));
            for (unsigned char whole : r.whole) w.push_back(whole);
            for (const YearStart& y : r.years) {
                w.push_back(static_cast<std::uint64_t>(y.year));
                w.push_back(y.offset);
            }
        }
    }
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
    if (!f.opened) return glue::Ref::steal(Py_BuildValue("{snsO}", "rows", Py_ssize_t{-1}, "opened", Py_False));
    if (f.found && !f.known) {
        // A header the caller has not laid out: it does, and asks again.
        return glue::Ref::steal(Py_BuildValue("{snsy#}", "rows", Py_ssize_t{-1}, "header", f.header.data(),
                                              static_cast<Py_ssize_t>(f.header.size())));
    }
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
    glue::Ref facts = f.spanned ? glue::Ref::borrow(f.given.get()) : glue::Ref();
    if (!facts && !f.facts.empty()) {
        facts = glue::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(f.facts.data()),
                                                           static_cast<Py_ssize_t>(f.facts.size() * 8)));
        if (!facts) return {};
    }
    if (!facts) facts = glue::none();
    glue::Ref header =
        glue::Ref::steal(PyBytes_FromStringAndSize(f.header.data(), static_cast<Py_ssize_t>(f.header.size())));
    if (!header) return {};
    glue::Ref result = glue::Ref::steal(PyDict_New());
    if (!result) return {};
    const std::pair<const char*, PyObject*> items[] = {
        {"rows", rows.get()},
        {"layout", header.get()},
        {"times", f.times.get()},
        {"values", f.values.get()},
        {"whole", ints.get()},
        {"int64", all_whole ? Py_True : Py_False},
        {"form", text.get()},
        {"rising", f.r.rising ? Py_True : Py_False},
        {"facts", facts.get()},
    };
    for (const auto& [key, value] : items) {
        if (PyDict_SetItemString(result.get(), key, value) < 0) return {};
    }
    return result;
}

}  // namespace

// Several daily files in one call, so that the GIL is let go twice for all of them: to open each and find its
// header, then to read them.
glue::Ref read_daily_files(PyObject*, const glue::Args& a)
{
    std::string_view root_text;
    if (!PyUnicode_Check(a[0]) || !glue::utf8(a[0], root_text) || root_text.empty() || root_text[0] != '/') {
        PyErr_SetString(PyExc_TypeError, "root must be an absolute path (str)");
        return {};
    }
    const std::string root(root_text);
    PyObject* items = a[1];
    PyObject* layouts = a[2];
    DayRange range{};
    if (!as_int64(a[3], "first_day must be an int (the day as YYYYMMDD)", range.first) ||
        !as_int64(a[4], "last_day must be an int (the day as YYYYMMDD)", range.last)) {
        return {};
    }
    std::vector<KnownLayout> known;
    if (!known_layouts(layouts, known)) return {};
    const Py_ssize_t count = PyList_Size(items);
    std::vector<DailyFile> files(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GetItem(items, i);
        DailyFile& f = files[static_cast<std::size_t>(i)];
        std::string_view path;
        if (!PyTuple_CheckExact(item) || PyTuple_Size(item) != 2 || !PyUnicode_Check(PyTuple_GetItem(item, 0)) ||
            !glue::utf8(PyTuple_GetItem(item, 0), path)) {
            PyErr_SetString(PyExc_TypeError, "files must be a list of (path, facts) tuples");
            return {};
        }
        f.path.assign(path);
        if (f.path.find('\0') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "a path must not hold a NUL byte");
            return {};
        }
        PyObject* given = PyTuple_GetItem(item, 1);
        if (given != Py_None) {
            if (!facts_of(given, f.given_facts)) return {};
            f.given = glue::Ref::borrow(given);
        }
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    {
        glue::Gil::Released unlocked;
        for (DailyFile& f : files) open_file(f, root);
    }
    bool ok = true;
    const std::int64_t began = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    for (DailyFile& f : files) ok = ok && prepare(f, known, range, began);
    {
        glue::Gil::Released unlocked;
        for (DailyFile& f : files) {
            if (ok) read_file(f, range);
            if (f.fd >= 0) ::close(f.fd);
            f.fd = -1;
        }
    }
    if (!ok) return {};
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
