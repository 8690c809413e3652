// The process on POSIX systems: its standard descriptors, the inputs it
// opens by name, and the signals that remove a temporary file on the way out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_shared.h"

using namespace posix;  // NOLINT(google-build-using-namespace): this family's shared parts

namespace {

// The standard descriptors the program was started without, one bit each.
unsigned closed_standard = 0;

// What a signal must remove: a name in a folder (a named temporary file, or
// a file being written in place) and, for the latter, its descriptor,
// emptied when the name cannot be removed. Written only while the cleanup
// signals are blocked; read by the handler.
std::string armed_storage;

std::atomic<const char*> armed_name{nullptr};

std::atomic<int> armed_folder{-1};

std::atomic<int> armed_descriptor{-1};

const int CLEANUP_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                               SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ};

// unlinkat, ftruncate, signal and raise are async-signal-safe.
extern "C" void clean_up_and_reraise(int signal_number) {
    if (const char* name = armed_name.exchange(nullptr)) {
        const int descriptor = armed_descriptor.exchange(-1);
        if (unlinkat(armed_folder.load(), name, 0) != 0 && descriptor >= 0) {
            ignore_failure(ftruncate(descriptor, 0));
        }
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

namespace posix {

void ignore_failure(int /*result*/) {}

sigset_t block_cleanup_signals() {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (const int s : CLEANUP_SIGNALS) {
        sigaddset(&blocked, s);
    }
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

void restore_signals(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void arm(int folder, const std::string& name, int descriptor) {
    armed_name.store(nullptr);
    armed_storage = name;
    armed_folder.store(folder);
    armed_descriptor.store(descriptor);
    armed_name.store(armed_storage.c_str());
}

void disarm() {
    armed_name.store(nullptr);
    armed_descriptor.store(-1);
}

int descriptor_number(const char* name) {
    if (std::strcmp(name, "/dev/stdin") == 0) {
        return 0;
    }
    if (std::strcmp(name, "/dev/stdout") == 0) {
        return 1;
    }
    if (std::strcmp(name, "/dev/stderr") == 0) {
        return 2;
    }
    const char* digits = nullptr;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
            digits = name + std::strlen(prefix);
        }
    }
    if (digits == nullptr || *digits == '\0') {
        return -1;
    }
    long number = 0;
    for (const char* d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9' || number > INT_MAX / 10) {
            return -1;
        }
        number = number * 10 + (*d - '0');
    }
    return number > INT_MAX ? -1 : static_cast<int>(number);
}

int duplicate_descriptor(int number, bool for_writing) {
    if (number < 3 && ((closed_standard >> number) & 1U) != 0) {
        errno = EBADF;
        return -1;
    }
    const int flags = fcntl(number, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int access = flags & O_ACCMODE;
    if (access == (for_writing ? O_RDONLY : O_WRONLY)) {
        errno = EBADF;
        return -1;
    }
    return fcntl(number, F_DUPFD_CLOEXEC, 3);
}

bool fail(std::string& reason, int error) {
    reason = std::strerror(error);
    return false;
}

FileIdentity identity_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

}  // namespace posix

void guard_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number: this one, as the lower ones are open.
            if (open("/dev/null", O_RDWR) == fd) {
                closed_standard |= 1U << static_cast<unsigned>(fd);
            }
        }
    }
}

void install_signal_cleanup() {
    struct sigaction action {};
    action.sa_handler = clean_up_and_reraise;
    sigemptyset(&action.sa_mask);
    for (const int s : CLEANUP_SIGNALS) {
        sigaddset(&action.sa_mask, s);
    }
    for (const int s : CLEANUP_SIGNALS) {
        struct sigaction previous {};
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(s, &action, nullptr);
        }
    }
}

std::FILE* open_input(const char* name) {
    const int number = descriptor_number(name);
    const int fd = number >= 0 ? duplicate_descriptor(number, false)
                               : open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

FileIdentity identify(std::FILE* file) {
    return identity_of(fileno(file));
}

bool started_without(int standard_descriptor) {
    return ((closed_standard >> standard_descriptor) & 1U) != 0;
}

std::FILE* open_standard_input() {
    return open_input("/dev/stdin");  // a descriptor's name: read where it stands
}

bool is_regular_input(std::FILE* file) {
    struct stat st {};
    return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

bool regular_input_size(std::FILE* file, std::uint64_t& size) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}
