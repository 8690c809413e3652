// The platform layer on Windows. File names arrive as UTF-8 (the programs'
// manifest sets that code page) and go to the system as UTF-16.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace fs = std::filesystem;

namespace {

// The named temporary file (or the file written in place) that a signal
// removes; set only while the string it points into stays unchanged.
std::wstring armed_storage;
// Null means there is nothing to remove. The handler takes the pointer with exchange, so one armed
// name is deleted at most once even if a second signal arrives during the first.
std::atomic<const wchar_t*> armed_name{nullptr};

// Each of these ends the process by default, which would leave a temporary or half-written file
// behind; SIGBREAK is the Windows Ctrl+Break signal.
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};

// Deletes the armed file, then restores the default action and raises the signal again. The
// process therefore still ends the way that signal would have ended it.
extern "C" void clean_up_and_reraise(int signal_number) {
    if (const wchar_t* name = armed_name.exchange(nullptr)) {
        DeleteFileW(name);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The pointer is cleared before the string is reassigned, because the assignment may reallocate; a
// signal arriving in between then finds null rather than a freed buffer. It is republished only
// once the copy is complete.
void arm(const std::wstring& name) {
    armed_name.store(nullptr);
    armed_storage = name;
    armed_name.store(armed_storage.c_str());
}

// Only the pointer is cleared; armed_storage keeps its text until the next arm.
void disarm() {
    armed_name.store(nullptr);
}

// The first call, given no buffer, returns the number of UTF-16 units needed and the second fills
// them. An empty input gives size 0 and an empty result.
std::wstring wide(const std::string& utf8) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// The same two-call pattern as wide, counting UTF-8 bytes instead of UTF-16 units.
std::string narrow(const std::wstring& utf16) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// std::filesystem converts narrow names by another code page: UTF-8 goes
// through char8_t.
fs::path to_path(const std::string& name) {
    // Each byte is copied as one char8_t, so the two bytes 0xC3 0xA9 become the single character é
    // rather than two characters of the local code page.
    return fs::path(std::u8string(name.begin(), name.end()));
}

// The inverse of to_path: the path's UTF-8 bytes are copied back into a plain std::string
// unchanged.
std::string from_path(const fs::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// The reserved device names (NUL, CON, COM1, ...), in any folder and with any
// extension.
bool is_device_name(const fs::path& name) {
    // stem() drops the folder and the last extension, so "out\nul.txt" gives "nul", which becomes
    // "NUL" once upper-cased.
    std::string stem = from_path(name.stem());
    for (char& c : stem) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Only one digit from 1 to 9 counts: "COM1" and "lpt9" match, while "COM0" and "COM10" do not.
    const bool numbered = stem.size() == 4 &&
                          (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
                          stem[3] <= '9';
    return numbered || stem == "NUL" || stem == "CON" || stem == "PRN" || stem == "AUX";
}

// The file a dangling symbolic link names, following a chain of links; the
// name itself when it is not a link.
fs::path follow_links(fs::path name) {
    // A cap on the chain; a link that points to itself stops after 40 steps and returns the name
    // reached by then.
    constexpr int MAX_LINKS = 40;
    std::error_code ec;
    // symlink_status does not follow the link. Any error sets ec and makes is_symlink false, which
    // ends the loop with the current name.
    for (int i = 0; i < MAX_LINKS && fs::is_symlink(fs::symlink_status(name, ec)); ++i) {
        const fs::path target = fs::read_symlink(name, ec);
        if (ec) {
            break;
        }
        // A relative target is taken from the link's own folder: the link "out\a" holding "b"
        // leads to "out\b".
        name = target.is_absolute() ? target : name.parent_path() / target;
    }
    return name;
}

// The C library's text for the system's error, as the POSIX build says it.
bool fail(std::string& reason, DWORD error) {
    // Always returns false, so callers can write "return fail(...)". Errors that have a C library
    // counterpart use strerror's text, so ERROR_PATH_NOT_FOUND reads the same as ENOENT.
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
            // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate text, which LocalFree
            // releases below. Language 0 lets the system choose, and length counts wide characters
            // without the terminator.
            const DWORD length =
                FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
            // When FormatMessageW finds no text, the number itself is shown, as in "Windows error
            // 1234".
            reason = length > 0 ? narrow(std::wstring(text, length))
                                : "Windows error " + std::to_string(error);
            LocalFree(text);
            // Trailing line breaks, spaces and full stops are removed, so "Text.\r\n" becomes
            // "Text".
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

// The handle passes to a C runtime descriptor and then to a FILE*, which owns it from then on. On
// failure the handle is closed here, through _close when a descriptor exists and otherwise
// directly, so the caller never closes it.
bool attach_file(HANDLE handle, OutputFile& output, std::string& reason) {
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_WRONLY);
    output.file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (output.file == nullptr) {
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(handle);
        }
        return fail(reason, ERROR_ACCESS_DENIED);
    }
    // Kept beside the stream so that commit_output can call FlushFileBuffers on it; the handle is
    // still closed only by fclose.
    output.handle = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

// The generator is seeded once, from random_device mixed with the process id, and then supplies
// the random part of each temporary name.
std::uint64_t random_number() {
    static std::mt19937_64 generator(std::random_device{}() ^ GetCurrentProcessId());
    return generator();
}

// The standard descriptors the program was started without, one bit each.
unsigned closed_standard = 0;

// A file is identified by its volume serial number and 64-bit file index. Pipes, consoles and
// folders give an empty identity.
FileIdentity identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileInformationByHandle(handle, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    // The file index is split in two: a high part of 1 and a low part of 2 give 0x100000002.
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

// The guard's verdict on a file about to be written: false, with the
// refusal set, when it is one of the inputs or (when a head is asked and it
// is non-empty) does not begin with the head.
bool guard_allows(HANDLE handle, OutputFile& output, const OutputGuard& guard, bool readable) {
    // output.input records which input, if any, this file is; a value below input_count means it
    // is one of them.
    const FileIdentity self = identity_of(handle);
    output.input = guarded_input(guard, self);
    if (output.input < guard.input_count) {
        output.refusal = OutputRefusal::input;
        return false;
    }
    LARGE_INTEGER size{};
    // The head is checked only when one is asked for, the file is a known disk file and it already
    // holds bytes; an empty file may always be replaced.
    if (guard.head_size > 0 && self.known && GetFileSizeEx(handle, &size) != 0 &&
        size.QuadPart > 0) {
        // A file the caller may write but not read cannot be shown to be
        // one it may replace: nothing read.
        std::string head(guard.head_size, '\0');
        // The zeroed OVERLAPPED makes the read start at offset 0 whatever the handle's file
        // pointer is.
        OVERLAPPED at{};
        DWORD n = 0;
        if (!readable ||
            ReadFile(handle, head.data(), static_cast<DWORD>(head.size()), &n, &at) == 0) {
            n = 0;
        }
        // The head keeps only the bytes read, for example 3 when the file is shorter than
        // head_size.
        head.resize(n);
        if (!begins_with_head(guard, head)) {
            output.refusal = OutputRefusal::foreign;
            return false;
        }
    }
    return true;
}

}  // namespace

// For each of descriptors 0 to 2 that is missing, a bit is set and NUL is opened in its place.
// Later opens then cannot take that number and be mistaken for a standard stream.
void guard_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (_get_osfhandle(fd) == -1) {
            // Descriptor 2, for example, sets the bit with value 4.
            closed_standard |= 1U << static_cast<unsigned>(fd);
            const int opened = _open("NUL", _O_RDWR | _O_BINARY);
            // When the new descriptor does not land on the missing number itself, it is copied
            // there and the spare is closed.
            if (opened >= 0 && opened != fd) {
                _dup2(opened, fd);
                _close(opened);
            }
        }
    }
}

// std::signal returns the previous handler. A signal that was already ignored when the program
// started is set back to ignored, so only signals that were in effect get the cleanup.
void install_signal_cleanup() {
    for (const int s : CLEANUP_SIGNALS) {
        if (std::signal(s, clean_up_and_reraise) == SIG_IGN) {
            std::signal(s, SIG_IGN);
        }
    }
}

// A folder is reported as EISDIR, like the POSIX build, whether or not _wfopen opened it; any
// stream that was opened is closed first.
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

// The stream's descriptor is mapped to its system handle, which is identified as in identity_of.
FileIdentity identify(std::FILE* file) {
    return identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
}

// With closed_standard equal to 2 (binary 010), descriptor 1 gives true and descriptors 0 and 2
// give false.
bool started_without(int standard_descriptor) {
    return ((closed_standard >> standard_descriptor) & 1U) != 0;
}

// Chooses one of three kinds. Devices and other non-regular names are written directly. Otherwise
// a new temporary file is renamed over the target by commit_output. When the folder refuses new
// files, the existing file is truncated and rewritten. An empty name fails as not found.
bool open_output(const char* name, OutputFile& output, std::string& reason,
                 const OutputGuard& guard) {
    if (*name == '\0') {
        return fail(reason, ERROR_FILE_NOT_FOUND);
    }
    std::error_code ec;
    const fs::path given = to_path(name);
    const fs::file_status status = fs::status(given, ec);
    // Existing non-regular files and reserved device names are opened for writing as they are;
    // OPEN_ALWAYS does not truncate them.
    if ((fs::exists(status) && !fs::is_regular_file(status)) || is_device_name(given)) {
        const HANDLE handle =
            CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return fail(reason, GetLastError());
        }
        // The guard is rebuilt from the inputs alone, leaving out the head: the file is checked
        // against the inputs, but its first bytes are not.
        if (!guard_allows(handle, output, {guard.inputs, guard.input_count}, false)) {
            CloseHandle(handle);
            return false;
        }
        output.kind = OutputKind::direct;
        output.path = name;
        return attach_file(handle, output, reason);
    }
    HANDLE existing = INVALID_HANDLE_VALUE;
    // A dangling link is followed, so the new file is made where the link points rather than
    // replacing the link.
    fs::path target = follow_links(given);
    if (fs::is_regular_file(status)) {
        // For an existing file, canonical resolves every link. On error the given name is used
        // instead.
        const fs::path real = fs::canonical(given, ec);
        target = ec ? given : real;
        // Refused now as opening it would refuse it (read-only, in use);
        // read too where allowed, for the guard's head.
        bool readable = true;
        // Read and write access are tried first, so that the guard can read the head. Write-only
        // access is tried next, and only after an access-denied error; any other error stops at
        // the first try.
        for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD{GENERIC_WRITE}}) {
            existing = CreateFileW(target.c_str(), access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (existing != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) {
                break;
            }
            readable = false;
        }
        if (existing == INVALID_HANDLE_VALUE) {
            return fail(reason, GetLastError());
        }
        // Here the full guard applies, head included. readable says whether the head could
        // actually be read.
        if (!guard_allows(existing, output, guard, readable)) {
            CloseHandle(existing);
            return false;
        }
        // Records that an existing file will be replaced.
        output.replaces = true;
    }
    output.path = from_path(target);
    const std::string base = from_path(target.filename());
    constexpr std::size_t NAME_MAX_BYTES = 255;  // UTF-16 units; UTF-8 never has fewer bytes
    constexpr int ATTEMPTS = 100;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The loop starts as if a name had collided, so it runs at least once. It goes on only while
    // names collide, and gives up after 100 tries.
    DWORD error = ERROR_FILE_EXISTS;
    for (int i = 0; i < ATTEMPTS && handle == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS;
         ++i) {
        // The temporary file sits in the target's folder, so the final move is a rename within one
        // volume.
        const fs::path temp =
            target.parent_path() / to_path(temporary_name(base, NAME_MAX_BYTES, random_number()));
        // Shared for deletion only, so that a signal can still remove it.
        handle = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        // Both codes mean the random name was taken, and either one lets the loop try again.
        if (error == ERROR_ALREADY_EXISTS) {
            error = ERROR_FILE_EXISTS;
        }
        if (handle != INVALID_HANDLE_VALUE) {
            output.temp_path = from_path(temp);
            // Armed as soon as the file exists, so a signal from here on removes it.
            arm(temp.wstring());
        }
    }
    if (handle != INVALID_HANDLE_VALUE) {
        output.kind = OutputKind::replace;
        // The existing handle stayed open during the tries so it could serve the in-place rewrite;
        // once a temporary file exists it is no longer needed.
        if (existing != INVALID_HANDLE_VALUE) {
            CloseHandle(existing);
        }
    } else if (existing != INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
        // The folder takes no new file but the file itself is writable.
        LARGE_INTEGER start{};
        // Moving to the start and setting the end there truncates the file to zero bytes before
        // anything is written.
        if (SetFilePointerEx(existing, start, nullptr, FILE_BEGIN) == 0 ||
            SetEndOfFile(existing) == 0) {
            error = GetLastError();
            CloseHandle(existing);
            return fail(reason, error);
        }
        handle = existing;
        output.kind = OutputKind::rewritten;
        // The target itself is armed, because its old contents are already gone; a signal or
        // discard_output then deletes the partial file.
        arm(target.wstring());
    } else {
        if (existing != INVALID_HANDLE_VALUE) {
            CloseHandle(existing);
        }
        return fail(reason, error);
    }
    // If the stream cannot be made, discard_output removes the temporary file or the truncated
    // target.
    if (!attach_file(handle, output, reason)) {
        discard_output(output);
        return false;
    }
    return true;
}

// The C runtime buffer is flushed first, then the system's buffers, though only for disk files,
// since pipes and consoles have nothing to flush. Any failure discards the output. A temporary
// file replaces the target only after it is on disk.
bool commit_output(OutputFile& output, std::string& reason) {
    const auto handle = reinterpret_cast<HANDLE>(output.handle);
    DWORD error = 0;
    if (std::fflush(output.file) != 0) {
        error = ERROR_WRITE_FAULT;
    } else if (GetFileType(handle) == FILE_TYPE_DISK && FlushFileBuffers(handle) == 0) {
        error = GetLastError();
    }
    if (error != 0) {
        discard_output(output);
        return fail(reason, error);
    }
    std::fclose(output.file);  // closes the handle too
    output.file = nullptr;
    // MOVEFILE_REPLACE_EXISTING lets the rename overwrite the target, and MOVEFILE_WRITE_THROUGH
    // returns only once the move is flushed. On failure the temporary file is deleted and the
    // target keeps its old contents.
    if (output.kind == OutputKind::replace &&
        MoveFileExW(to_path(output.temp_path).c_str(), to_path(output.path).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        error = GetLastError();
        discard_output(output);
        return fail(reason, error);
    }
    // Disarmed only after the rename, so a signal before it still removes the temporary file.
    disarm();
    output.temp_path.clear();
    return true;
}

// Closes the stream if it is open, then deletes the temporary file or the rewritten target. A
// direct output, such as a device or standard output, is left as it is.
void discard_output(OutputFile& output) {
    if (output.file != nullptr) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    if (output.kind == OutputKind::replace && !output.temp_path.empty()) {
        DeleteFileW(to_path(output.temp_path).c_str());
        output.temp_path.clear();
    } else if (output.kind == OutputKind::rewritten) {
        DeleteFileW(to_path(output.path).c_str());
    }
    disarm();
}

namespace {

// A duplicate of a handle, so that closing what we opened leaves the
// original alone.
HANDLE duplicate(HANDLE handle) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    const HANDLE self = GetCurrentProcess();
    // The copy keeps the same access rights and is not inherited by child processes.
    if (DuplicateHandle(self, handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

HANDLE duplicate_standard(DWORD which) {
    return duplicate(GetStdHandle(which));
}

// A binary reading stream over a handle, which it then owns; null (the
// handle closed) on failure.
std::FILE* reading_stream(HANDLE handle) {
    // Ownership passes to the stream as in attach_file; on failure the handle has already been
    // closed here.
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

}  // namespace

// Standard input is read through a duplicate, so closing the returned stream leaves the process's
// own handle open. When no duplicate can be made, errno is set to EBADF.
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

// Standard output is written directly, under the guard, but with readable false: a non-empty
// output file is judged on an empty head. The path "-" names it in messages.
bool open_standard_output(OutputFile& output, std::string& reason, const OutputGuard& guard) {
    const HANDLE handle = duplicate_standard(STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(reason, ERROR_INVALID_HANDLE);
    }
    if (!guard_allows(handle, output, guard, false)) {
        CloseHandle(handle);
        return false;
    }
    output.kind = OutputKind::direct;
    output.path = "-";
    return attach_file(handle, output, reason);
}

// True only for a disk file that is not a folder; pipes, consoles and devices give false.
bool is_regular_input(std::FILE* file) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The size is reported only for a regular file; for anything else the function returns false and
// leaves size unchanged.
bool regular_input_size(std::FILE* file, std::uint64_t& size) {
    LARGE_INTEGER bytes{};
    if (!is_regular_input(file) ||
        GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &bytes) == 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {
    // No such call: FlushFileBuffers at the end writes everything.
}

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

namespace {

// The 64-bit offset is split into two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// The most one ReadFile or WriteFile call is given.
constexpr std::size_t MAX_CALL = std::size_t{1} << 30;

}  // namespace

// Opens an existing file for reading and writing in place. A sharing violation gets its own
// message; every other error goes through fail.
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
    target.handle = reinterpret_cast<std::intptr_t>(handle);
    target.size = static_cast<std::uint64_t>(size.QuadPart);
    target.device = false;
    return true;
}

// Reads exactly size bytes from offset. Short reads are continued, and the file pointer plays no
// part. Reading 10 bytes at offset 95 of a 100-byte file gets 5 bytes, then 0, and fails with the
// message below.
bool read_target(const TargetFile& target, std::uint64_t offset, std::uint8_t* data,
                 std::size_t size, std::string& reason) {
    while (size > 0) {
        OVERLAPPED at = at_offset(offset);
        DWORD n = 0;
        if (ReadFile(reinterpret_cast<HANDLE>(target.handle), data,
                     static_cast<DWORD>((std::min)(size, MAX_CALL)), &n, &at) == 0) {
            const DWORD error = GetLastError();
            // The end of the file is treated like a read of zero bytes, so both give the same
            // message.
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

bool write_target(const TargetFile& target, std::uint64_t offset, const std::uint8_t* data,
                  std::size_t size, std::string& reason) {
    while (size > 0) {
        OVERLAPPED at = at_offset(offset);
        DWORD n = 0;
        if (WriteFile(reinterpret_cast<HANDLE>(target.handle), data,
                      static_cast<DWORD>((std::min)(size, MAX_CALL)), &n, &at) == 0) {
            return fail(reason, GetLastError());
        }
        // A call that writes nothing is treated as a failure, so the loop cannot repeat forever.
        if (n == 0) {
            return fail(reason, ERROR_WRITE_FAULT);
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Lengthens or shortens the file to exactly size bytes. The cached target.size changes only on
// success.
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

// Asks the system for the current size instead of using the cached target.size.
bool target_size(const TargetFile& target, std::uint64_t& size, std::string& reason) {
    LARGE_INTEGER bytes{};
    if (GetFileSizeEx(reinterpret_cast<HANDLE>(target.handle), &bytes) == 0) {
        return fail(reason, GetLastError());
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

// The short-circuit returns true on success and otherwise returns fail's false with reason set.
bool flush_target(const TargetFile& target, std::string& reason) {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(target.handle)) != 0 ||
           fail(reason, GetLastError());
}

std::FILE* read_whole_target(const TargetFile& target, std::string& reason) {
    // The duplicate shares the file pointer, which positional calls move:
    // it is set to the start here, and nothing else runs during the pass.
    const HANDLE copy = duplicate(reinterpret_cast<HANDLE>(target.handle));
    const LARGE_INTEGER start{};
    if (copy == INVALID_HANDLE_VALUE || SetFilePointerEx(copy, start, nullptr, FILE_BEGIN) == 0) {
        const DWORD error = GetLastError();
        if (copy != INVALID_HANDLE_VALUE) {
            CloseHandle(copy);
        }
        fail(reason, error);
        return nullptr;
    }
    // The stream owns only the duplicate, so closing it leaves target.handle open.
    std::FILE* file = reading_stream(copy);
    if (file == nullptr) {
        // reading_stream has already closed the duplicate, so only the reason is set here.
        fail(reason, ERROR_INVALID_HANDLE);
    }
    return file;
}

FileIdentity identify_target(const TargetFile& target) {
    return identity_of(reinterpret_cast<HANDLE>(target.handle));
}

// -1 marks the target as closed, so a second call does nothing.
void close_target(TargetFile& target) {
    if (target.handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(target.handle));
        target.handle = -1;
    }
}
