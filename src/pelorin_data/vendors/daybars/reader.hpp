// localcsv's compiled reader of day files, split by stage as pyarrow's CSV reader is: open and check
// (open.cpp), header layout (layout.cpp), row parse (rows.cpp), column sink (sink.cpp), result (module.cpp);
// daily files, one file for every day of a ticker, are read a range of days at a time (daily.cpp).
// This header holds what the stages share: the reader's limits and the records handed from one to the next.
#pragma once

#include "glue.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace daybars {

// The block reader's block and its longest line; the Python readers take them, and the limits below, from here.
constexpr std::size_t kBlock = std::size_t{2} << 20;
constexpr std::size_t kMaxLine = std::size_t{64} << 10;
// A file larger than this is not read here, nor held whole anywhere: the caller reads it block by block.
constexpr std::size_t kLargeFile = std::size_t{32} << 20;
// A whole number of this many digits or more is left to the exact reader: past 2**53 a double does not hold it,
// and past int64 pandas gives it another type.
constexpr std::size_t kLongNumber = 16;

enum class Bad : unsigned char { None, Nul, Long };

// The years whose every time a nanosecond timestamp holds (1677-09-21 to 2262-04-11: the whole years within).
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

// "d" is a digit; every other byte stands for itself. The first the first data row fits is the file's form.
inline constexpr std::string_view kTemplates[] = {
    "dddd-dd-dd dd:dd:dd", "dddd-dd-ddTdd:dd:dd", "dddd-dd-dd dd:dd", "dddd-dd-ddTdd:dd", "dddd-dd-dd", "dddddddd",
};

struct File {
    std::string name;
    std::string bytes;
    bool usable = false;     // opened as a regular file and read whole
    std::size_t body = 0;    // where the first data line starts
    std::string header;      // the header line, without a byte-order mark or line end
    Py_ssize_t rows = -1;    // rows taken, -1: left to the exact reader
};

struct Layout {
    std::size_t ncols = 0;          // header names
    std::vector<int> out_of;        // header position -> output column, -1 for one not wanted
    std::size_t nout = 0;           // output columns
    std::string_view form;          // the time form, once a file with rows has shown it
    std::size_t last_wanted = 0;    // the last header position wanted: the cells after it are only checked
};

// `to` made the same layout as `from`. Not by copying the vector: its copy would call a libstdc++ function newer
// than the wheel's policy allows (std::__throw_bad_array_new_length, GLIBCXX_3.4.29).
inline void copy_layout(const Layout& from, Layout& to)
{
    to.ncols = from.ncols;
    to.nout = from.nout;
    to.form = from.form;
    to.last_wanted = from.last_wanted;
    to.out_of.assign(from.out_of.size(), -1);
    std::copy(from.out_of.begin(), from.out_of.end(), to.out_of.begin());
}

// A header the caller has laid out: its positions, or none for files the exact reader must read.
struct KnownLayout {
    std::string header;
    bool usable = false;
    Layout layout;
};

struct Sink {
    std::int64_t* times;
    double* values;
    std::size_t stride;  // rows per output column
};

// The days a daily read keeps, each as year * 10000 + month * 100 + day: a row is kept when its day lies in
// [first, last].
struct DayRange {
    std::int64_t first, last;
};

// Where a year's rows start in a daily file whose days never fall: the lines of a range of years are one span.
struct YearStart {
    std::int64_t year;
    std::uint64_t offset;  // of its first line, in the file
};

struct DailyResult {
    std::size_t rows = 0;               // rows kept, in the sink from row 0
    std::size_t seen = 0;               // data rows checked, kept or not
    std::vector<unsigned char> whole;   // per output column, over every row: only whole numbers, no empty cell
    bool rising = true;                 // the kept rows' times rise
    std::int64_t last = 0;
    bool ordered = true;                // no row's day before the row above's, over every row checked
    std::int64_t last_day = 0;
    std::vector<YearStart> years;       // while ordered: each year's first line
};

struct FileResult {
    std::size_t rows = 0;
    std::vector<unsigned char> whole;  // per output column: only whole numbers, no empty cell
    bool rising = true;
    std::int64_t first = 0, last = 0;
};

// ---------------------------------------------------------------- the stages

// Open and check: fstatat without following a link (see open.cpp).
int stat_at(int dir, const char* name, struct stat* st);
int stat_fd(int fd, struct stat* st);
// Reads one file; false when it is no regular file that could be read (the exact reader reports why).
bool load(int folder, File& f, Bad& bad, std::size_t& bad_line);

// Header layout: the output columns a header's positions name, a tuple of distinct ints in [1, ncols); the
// errors name `what` (see layout.cpp).
bool read_positions(PyObject* positions, std::size_t ncols, const char* not_tuple, const char* what, Layout& layout);
// The caller's layouts, a dict of header line (bytes) -> positions or None; false with an exception set.
bool known_layouts(PyObject* layouts, std::vector<KnownLayout>& out);
// The layout of a header line, or null for one the caller has not laid out.
const KnownLayout* find_layout(const std::vector<KnownLayout>& known, std::string_view header);

// Row parse: one file's data lines into the sink from row `at`; false when the exact reader must read it.
bool parse_file(const File& f, Layout& layout, const Sink& sink, std::size_t at, FileResult& r);

// A daily file's data lines [p, end) (whole lines; `p` at byte `origin` of the file), the rows of days in the
// range into the sink, the others only checked; false when the exact reader must read the file.
bool parse_daily(const char* p, const char* end, std::uint64_t origin, Layout& layout, const Sink& sink,
                 const DayRange& range, DailyResult& r);

// Daily files: the rows of a range of days of each (see daily.cpp).
inline constexpr glue::Param kReadDailyParams[] = {glue::arg("root"), glue::arg("files", glue::Type::List),
                                                   glue::arg("layouts", glue::Type::Dict), glue::arg("first_day"),
                                                   glue::arg("last_day")};
inline constexpr glue::Signature kReadDaily{"read_daily_files", kReadDailyParams};
glue::Ref read_daily_files(PyObject* module, const glue::Args& a);

// Column sink: the rows a file of `size` bytes can hold, page advice over the arrays.
std::size_t room_for(std::size_t size, std::size_t ncols);
extern const int kHugePages;  // MADV_HUGEPAGE, or -1 where there is none
void advise(PyObject* array, std::size_t from, int advice);

}  // namespace daybars
