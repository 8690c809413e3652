// Outputs placed on Windows: written to a temporary file in the folder and
// moved over the name only when complete, or written directly where the
// name is a device or a console.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/platform.h"
#include "platform/temporary_name.h"
#include "platform/windows_shared.h"

namespace fs = std::filesystem;
using namespace windows;  // NOLINT(google-build-using-namespace): this family's shared parts

namespace {

// std::filesystem converts narrow names by another code page: UTF-8 goes
// through char8_t.
fs::path to_path(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string from_path(const fs::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// The reserved device names (NUL, CON, COM1, ...), in any folder and with any
// extension.
bool is_device_name(const fs::path& name) {
    std::string stem = from_path(name.stem());
    for (char& c : stem) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool numbered = stem.size() == 4 &&
                          (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
                          stem[3] <= '9';
    return numbered || stem == "NUL" || stem == "CON" || stem == "PRN" || stem == "AUX";
}

// The file a dangling symbolic link names, following a chain of links; the
// name itself when it is not a link.
fs::path follow_links(fs::path name) {
    constexpr int MAX_LINKS = 40;
    std::error_code ec;
    for (int i = 0; i < MAX_LINKS && fs::is_symlink(fs::symlink_status(name, ec)); ++i) {
        const fs::path target = fs::read_symlink(name, ec);
        if (ec) {
            break;
        }
        name = target.is_absolute() ? target : name.parent_path() / target;
    }
    return name;
}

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
    output.handle = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

std::uint64_t random_number() {
    static std::mt19937_64 generator(std::random_device{}() ^ GetCurrentProcessId());
    return generator();
}

// The guard's verdict on a file about to be written: false, with the
// refusal set, when it is one of the inputs or (when a head is asked and it
// is non-empty) does not begin with the head.
bool guard_allows(HANDLE handle, OutputFile& output, const OutputGuard& guard, bool readable) {
    const FileIdentity self = identity_of(handle);
    output.input = guarded_input(guard, self);
    if (output.input < guard.input_count) {
        output.refusal = OutputRefusal::input;
        return false;
    }
    LARGE_INTEGER size{};
    if (guard.head_size > 0 && self.known && GetFileSizeEx(handle, &size) != 0 &&
        size.QuadPart > 0) {
        // A file the caller may write but not read cannot be shown to be
        // one it may replace: nothing read.
        std::string head(guard.head_size, '\0');
        OVERLAPPED at{};
        DWORD n = 0;
        if (!readable ||
            ReadFile(handle, head.data(), static_cast<DWORD>(head.size()), &n, &at) == 0) {
            n = 0;
        }
        head.resize(n);
        if (!begins_with_head(guard, head)) {
            output.refusal = OutputRefusal::foreign;
            return false;
        }
    }
    return true;
}

}  // namespace

bool open_output(const char* name, OutputFile& output, std::string& reason,
                 const OutputGuard& guard) {
    if (*name == '\0') {
        return fail(reason, ERROR_FILE_NOT_FOUND);
    }
    std::error_code ec;
    const fs::path given = to_path(name);
    const fs::file_status status = fs::status(given, ec);
    if ((fs::exists(status) && !fs::is_regular_file(status)) || is_device_name(given)) {
        const HANDLE handle =
            CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return fail(reason, GetLastError());
        }
        if (!guard_allows(handle, output, {guard.inputs, guard.input_count}, false)) {
            CloseHandle(handle);
            return false;
        }
        output.kind = OutputKind::direct;
        output.path = name;
        return attach_file(handle, output, reason);
    }
    HANDLE existing = INVALID_HANDLE_VALUE;
    fs::path target = follow_links(given);
    if (fs::is_regular_file(status)) {
        const fs::path real = fs::canonical(given, ec);
        target = ec ? given : real;
        // Refused now as opening it would refuse it (read-only, in use);
        // read too where allowed, for the guard's head.
        bool readable = true;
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
        if (!guard_allows(existing, output, guard, readable)) {
            CloseHandle(existing);
            return false;
        }
        output.replaces = true;
    }
    output.path = from_path(target);
    const std::string base = from_path(target.filename());
    constexpr std::size_t NAME_MAX_BYTES = 255;  // UTF-16 units; UTF-8 never has fewer bytes
    constexpr int ATTEMPTS = 100;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILE_EXISTS;
    for (int i = 0; i < ATTEMPTS && handle == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS;
         ++i) {
        const fs::path temp =
            target.parent_path() / to_path(temporary_name(base, NAME_MAX_BYTES, random_number()));
        // Shared for deletion only, so that a signal can still remove it.
        handle = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (error == ERROR_ALREADY_EXISTS) {
            error = ERROR_FILE_EXISTS;
        }
        if (handle != INVALID_HANDLE_VALUE) {
            output.temp_path = from_path(temp);
            arm(temp.wstring());
        }
    }
    if (handle != INVALID_HANDLE_VALUE) {
        output.kind = OutputKind::replace;
        if (existing != INVALID_HANDLE_VALUE) {
            CloseHandle(existing);
        }
    } else if (existing != INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
        // The folder takes no new file but the file itself is writable.
        LARGE_INTEGER start{};
        if (SetFilePointerEx(existing, start, nullptr, FILE_BEGIN) == 0 ||
            SetEndOfFile(existing) == 0) {
            error = GetLastError();
            CloseHandle(existing);
            return fail(reason, error);
        }
        handle = existing;
        output.kind = OutputKind::rewritten;
        arm(target.wstring());
    } else {
        if (existing != INVALID_HANDLE_VALUE) {
            CloseHandle(existing);
        }
        return fail(reason, error);
    }
    if (!attach_file(handle, output, reason)) {
        discard_output(output);
        return false;
    }
    return true;
}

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
    if (output.kind == OutputKind::replace &&
        MoveFileExW(to_path(output.temp_path).c_str(), to_path(output.path).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        error = GetLastError();
        discard_output(output);
        return fail(reason, error);
    }
    disarm();
    output.temp_path.clear();
    return true;
}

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

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {
    // No such call: FlushFileBuffers at the end writes everything.
}
