// Targets updated in place on POSIX systems: a regular file or a block
// device, locked, read and written at positions, resized and flushed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_shared.h"

using namespace posix;  // NOLINT(google-build-using-namespace): this family's shared parts

// Opens for reading and writing, refuses anything but a regular file or a block device, and on
// Linux reopens a block device exclusively. It then takes a non-blocking exclusive flock and
// records the size. On any failure the descriptor is closed, `reason` is set and `target` is left
// untouched.
bool open_target(const char* name, TargetFile& target, std::string& reason) {
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it before fail reads it.
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return fail(reason, error);
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        close(fd);
        reason = "not a regular file or a block device";
        return false;
    }
#if defined(__linux__)
    if (S_ISBLK(st.st_mode)) {
        // O_EXCL on a block device: refused while the system uses it (a
        // mounted file system, a swap area, a device mapper's member).
        const int exclusive = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_EXCL);
        struct stat again {};
        // Taken straight after the exclusive open, before close(fd) can change errno.
        const int error = errno;
        close(fd);
        fd = exclusive;
        if (fd < 0) {
            reason = error == EBUSY ? "the device is in use (mounted?)" : std::strerror(error);
            return false;
        }
        // The name is looked up again by the second open, so it may now stand for another device;
        // comparing st_rdev catches that.
        if (fstat(fd, &again) != 0 || again.st_rdev != st.st_rdev) {
            close(fd);
            reason = "the name changed while it was opened";
            return false;
        }
    }
#endif
    // LOCK_NB makes a second updater fail at once instead of waiting. The lock binds only other
    // opens that also use flock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            reason = "another process is updating it";
            return false;
        }
        return fail(reason, error);
    }
    off_t size = st.st_size;
    // A block device's st_size is not its capacity, so the size is the end offset found by
    // seeking, and the offset is then put back at 0.
    if (S_ISBLK(st.st_mode)) {
        size = lseek(fd, 0, SEEK_END);
        if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) {
            const int error = errno;
            close(fd);
            return fail(reason, error);
        }
    }
    target.handle = fd;
    target.size = static_cast<std::uint64_t>(size);
    target.device = S_ISBLK(st.st_mode);
    return true;
}

bool read_target(const TargetFile& target, std::uint64_t offset, std::uint8_t* data,
                 std::size_t size, std::string& reason) {
    // pread may return fewer bytes than asked. For example, if 4096 are asked and 1000 come back,
    // the loop reads the remaining 3096 at offset+1000. EINTR is retried.
    while (size > 0) {
        const ssize_t n =
            pread(static_cast<int>(target.handle), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A zero return before `size` bytes are in means the file is shorter than `offset +
            // size`.
            if (n == 0) {
                reason = "the file ended before a record's position";
                return false;
            }
            return fail(reason, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool write_target(const TargetFile& target, std::uint64_t offset, const std::uint8_t* data,
                  std::size_t size, std::string& reason) {
    while (size > 0) {
        const ssize_t n =
            pwrite(static_cast<int>(target.handle), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A zero-byte write is reported as EIO, since looping on it would never end.
            return fail(reason, n == 0 ? EIO : errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The recorded size changes only after ftruncate succeeds.
bool resize_target(TargetFile& target, std::uint64_t size, std::string& reason) {
    if (target.device) {
        reason = "a block device cannot change its size";
        return false;
    }
    if (ftruncate(static_cast<int>(target.handle), static_cast<off_t>(size)) != 0) {
        return fail(reason, errno);
    }
    target.size = size;
    return true;
}

bool target_size(const TargetFile& target, std::uint64_t& size, std::string& reason) {
    struct stat st {};
    // A device keeps the size measured at open. A regular file is stat'ed again, so a change made
    // through another descriptor is seen.
    if (target.device) {
        size = target.size;
        return true;
    }
    if (fstat(static_cast<int>(target.handle), &st) != 0) {
        return fail(reason, errno);
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool flush_target(const TargetFile& target, std::string& reason) {
    // The data and what reading them needs (the size), not the times.
    if (fdatasync(static_cast<int>(target.handle)) != 0 && errno != EINVAL) {
        return fail(reason, errno);
    }
    return true;
}

std::FILE* read_whole_target(const TargetFile& target, std::string& reason) {
    // A duplicate shares the file offset, which only the stream uses: the
    // positional reads and writes leave it alone.
    const int fd = fcntl(static_cast<int>(target.handle), F_DUPFD_CLOEXEC, 3);
    std::FILE* file = nullptr;
    // The stream starts from the beginning whatever earlier stream reads left in the shared
    // offset.
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0) {
        file = fdopen(fd, "rb");
    }
    if (file == nullptr) {
        fail(reason, errno);
        if (fd >= 0) {
            close(fd);
        }
    }
    // The stream owns the duplicate, so closing it leaves target.handle open and the lock held.
    return file;
}

FileIdentity identify_target(const TargetFile& target) {
    return identity_of(static_cast<int>(target.handle));
}

void close_target(TargetFile& target) {
    // A handle of -1 makes a second call do nothing.
    if (target.handle >= 0) {
        close(static_cast<int>(target.handle));  // also ends the lock
        target.handle = -1;
    }
}
