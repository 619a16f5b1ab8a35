// Row parse: every data line checked and parsed straight into the column arrays: the time cell in one of the
// fixed forms, the wanted cells as decimal numbers (any count of digits, a sign, an exponent), each the
// correctly rounded double of its text, the other cells only for their bytes. One pass; every byte is looked
// at once.
#include "reader.hpp"

#include "pow10.hpp"

#include <locale.h>
#include <stdlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <array>
#include <limits>

namespace daybars {

namespace {

// ---------------------------------------------------------------- times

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
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1) return false;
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

// A cell in form `t` (already matched) as year * 10000 + month * 100 + day, its calendar date checked as
// parse_time checks it (and its time of day); -1 for no such calendar time. Cheaper than its nanoseconds: a
// row of a day outside the range is only checked.
std::int64_t date_key(const char* p, std::string_view t)
{
    const bool compact = t.size() == 8;
    const int year = two(p) * 100 + two(p + 2);
    const int month = two(p + (compact ? 4 : 5));
    const int day = two(p + (compact ? 6 : 8));
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1) return -1;
    if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return -1;
    std::int64_t ns;
    if (t.size() >= 16 && !clock_time(p, t, ns)) return -1;
    return std::int64_t{year} * 10000 + std::int64_t{month} * 100 + day;
}

// ---------------------------------------------------------------- cells

// Where a cell ends: a comma, a line end, or the end of the bytes.
inline bool stop(const char* c, const char* end) { return c == end || *c == ',' || *c == '\n' || *c == '\r'; }

// Steps `c`, just past a row's last cell, onto its line end: the end of the bytes or a newline, before which a
// carriage return may stand. False for a carriage return anywhere else.
inline bool line_end(const char*& c, const char* end)
{
    if (c < end && *c == '\r') {
        if (c + 1 == end || c[1] != '\n') return false;
        ++c;
    }
    return true;
}

// The time form of the cell at p: one of kTemplates, or empty for a form the reader does not take.
std::string_view form_of(const char* p, const char* end)
{
    const char* c = p;
    while (!stop(c, end)) ++c;
    const std::string_view cell(p, static_cast<std::size_t>(c - p));
    for (std::string_view t : kTemplates) {
        if (fits(cell, t)) return t;
    }
    return {};
}

// Every power of ten a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr long kExactPow10 = 22;
constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 53;

enum class Cell : unsigned char { Empty, Whole, Decimal, Refused };

// The C locale, whatever the process's: its strtod reads a point as the decimal mark. Null when it cannot be had.
locale_t c_locale()
{
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// The correctly rounded double of the number text [from, to), whose form is checked: glibc's strtod rounds
// exactly, whatever the count of digits. The text is followed by a byte that ends it (a comma, a line end, or
// the string's terminating NUL). False for a number too large for a double, which the exact reader refuses.
bool rounded(const char* from, const char* to, double& out)
{
    const locale_t c = c_locale();
    if (c == static_cast<locale_t>(nullptr)) return false;
    char* stopped = nullptr;
    out = ::strtod_l(from, &stopped, c);
    return stopped == to && !std::isinf(out);
}

// The double nearest m * 10**e10 (m < 2**64 exactly the decimal's digits), by Eisel and Lemire's method: m times
// the 128-bit mantissa of the power, its top 54 bits rounded to 53. False where those bits cannot decide (a
// product too close to halfway between two doubles, a subnormal, zero's neighbours, past the largest double),
// which strtod then reads.
bool eisel_lemire(std::uint64_t m, long e10, bool negative, double& out)
{
    if (m == 0) {
        out = negative ? -0.0 : 0.0;
        return true;
    }
    if (e10 < daybars::kPow10TableFirst || e10 > daybars::kPow10TableLast) return false;
    const daybars::Pow10Mantissa& power = daybars::kPow10Mantissas[e10 - daybars::kPow10TableFirst];
    const int zeros = __builtin_clzll(m);
    m <<= zeros;
    // The binary exponent of the result: log2(10) as 217706 / 2**16, plus the double's bias.
    std::uint64_t exponent =
        static_cast<std::uint64_t>(((217706 * e10) >> 16) + 64 + 1023) - static_cast<std::uint64_t>(zeros);
    using u128 = unsigned __int128;
    const u128 first = static_cast<u128>(m) * power.high;
    std::uint64_t high = static_cast<std::uint64_t>(first >> 64), low = static_cast<std::uint64_t>(first);
    if ((high & 0x1FF) == 0x1FF && low + m < m) {
        // The truncated power may have cost a carry into the bits kept: the next 64 bits of it decide.
        const u128 second = static_cast<u128>(m) * power.low;
        const std::uint64_t second_high = static_cast<std::uint64_t>(second >> 64);
        std::uint64_t merged_high = high;
        const std::uint64_t merged_low = low + second_high;
        if (merged_low < low) ++merged_high;
        if ((merged_high & 0x1FF) == 0x1FF && merged_low + 1 == 0 && static_cast<std::uint64_t>(second) + m < m) {
            return false;
        }
        high = merged_high;
        low = merged_low;
    }
    const std::uint64_t top = high >> 63;
    std::uint64_t mantissa = high >> (top + 9);
    exponent -= 1 ^ top;
    if (low == 0 && (high & 0x1FF) == 0 && (mantissa & 3) == 1) return false;  // exactly halfway, perhaps
    mantissa += mantissa & 1;
    mantissa >>= 1;
    if (mantissa >> 53) {
        mantissa >>= 1;
        ++exponent;
    }
    if (exponent - 1 >= 0x7FF - 1) return false;  // a subnormal, or too large
    const std::uint64_t bits = exponent << 52 | (mantissa & ((std::uint64_t{1} << 52) - 1)) |
                               (negative ? std::uint64_t{1} << 63 : 0);
    std::memcpy(&out, &bits, sizeof out);
    return true;
}

// Reads digits from `c` into `m` (the first 19 significant ones; `significant` counts them all).
inline void digits(const char*& c, const char* end, std::uint64_t& m, std::size_t& significant)
{
    for (unsigned d; c < end && (d = static_cast<unsigned char>(*c) - 48u) <= 9u; ++c) {
        if (significant || d) ++significant;
        if (significant <= 19) m = m * 10 + d;
    }
}

// A number as pandas reads it: [+-]D+ (whole), or a decimal: [+-]D*.D* with a digit on one side of the point
// at least, then an exponent [eE][+-]D+ if any (which also makes D+ a decimal); empty is NaN. Read from `c` up
// to the comma or line end that closes it, where `c` is left. Whole numbers are read as integers, exact below
// 2**53. A decimal of at most 19 significant digits under 2**53, times or over a power of ten up to 1e22, is
// one exact operation and so one rounding, as float() rounds it; any other of at most 19 significant digits
// goes by Eisel and Lemire's method, and what that cannot decide (and longer ones) by strtod. Each way the
// double is the one its text names.
Cell parse_number(const char*& c, const char* end, double& out)
{
    if (stop(c, end)) {
        out = std::numeric_limits<double>::quiet_NaN();
        return Cell::Empty;
    }
    const char* const text = c;
    const bool negative = *c == '-';
    c += negative || *c == '+';
    std::uint64_t m = 0;
    std::size_t significant = 0;
    const char* const whole = c;
    digits(c, end, m, significant);
    const std::size_t whole_digits = static_cast<std::size_t>(c - whole);
    std::size_t fraction_digits = 0;
    bool decimal = false;
    if (c < end && *c == '.') {
        decimal = true;
        const char* const fraction = ++c;
        digits(c, end, m, significant);
        fraction_digits = static_cast<std::size_t>(c - fraction);
    }
    if (whole_digits + fraction_digits == 0) return Cell::Refused;
    long exponent = 0;
    if (c < end && (*c == 'e' || *c == 'E')) {
        decimal = true;
        ++c;
        const bool below = c < end && *c == '-';
        c += c < end && (*c == '-' || *c == '+');
        const char* const first = c;
        for (unsigned d; c < end && (d = static_cast<unsigned char>(*c) - 48u) <= 9u; ++c) {
            if (exponent < 100000) exponent = exponent * 10 + d;  // past every double's either way
        }
        if (c == first) return Cell::Refused;
        if (below) exponent = -exponent;
    }
    if (!stop(c, end)) return Cell::Refused;
    if (!decimal) {
        if (whole_digits >= kLongNumber) return Cell::Refused;
        // "-0" is 0 in a column of integers but -0.0 in a column of decimals, decided per file by the exact reader.
        if (negative && m == 0) return Cell::Refused;
        out = negative ? -static_cast<double>(m) : static_cast<double>(m);
        return Cell::Whole;
    }
    const long scale = exponent - static_cast<long>(fraction_digits);
    if (significant <= 19 && m <= kExactMantissa && scale >= -kExactPow10 && scale <= kExactPow10) {
        const double v = scale < 0 ? static_cast<double>(m) / kPow10[-scale] : static_cast<double>(m) * kPow10[scale];
        out = negative ? -v : v;
        return Cell::Decimal;
    }
    if (significant <= 19 && eisel_lemire(m, scale, negative, out)) return Cell::Decimal;
    return rounded(text, c, out) ? Cell::Decimal : Cell::Refused;
}

// The bytes an unconverted cell may hold: those of the numbers and times read here.
constexpr auto kCellBytes = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : {'.', '-', '+', 'e', 'E', ':', ' ', 'T'}) t[c] = true;
    return t;
}();

// Scans an unconverted cell from `c` to the comma or line end that closes it (where `c` is left): only the bytes
// the cells read here hold. Its value is never asked for: any count of digits will do.
bool plain_cell(const char*& c, const char* end)
{
    // A comma or a line end is no cell byte: the scan stops at the cell's end, or at a byte no cell holds.
    while (c < end && kCellBytes[static_cast<unsigned char>(*c)]) ++c;
    return stop(c, end);
}

// The cells from `c` (at the comma before the first of them) to the line's end, none of them wanted: each only
// of cell bytes, as plain_cell takes them. `c` is left at the first byte that is neither a cell byte nor a comma
// (the line end, or a byte no cell holds), `commas` counts the cells passed. Sixteen bytes at a time where SSE2
// is there: a wide file's columns not asked for are most of its bytes.
inline void rest_of_row(const char*& c, const char* end, std::size_t& commas)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (end - c >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        // '0'-'9' and ':' (0x30-0x3a); '+' ',' '-' '.' (0x2b-0x2e); then ' ', 'E', 'T', 'e'.
        const __m128i digits = _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8(0x30)), _mm_set1_epi8(10)), zero);
        const __m128i marks = _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8(0x2b)), _mm_set1_epi8(3)), zero);
        const __m128i others = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('E'))),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('T')), _mm_cmpeq_epi8(v, _mm_set1_epi8('e'))));
        const unsigned taken = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(digits, marks), others)));
        const unsigned comma = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
        if (taken != 0xFFFF) {
            const unsigned before = (1u << __builtin_ctz(~taken & 0xFFFF)) - 1;
            commas += static_cast<std::size_t>(__builtin_popcount(comma & before));
            c += __builtin_ctz(~taken & 0xFFFF);
            return;
        }
        commas += static_cast<std::size_t>(__builtin_popcount(comma));
        c += 16;
    }
#endif
    for (; c < end; ++c) {
        if (*c == ',') {
            ++commas;
        } else if (!kCellBytes[static_cast<unsigned char>(*c)]) {
            return;
        }
    }
}

// A number's cell checked as parse_number would take it, without its value: the cells of rows outside the
// range are read only for the file's verdict (taken or left to the exact reader) and its columns' types. The
// plain forms (digits, one point) are decided here; a sign or an exponent goes to parse_number itself.
Cell check_number(const char*& c, const char* end)
{
    if (stop(c, end)) return Cell::Empty;
    const char* const text = c;
    while (c < end && static_cast<unsigned>(static_cast<unsigned char>(*c) - 48u) <= 9u) ++c;
    const std::size_t whole_digits = static_cast<std::size_t>(c - text);
    if (c < end && *c == '.') {
        const char* const fraction = ++c;
        while (c < end && static_cast<unsigned>(static_cast<unsigned char>(*c) - 48u) <= 9u) ++c;
        // Past 308 whole digits a decimal may be too large for a double: parse_number decides.
        if (whole_digits + static_cast<std::size_t>(c - fraction) == 0 || whole_digits > 308) {
            c = text;
        } else if (stop(c, end)) {
            return Cell::Decimal;
        } else if (*c != 'e' && *c != 'E') {
            return Cell::Refused;
        }
    } else if (whole_digits && whole_digits < kLongNumber && stop(c, end)) {
        return Cell::Whole;
    }
    c = text;
    double ignored;
    return parse_number(c, end, ignored);
}

// The cells of a row after its time, from `c` (at the comma after the time) to its line end, where `c` is left:
// each wanted cell parsed into the sink's row `row` when `keep`, else only checked as parse_number would take it,
// its column's whole-number flag kept in `whole`; each other cell only for its bytes. False when the exact reader
// must read the file: a cell it would not take, more or fewer cells than names, a stray carriage return.
bool row_cells(const char*& c, const char* end, const Layout& layout, const Sink& sink, std::size_t row, bool keep,
               std::vector<unsigned char>& whole)
{
    std::size_t col = 1;
    while (c < end && *c == ',') {
        if (col > layout.last_wanted) {
            rest_of_row(c, end, col);  // each comma one more cell
            if (c < end && *c != '\n' && *c != '\r') return false;  // a byte no cell holds
            break;
        }
        if (col >= layout.ncols) return false;  // more cells than names
        ++c;
        const int out = layout.out_of[col];
        if (out >= 0) {
            Cell kind;
            if (keep) {
                double v;
                kind = parse_number(c, end, v);
                sink.values[static_cast<std::size_t>(out) * sink.stride + row] = v;
            } else {
                kind = check_number(c, end);
            }
            if (kind == Cell::Refused) return false;
            if (kind != Cell::Whole) whole[static_cast<std::size_t>(out)] = 0;
        } else if (!plain_cell(c, end)) {
            return false;
        }
        ++col;
    }
    return col == layout.ncols && line_end(c, end);
}

}  // namespace

// Checks and parses a daily file's data lines [p, end), whole lines each (the last may lack its line end only
// at the end of the file): a row whose day lies in the range goes into the sink, the others are only checked.
// The rows may come in any order; each is kept or not by its own time. False when the exact reader must read
// the file.
bool parse_daily(const char* p, const char* end, std::uint64_t origin, Layout& layout, const Sink& sink,
                 const DayRange& range, DailyResult& r)
{
    std::string_view form = layout.form;
    const char* const base = p;
    while (p < end) {
        if (*p == '\n' || *p == '\r') return false;  // a blank line, which pandas skips
        if (form.empty()) {
            form = form_of(p, end);
            if (form.empty()) return false;
            layout.form = form;
        }
        const std::size_t width = form.size();
        if (static_cast<std::size_t>(end - p) < width || !stop(p + width, end)) return false;
        if (!fits(std::string_view(p, width), form)) return false;
        const std::int64_t key = date_key(p, form);
        if (key < 0) return false;
        if (r.ordered) {
            if (r.seen > 0 && key < r.last_day) {
                r.ordered = false;
                r.years.clear();
            } else if (r.years.empty() || key / 10000 > r.years.back().year) {
                r.years.push_back({key / 10000, origin + static_cast<std::uint64_t>(p - base)});
            }
            r.last_day = key;
        }
        const bool keep = key >= range.first && key <= range.last;
        const std::size_t at = r.rows;
        if (keep) {
            std::int64_t ns = 0;
            parse_time(p, form, ns);
            if (at >= sink.stride) return false;  // more rows than the file's size allowed for: it grew
            if (at > 0 && ns <= r.last) r.rising = false;
            r.last = ns;
            sink.times[at] = ns;
        }
        const char* c = p + width;
        if (!row_cells(c, end, layout, sink, at, keep, r.whole)) return false;
        if (static_cast<std::size_t>(c - p) > kMaxLine) return false;  // the block reader names the line
        r.rows += keep;
        ++r.seen;
        p = c < end ? c + 1 : end;
    }
    return true;
}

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
            form = form_of(p, end);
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
        if (!row_cells(c, end, layout, sink, at + row, true, r.whole)) return false;
        ++row;
        p = c < end ? c + 1 : end;
    }
    layout.form = form;
    r.rows = row;
    return true;
}

}  // namespace daybars
