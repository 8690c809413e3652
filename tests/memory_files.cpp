/*
 * Builds FILE streams for the tests from byte vectors. On glibc, inputs are fmemopen streams over
 * a copy of the bytes, sinks are open_memstream buffers, a full sink is an unbuffered /dev/full,
 * and a failing input is an fopencookie stream whose reader returns EIO at a set byte. On other
 * hosts, temporary files take the place of memory streams, and open_failing and a full sink give
 * null, which tests look for through FAILING_FILES. Each `storage` and FailingInput must outlive
 * the FILE made from it.
 */
#include "memory_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

Bytes to_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

#if defined(__GLIBC__)
std::FILE* open_bytes(const Bytes& bytes, Bytes& storage) {
    // fmemopen reads this buffer in place, so the caller keeps `storage` alive until the FILE is
    // closed.
    storage = bytes;
    storage.push_back(0);  // keeps data() valid for empty input; not part of the file
    return fmemopen(storage.data(), bytes.size(), "rb");
}

void open_sink(Sink& sink, bool full) {
    if (!full) {
        // The stream sets sink.data and sink.size itself; they are final only once it is flushed
        // or closed.
        sink.file = open_memstream(&sink.data, &sink.size);
        return;
    }
    sink.file = std::fopen("/dev/full", "wb");
    if (sink.file != nullptr) {
        std::setvbuf(sink.file, nullptr, _IONBF, 0);  // so the very first write fails
    }
}

Bytes close_sink(Sink& sink) {
    // Closed first so data and size hold everything written; the memstream buffer is then freed
    // here. On /dev/full both stay null, giving an empty result.
    std::fclose(sink.file);
    Bytes written(sink.data, sink.data + sink.size);
    std::free(sink.data);
    sink = {};
    return written;
}

namespace {

// Hands out bytes until `good`, then fails with EIO while bytes remain. With good = 5000, a
// request of 4096 at at = 4096 gets 904 bytes and the next one fails; with good at or past the
// size, the reader returns 0 at the end, which stdio takes as end of file.
ssize_t read_failing(void* cookie, char* buf, std::size_t n) {
    auto& in = *static_cast<FailingInput*>(cookie);
    if (in.at == in.good && in.at < in.bytes.size()) {
        errno = EIO;
        return -1;
    }
    // `at` never passes `good` or the size, so none of these differences can wrap.
    n = std::min({n, in.bytes.size() - in.at, in.good - in.at});
    if (n > 0) {
        std::memcpy(buf, in.bytes.data() + in.at, n);
    }
    in.at += n;
    return static_cast<ssize_t>(n);
}

}  // namespace

std::FILE* open_failing(FailingInput& in) {
    // A reader alone: writing, seeking and closing have no callbacks.
    return fopencookie(&in, "rb", cookie_io_functions_t{read_failing, nullptr, nullptr, nullptr});
}

#else
// No memory streams: temporary files, removed again when closed.
namespace {
std::string temporary_path() {
    // The counter keeps names apart only within one process.
    static unsigned counter = 0;
    return (std::filesystem::temp_directory_path() /
            ("deltawright_test_" + std::to_string(counter++) + ".bin"))
        .string();
}
}  // namespace

std::FILE* open_bytes(const Bytes& bytes, Bytes& storage) {
    storage.clear();
    const std::string path = temporary_path();
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    // Aborts instead of returning null, so a test never runs on half-written input.
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::abort();
    }
    std::rewind(file);
    std::remove(path.c_str());  // where the system cannot remove an open file, it stays behind
    return file;
}

void open_sink(Sink& sink, bool full) {
    if (full) {
        return;  // no such device here: the file stays null
    }
    sink.path = temporary_path();
    sink.file = std::fopen(sink.path.c_str(), "w+b");
}

Bytes close_sink(Sink& sink) {
    // Flushed and rewound so the bytes written can be read back one at a time from the start.
    std::fflush(sink.file);
    std::rewind(sink.file);
    Bytes written;
    int c = 0;
    while ((c = std::fgetc(sink.file)) != EOF) {
        written.push_back(static_cast<std::uint8_t>(c));
    }
    std::fclose(sink.file);
    std::remove(sink.path.c_str());
    sink = {};
    return written;
}

std::FILE* open_failing(FailingInput&) {
    // No cookie streams here; the tests that need one skip on FAILING_FILES.
    return nullptr;
}

#endif
