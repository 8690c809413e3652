// In-memory files for the tests, on every host: inputs that hold bytes,
// sinks that collect them, and inputs and sinks that fail on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(const std::string& s);

// In-memory files, on every host: a FILE that reads `bytes` (kept alive in
// `storage`), and a sink FILE that collects what is written to it.
std::FILE* open_bytes(const Bytes& bytes, Bytes& storage);
struct Sink {
    std::FILE* file = nullptr;
    char* data = nullptr;
    std::size_t size = 0;
    std::string path;  // where no memory stream exists: a temporary file
};
// With `full`, every write to the sink fails (disk full), where FAILING_FILES.
void open_sink(Sink& sink, bool full = false);
Bytes close_sink(Sink& sink);  // closes the sink and returns what was written

// Files that fail on demand, where the C library can make them (glibc's
// fopencookie and /dev/full); elsewhere the tests that need them skip.
#if defined(__GLIBC__)
inline constexpr bool FAILING_FILES = true;
#else
inline constexpr bool FAILING_FILES = false;
#endif
// An input holding `bytes` whose reads fail (EIO) once `good` bytes have been
// read, or never when good >= bytes.size().
struct FailingInput {
    Bytes bytes;
    std::size_t good;
    std::size_t at = 0;
};
std::FILE* open_failing(FailingInput& in);
