// The process on Windows: its standard handles, the inputs it opens by
// name, names between UTF-8 and UTF-16, and the signals that remove a
// temporary file on the way out.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows_shared.h"

using namespace windows;  // NOLINT(google-build-using-namespace): this family's shared parts

namespace {

// The named temporary file (or the file written in place) that a signal
// removes; set only while the string it points into stays unchanged.
std::wstring armed_storage;

// Null means nothing to remove; otherwise it points into armed_storage's buffer, and the handler
// takes it with one atomic exchange.
std::atomic<const wchar_t*> armed_name{nullptr};

const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};

// Exchanging for null takes the name and disarms at once, so a second signal deletes nothing. With
// the default action restored, raising the signal again ends the process as that signal would
// have, instead of re-entering this handler.
extern "C" void clean_up_and_reraise(int signal_number) {
    if (const wchar_t* name = armed_name.exchange(nullptr)) {
        DeleteFileW(name);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The standard descriptors the program was started without, one bit each.
unsigned closed_standard = 0;

}  // namespace

namespace windows {

// Cleared first because assigning armed_storage may free the buffer the old pointer named; a
// signal arriving meanwhile finds null. The new name is published only once the string holds it.
void arm(const std::wstring& name) {
    armed_name.store(nullptr);
    armed_storage = name;
    armed_name.store(armed_storage.c_str());
}

void disarm() {
    armed_name.store(nullptr);
}

// Two passes: the first call, given no buffer, returns the UTF-16 units needed, and the second
// fills exactly that many. The length is passed explicitly, so no terminator is counted; an empty
// input gives an empty output.
std::wstring wide(const std::string& utf8) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// Codes with a C library name become errno values so strerror words them as on POSIX, for example
// ERROR_PATH_NOT_FOUND becomes ENOENT; other codes take the system's message. It always returns
// false, so callers can end with return fail(...).
bool fail(std::string& reason, DWORD error) {
    int code = 0;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            code = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
            code = EACCES;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            code = ENAMETOOLONG;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            code = ENOSPC;
            break;
        case ERROR_WRITE_PROTECT:
            code = EROFS;
            break;
        default: {
            // The system's own words, as one line without the final full
            // stop, like the C library's texts.
            wchar_t* text = nullptr;
            // The system allocates the text and stores its address through &text, which LocalFree
            // releases below; length excludes the terminator.
            const DWORD length =
                FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
            reason = length > 0 ? narrow(std::wstring(text, length))
                                : "Windows error " + std::to_string(error);
            LocalFree(text);
            // For example, "The device is not ready.\r\n" ends as "The device is not ready".
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                                       reason.back() == ' ' || reason.back() == '.')) {
                reason.pop_back();
            }
            return false;
        }
    }
    reason = std::strerror(code);
    return false;
}

// Pipes, consoles and directories give the empty FileIdentity. The volume serial number and the
// index, built as high << 32 | low (high 1 and low 2 give 0x100000002), name the file whatever
// path reached it.
FileIdentity identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileInformationByHandle(handle, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

// The copy has the same access, is not inheritable, and must be closed on its own; failure gives
// INVALID_HANDLE_VALUE.
HANDLE duplicate(HANDLE handle) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    const HANDLE self = GetCurrentProcess();
    if (DuplicateHandle(self, handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

HANDLE duplicate_standard(DWORD which) {
    return duplicate(GetStdHandle(which));
}

// Once _open_osfhandle succeeds the descriptor owns the handle, and once _fdopen succeeds the
// stream owns both, so fclose closes all of them. On failure the last owner made is closed: the
// descriptor if there is one, else the handle.
std::FILE* reading_stream(HANDLE handle) {
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_RDONLY);
    std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "rb");
    if (file == nullptr) {
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(handle);
        }
    }
    return file;
}

}  // namespace windows

// Each missing descriptor 0 to 2 gets its bit set and the null device in its place, so later opens
// can't take that number. A program started without standard input ends with closed_standard equal
// to 1.
void guard_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (_get_osfhandle(fd) == -1) {
            closed_standard |= 1U << static_cast<unsigned>(fd);
            const int opened = _open("NUL", _O_RDWR | _O_BINARY);
            if (opened >= 0 && opened != fd) {
                _dup2(opened, fd);
                _close(opened);
            }
        }
    }
}

// std::signal returns the previous handler; a signal already ignored at start is set back to
// SIG_IGN and stays ignored.
void install_signal_cleanup() {
    for (const int s : CLEANUP_SIGNALS) {
        if (std::signal(s, clean_up_and_reraise) == SIG_IGN) {
            std::signal(s, SIG_IGN);
        }
    }
}

// Directories are refused with EISDIR even when _wfopen opened them. If the attributes can't be
// read, _wfopen's result and errno stand.
std::FILE* open_input(const char* name) {
    std::FILE* file = _wfopen(wide(name).c_str(), L"rb");
    const DWORD attributes = GetFileAttributesW(wide(name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (file != nullptr) {
            std::fclose(file);
        }
        errno = EISDIR;
        return nullptr;
    }
    return file;
}

FileIdentity identify(std::FILE* file) {
    return identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
}

// Bit n is descriptor n: a closed_standard of 5 means standard input and standard error were
// missing.
bool started_without(int standard_descriptor) {
    return ((closed_standard >> standard_descriptor) & 1U) != 0;
}

// Reads from a duplicate, so closing the returned stream leaves the process's standard input
// handle open.
std::FILE* open_standard_input() {
    const HANDLE handle = duplicate_standard(STD_INPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return nullptr;
    }
    std::FILE* file = reading_stream(handle);
    if (file == nullptr) {
        errno = EBADF;
    }
    return file;
}

bool is_regular_input(std::FILE* file) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool regular_input_size(std::FILE* file, std::uint64_t& size) {
    LARGE_INTEGER bytes{};
    if (!is_regular_input(file) ||
        GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &bytes) == 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}
