// Open and check: each file opened under the ticker folder's descriptor (never following a link), read in
// blocks that are checked as they come (NUL bytes, overlong lines: the same rule and the same line numbers as
// the Python block reader), and its header line found.
#include "reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>
#include <algorithm>

namespace daybars {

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

namespace {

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

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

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
    if (static_cast<std::size_t>(st.st_size) > kLargeFile) return false;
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

}  // namespace daybars
