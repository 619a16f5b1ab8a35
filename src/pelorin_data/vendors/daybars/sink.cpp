// Column sink: the arrays the rows are parsed into, made once at the size the files allow.
#include "reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace daybars {

#ifdef MADV_HUGEPAGE
const int kHugePages = MADV_HUGEPAGE;
#else
const int kHugePages = -1;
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

// No row is shorter than the shortest time form and a comma per further name, plus its line end: the rows
// a file of `size` bytes can hold. A file larger than kLargeFile is given no room.
std::size_t room_for(std::size_t size, std::size_t ncols)
{
    return size > kLargeFile ? 0 : (size + 1) / (8 + ncols);
}

}  // namespace daybars
