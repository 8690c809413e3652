// Targets updated in place on Windows: a file or a disk, read and written
// at positions, resized and flushed.
#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/windows_shared.h"

using namespace windows;  // NOLINT(google-build-using-namespace): this family's shared parts

namespace {

// Splits the offset across two DWORDs: 0x100000010 gives Offset 0x10 and OffsetHigh 1. Given to a
// synchronous ReadFile or WriteFile, it sets that call's position, with no separate seek.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// The most one ReadFile or WriteFile call is given.
constexpr std::size_t MAX_CALL = std::size_t{1} << 30;

}  // namespace

// Opens an existing file only, for reading and writing. A sharing conflict gets its own wording,
// and other failures go through fail. Only disk-type handles whose size can be read are kept,
// always with device false.
bool open_target(const char* name, TargetFile& target, std::string& reason) {
    // Shared for reading only: no other writer while it is updated.
    const HANDLE handle =
        CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            reason = "another process is using it";
            return false;
        }
        return fail(reason, error);
    }
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileSizeEx(handle, &size) == 0) {
        // Disks and volumes take only whole, aligned sectors: not written here.
        CloseHandle(handle);
        reason = "not a regular file";
        return false;
    }
    // INVALID_HANDLE_VALUE is -1 as an integer, the value close_target treats as closed.
    target.handle = reinterpret_cast<std::intptr_t>(handle);
    target.size = static_cast<std::uint64_t>(size.QuadPart);
    target.device = false;
    return true;
}

// Loops until size bytes are read, advancing after short reads, with each call capped at MAX_CALL
// (1 GiB) so the count fits a DWORD. Reading 10 bytes at offset 95 of a 100-byte file gets 5
// bytes, then 0, which fails as the file's end.
bool read_target(const TargetFile& target, std::uint64_t offset, std::uint8_t* data,
                 std::size_t size, std::string& reason) {
    while (size > 0) {
        OVERLAPPED at = at_offset(offset);
        DWORD n = 0;
        if (ReadFile(reinterpret_cast<HANDLE>(target.handle), data,
                     static_cast<DWORD>((std::min)(size, MAX_CALL)), &n, &at) == 0) {
            const DWORD error = GetLastError();
            // A positional read at or past the end reports ERROR_HANDLE_EOF; it is taken as zero
            // bytes.
            if (error != ERROR_HANDLE_EOF) {
                return fail(reason, error);
            }
            n = 0;
        }
        if (n == 0) {
            reason = "the file ended before a record's position";
            return false;
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// The same loop for writing; a call that succeeds but writes nothing is reported as a write fault,
// so the loop can't spin.
bool write_target(const TargetFile& target, std::uint64_t offset, const std::uint8_t* data,
                  std::size_t size, std::string& reason) {
    while (size > 0) {
        OVERLAPPED at = at_offset(offset);
        DWORD n = 0;
        if (WriteFile(reinterpret_cast<HANDLE>(target.handle), data,
                      static_cast<DWORD>((std::min)(size, MAX_CALL)), &n, &at) == 0) {
            return fail(reason, GetLastError());
        }
        if (n == 0) {
            return fail(reason, ERROR_WRITE_FAULT);
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Extends or cuts the file; target.size changes only when the call succeeded.
bool resize_target(TargetFile& target, std::uint64_t size, std::string& reason) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(reinterpret_cast<HANDLE>(target.handle), FileEndOfFileInfo, &end,
                                   sizeof end) == 0) {
        return fail(reason, GetLastError());
    }
    target.size = size;
    return true;
}

// Asks the system rather than reading the cached target.size.
bool target_size(const TargetFile& target, std::uint64_t& size, std::string& reason) {
    LARGE_INTEGER bytes{};
    if (GetFileSizeEx(reinterpret_cast<HANDLE>(target.handle), &bytes) == 0) {
        return fail(reason, GetLastError());
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

// fail runs only when the flush failed, and it gives false.
bool flush_target(const TargetFile& target, std::string& reason) {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(target.handle)) != 0 ||
           fail(reason, GetLastError());
}

// The stream owns the duplicate, so closing it leaves target.handle open. If reading_stream fails,
// it has already closed the copy, and the reason becomes ERROR_INVALID_HANDLE's system text.
std::FILE* read_whole_target(const TargetFile& target, std::string& reason) {
    // The duplicate shares the file pointer, which positional calls move:
    // it is set to the start here, and nothing else runs during the pass.
    const HANDLE copy = duplicate(reinterpret_cast<HANDLE>(target.handle));
    const LARGE_INTEGER start{};
    if (copy == INVALID_HANDLE_VALUE || SetFilePointerEx(copy, start, nullptr, FILE_BEGIN) == 0) {
        // Read before CloseHandle, which could overwrite it.
        const DWORD error = GetLastError();
        if (copy != INVALID_HANDLE_VALUE) {
            CloseHandle(copy);
        }
        fail(reason, error);
        return nullptr;
    }
    std::FILE* file = reading_stream(copy);
    if (file == nullptr) {
        fail(reason, ERROR_INVALID_HANDLE);
    }
    return file;
}

FileIdentity identify_target(const TargetFile& target) {
    return identity_of(reinterpret_cast<HANDLE>(target.handle));
}

// Calling it again does nothing, because -1 marks the target closed.
void close_target(TargetFile& target) {
    if (target.handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(target.handle));
        target.handle = -1;
    }
}
