/*
 * Holds the messages and small checks that the applier's modes share. Each say_ function writes
 * one message, and some also return the exit status that goes with it, so a mode can report and
 * end in one step. Inputs are opened by name, with `-` meaning standard input. A refused output
 * names the role of the input it collides with, from a table the caller passes. Seals are checked
 * size first, then digest, and sealed_manifest turns a finished run's hashers into a Manifest.
 */
#include "app/apply_support.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "app/progress.h"
#include "app/say.h"
#include "platform/platform.h"

int say_invalid_patch(const char* patch_name, dw_error fault, std::uint64_t position) {
    say("%s: invalid patch: %s at byte %" PRIu64 ": %s", patch_name,
        fault == DW_ERROR_HEADER ? "header" : "record", position, dw_error_text(fault));
    return EXIT_REFUSED;
}

void say_read_error(const char* what, const char* name, const BlockInput& input) {
    say("error reading %s file %s: %s", what, name, std::strerror(input.error));
}

// Flushes before testing ferror, so an error in output that is still buffered is caught here and
// not lost at exit. When descriptor 1 was not open at start, the writes went nowhere and EBADF is
// reported. A failed flush may leave errno at zero, so EIO is the fallback.
int printed(int status) {
    int error = 0;
    if (started_without(1)) {
        error = EBADF;
    } else if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (error != 0) {
        say("error writing standard output: %s", std::strerror(error));
        return EXIT_TROUBLE;
    }
    return status;
}

// A non-empty reason wins over the text of system_error. An invalid patch ignores both and goes to
// say_invalid_patch, which returns EXIT_REFUSED; every other outcome returns EXIT_TROUBLE.
int say_failure(const RunResult& r, const StreamNames& names) {
    const char* what = r.stream == Stream::updated    ? "updated"
                       : r.stream == Stream::original ? "original"
                       : r.stream == Stream::target   ? "target"
                                                      : "patch";
    const char* name = r.stream == Stream::updated    ? names.updated
                       : r.stream == Stream::original ? names.original
                       : r.stream == Stream::target   ? names.target
                       : r.stream == Stream::output   ? names.output
                                                      : names.patch;
    const char* text = r.reason.empty() ? std::strerror(r.system_error) : r.reason.c_str();
    switch (r.outcome) {
        case Outcome::invalid:
            return say_invalid_patch(names.patch, r.error, r.position);
        case Outcome::read_error:
            if (r.stream == Stream::target && !r.reason.empty()) {
                say("error reading target %s: %s", name, text);  // the platform's reason
            } else {
                say("error reading %s file %s: %s", what, name, text);
            }
            break;
        // Any outcome other than invalid and read_error is told as a failure to write the named
        // stream.
        default:
            say("error writing %s: %s", name, text);
            break;
    }
    return EXIT_TROUBLE;
}

bool is_standard(const char* name) {
    return std::strcmp(name, "-") == 0;
}

// errno is read as an argument to say, so it is taken before say runs. Only a file that opened is
// made unbuffered; on failure the caller gets nullptr after the message.
std::FILE* open_named_input(const char* what, const char* name) {
    std::FILE* file = is_standard(name) ? open_standard_input() : open_input(name);
    if (file == nullptr) {
        say("cannot open %s file %s: %s", what, name, std::strerror(errno));
    } else {
        set_unbuffered(file);
    }
    return file;
}

void say_output_refused(const char* name, const OutputFile& output, const std::string& reason,
                        const char* const* roles) {
    if (output.refusal == OutputRefusal::input) {
        say("cannot write %s: it is the %s file", name, roles[output.input]);
    } else {
        say("cannot create %s: %s", name, reason.c_str());
    }
}

// Size is tested before digest, so a file of the wrong length never has its digest compared. With
// a sealed size of 100, a file read to 101 bytes gets "longer than" and a 99-byte file gets its
// exact count.
bool matches_seal(const char* what, const char* name, const char* manifest_name,
                  const FileSeal& want, std::uint64_t size, const std::uint8_t* digest) {
    if (size > want.size) {  // read no further than one byte past the size
        say("%s %s does not match %s: longer than the %" PRIu64 " bytes the manifest says", what,
            name, manifest_name, want.size);
        return false;
    }
    if (size != want.size) {
        say("%s %s does not match %s: %" PRIu64 " bytes, the manifest says %" PRIu64, what, name,
            manifest_name, size, want.size);
        return false;
    }
    if (std::memcmp(digest, want.sha256, DW_SHA256_SIZE) != 0) {
        say("%s %s does not match %s: SHA-256 %s, the manifest says %s", what, name, manifest_name,
            hex_digest(digest).c_str(), hex_digest(want.sha256).c_str());
        return false;
    }
    return true;
}

// A single input that is not a regular file makes the whole total unknown. For example, a regular
// 10-byte original with a piped patch gives PROGRESS_TOTAL_UNKNOWN. A count of 0 gives 0.
std::uint64_t input_sizes(std::FILE* const* files, int count) {
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        std::uint64_t size = 0;
        if (!regular_input_size(files[i], size)) {
            return PROGRESS_TOTAL_UNKNOWN;
        }
        total = total_of(total, size);
    }
    return total;
}

// The original and patch seals take their own hashers' sizes, while the updated seal takes the
// size of the result stream.
Manifest sealed_manifest(StreamHashers& seal) {
    Manifest m;
    finish_stream_hashers(seal, m.original.sha256, m.patch.sha256, m.updated.sha256);
    m.original.size = seal.original.size;
    m.patch.size = seal.patch.size;
    m.updated.size = seal.result.size;
    return m;
}
