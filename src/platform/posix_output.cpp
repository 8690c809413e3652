// Outputs placed on POSIX systems: written to a temporary file in the
// folder (O_TMPFILE where the kernel and the file system have it, a named
// one elsewhere), flushed, and put under the name only when complete; or
// written directly where the name is not a regular file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

#include "platform/platform.h"
#include "platform/posix_shared.h"
#include "platform/temporary_name.h"

using namespace posix;  // NOLINT(google-build-using-namespace): this family's shared parts

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string in_folder(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a name leads: through a symbolic link (or a chain of them) to the
// name of the file it names, else the name itself. Only the last part is
// followed, so that the result is no longer than it must be (never an
// absolute path that a deep folder would make too long).
bool follow_links(std::string& path) {
    constexpr int MAX_LINKS = 40;  // as the kernel allows
    for (int i = 0; i < MAX_LINKS; ++i) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) {
            return true;  // not a link: the name itself
        }
        const std::string next(target, static_cast<std::size_t>(n));
        path = next.front() == '/' ? next : in_folder(folder_of(path), next);
    }
    errno = ELOOP;
    return false;
}

std::size_t name_limit(int folder) {
    const long limit = fpathconf(folder, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

std::uint64_t random_number() {
    static std::mt19937_64 generator(std::random_device{}() ^ static_cast<std::uint64_t>(getpid()));
    return generator();
}

// A private (0600) temporary file in `folder`: anonymous where the system
// can make one and later give it a name, else named and armed for removal.
// Returns the descriptor, or -1 with errno set.
int create_temporary(OutputFile& output, const std::string& base) {
    const int folder = static_cast<int>(output.folder);
#ifdef O_TMPFILE
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return -1;  // the folder refuses any new file
        }
    }
#endif
    constexpr int ATTEMPTS = 100;
    for (int i = 0; i < ATTEMPTS; ++i) {
        const std::string name = temporary_name(base, name_limit(folder), random_number());
        const sigset_t previous = block_cleanup_signals();
        const int fd = openat(folder, name.c_str(),
                              O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int error = errno;
        if (fd >= 0) {
            output.temp_path = name;
            arm(folder, name, -1);
        }
        restore_signals(previous);
        if (fd >= 0 || error != EEXIST) {
            errno = error;
            return fd;
        }
    }
    return -1;
}

// The guard's verdict on a file about to be written: false, with the
// refusal set, when it is one of the inputs or (when `head` is asked and it
// is non-empty) does not begin with the head.
bool guard_allows(int fd, const struct stat& st, OutputFile& output, const OutputGuard& guard,
                  bool readable) {
    const FileIdentity self{static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino), S_ISREG(st.st_mode)};
    output.input = guarded_input(guard, self);
    if (output.input < guard.input_count) {
        output.refusal = OutputRefusal::input;
        return false;
    }
    if (guard.head_size > 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // A file the caller may write but not read cannot be shown to be
        // one it may replace: nothing read.
        std::string head(guard.head_size, '\0');
        const ssize_t n = readable ? pread(fd, head.data(), head.size(), 0) : 0;
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!begins_with_head(guard, head)) {
            output.refusal = OutputRefusal::foreign;
            return false;
        }
    }
    return true;
}

bool open_direct(int fd, OutputFile& output, const char* name, std::string& reason,
                 const OutputGuard& guard) {
    if (fd < 0) {
        return fail(reason, errno);
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 &&
        !guard_allows(fd, st, output, {guard.inputs, guard.input_count}, false)) {
        close(fd);
        return false;
    }
    output.file = fdopen(fd, "wb");
    if (output.file == nullptr) {
        const int error = errno;
        close(fd);
        return fail(reason, error);
    }
    output.kind = OutputKind::direct;
    output.handle = fd;
    output.path = name;
    return true;
}

// Data on stable storage: for regular files and block devices; pipes,
// terminals and character devices have nothing to flush. EINVAL: a file
// system that cannot flush at all, where nothing more can be done.
int sync_if_storage(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if ((S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) && fsync(fd) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

// Puts the complete temporary file under its name and flushes the folder. An
// anonymous file for a new name is linked under it directly. Otherwise it
// is linked under a temporary name first (no call links over an existing
// name) and renamed over the name: a kill between the two leaves the
// temporary name.
int put_under_name(OutputFile& output) {
    const int fd = static_cast<int>(output.handle);
    const int folder = static_cast<int>(output.folder);
    const std::string base = base_of(output.path);
    const sigset_t previous = block_cleanup_signals();
    int error = 0;
    bool linked = false;
    if (output.temp_path.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (!output.replaces) {
            linked = linkat(AT_FDCWD, self.c_str(), folder, base.c_str(), AT_SYMLINK_FOLLOW) == 0;
            // EEXIST: the name appeared meanwhile, and is replaced as any.
            error = linked || errno == EEXIST ? 0 : errno;
        }
        constexpr int ATTEMPTS = 100;
        for (int i = 0; i < ATTEMPTS && !linked && error == 0; ++i) {
            const std::string name = temporary_name(base, name_limit(folder), random_number());
            if (linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                output.temp_path = name;
                arm(folder, name, -1);
                break;
            }
            error = errno == EEXIST ? 0 : errno;
        }
        if (!linked && error == 0 && output.temp_path.empty()) {
            error = EEXIST;
        }
    }
    if (error == 0 && !linked &&
        renameat(folder, output.temp_path.c_str(), folder, base.c_str()) != 0) {
        error = errno;
    }
    if (error == 0) {
        disarm();
        output.temp_path.clear();
        if (fsync(folder) != 0 && errno != EINVAL) {
            error = errno;  // in place, but not known to be durable: say so
        }
    }
    restore_signals(previous);
    return error;
}

void close_folder(OutputFile& output) {
    if (output.folder >= 0) {
        close(static_cast<int>(output.folder));
        output.folder = -1;
    }
}

}  // namespace

bool open_output(const char* name, OutputFile& output, std::string& reason,
                 const OutputGuard& guard) {
    if (*name == '\0') {
        return fail(reason, ENOENT);
    }
    const int number = descriptor_number(name);
    if (number >= 0) {
        return open_direct(duplicate_descriptor(number, true), output, name, reason, guard);
    }
    struct stat st {};
    const bool exists = stat(name, &st) == 0;
    if (!exists && errno != ENOENT) {
        return fail(reason, errno);  // a loop of links, a folder not searchable, ...
    }
    if (exists && !S_ISREG(st.st_mode)) {
        return open_direct(open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC), output, name, reason,
                           guard);
    }
    output.path = name;
    if (!follow_links(output.path)) {
        return fail(reason, errno);
    }
    const std::string base = base_of(output.path);
    output.folder = open(folder_of(output.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (output.folder < 0) {
        return fail(reason, errno);
    }
    const int folder = static_cast<int>(output.folder);
    // The file is opened in its folder, links already followed, so that
    // what is checked is what is replaced; read too where allowed, for the
    // guard's head.
    bool readable = true;
    int existing = openat(folder, base.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (existing < 0 && errno == EACCES) {
        readable = false;
        existing = openat(folder, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }
    int error = errno;
    if (existing < 0 && error != ENOENT) {
        close_folder(output);
        return fail(reason, error);
    }
    if (existing >= 0) {
        struct stat folder_st {};
        error = fstat(existing, &st) != 0 || fstat(folder, &folder_st) != 0 ? errno : 0;
        // Another user's file in a sticky folder cannot be renamed over:
        // refused now rather than after all the work.
        if (error == 0 && (folder_st.st_mode & S_ISVTX) != 0 && geteuid() != 0 &&
            st.st_uid != geteuid() && folder_st.st_uid != geteuid()) {
            error = EPERM;
        }
        if (error != 0 || !guard_allows(existing, st, output, guard, readable)) {
            close(existing);
            close_folder(output);
            return error == 0 ? false : fail(reason, error);
        }
        output.replaces = true;
        output.old_mode = static_cast<std::uint32_t>(st.st_mode);
        output.old_owner = static_cast<std::uint32_t>(st.st_uid);
        output.old_group = static_cast<std::uint32_t>(st.st_gid);
        remember_attributes(existing, output);
    } else {
        output.acl = inherited_acl(folder);
    }
    int fd = create_temporary(output, base);
    error = errno;
    if (fd >= 0) {
        output.kind = OutputKind::replace;
        if (existing >= 0) {
            close(existing);
        }
    } else if (existing >= 0 && (error == EACCES || error == EPERM)) {
        // The folder takes no new file but the file itself is writable.
        const sigset_t previous = block_cleanup_signals();
        if (ftruncate(existing, 0) == 0) {
            fd = existing;
            output.kind = OutputKind::rewritten;
            arm(folder, base, fd);
        } else {
            error = errno;
            close(existing);
        }
        restore_signals(previous);
    } else if (existing >= 0) {
        close(existing);
    }
    if (fd < 0) {
        close_folder(output);
        return fail(reason, error);
    }
    output.handle = fd;
    output.file = fdopen(fd, "wb");
    if (output.file == nullptr) {
        error = errno;
        close(fd);
        output.handle = -1;
        discard_output(output);
        return fail(reason, error);
    }
    return true;
}

bool commit_output(OutputFile& output, std::string& reason) {
    int error = std::fflush(output.file) == 0 ? 0 : errno;
    if (error == 0) {
        error = sync_if_storage(static_cast<int>(output.handle));
    }
    if (error == 0 && output.kind == OutputKind::replace) {
        error = settle_owner_and_mode(output);
        if (error == 0) {
            error = put_under_name(output);
        }
    }
    if (error != 0) {
        discard_output(output);
        return fail(reason, error);
    }
    disarm();
    // Everything is on storage and under its name: closing has nothing left
    // that could fail.
    std::fclose(output.file);
    output.file = nullptr;
    close_folder(output);
    return true;
}

void discard_output(OutputFile& output) {
    const sigset_t previous = block_cleanup_signals();
    const int folder = static_cast<int>(output.folder);
    if (output.kind == OutputKind::replace && !output.temp_path.empty()) {
        unlinkat(folder, output.temp_path.c_str(), 0);
        output.temp_path.clear();
    } else if (output.kind == OutputKind::rewritten &&
               unlinkat(folder, base_of(output.path).c_str(), 0) != 0) {
        ignore_failure(ftruncate(static_cast<int>(output.handle), 0));
    }
    disarm();
    restore_signals(previous);
    if (output.file != nullptr) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    close_folder(output);
}

bool open_standard_output(OutputFile& output, std::string& reason, const OutputGuard& guard) {
    return open_output("/dev/stdout", output, reason, guard);
}

void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t size) {
#if defined(__linux__)
    sync_file_range(fileno(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)size;
#endif
}
