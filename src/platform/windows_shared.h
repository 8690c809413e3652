// What the Windows files of the platform layer share among themselves (not
// part of platform.h's contract): names between UTF-8 and UTF-16, failures
// as text, files by identity, handles duplicated, and the signal cleanup's
// armed file.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace windows {

// Names as the programs hold them (UTF-8) and as the system takes them.
std::wstring wide(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// The C library's text for the system's error, as the POSIX build says it;
// returns false.
bool fail(std::string& reason, DWORD error);

// A regular file's volume and file index; none for anything else.
FileIdentity identity_of(HANDLE handle);

// A duplicate of a handle, so that closing what we opened leaves the
// original alone; of a standard handle (STD_INPUT_HANDLE, ...).
HANDLE duplicate(HANDLE handle);
HANDLE duplicate_standard(DWORD which);

// A binary reading stream over a handle, which it then owns; null (the
// handle closed) on failure.
std::FILE* reading_stream(HANDLE handle);

// The file a signal removes, by name; none after disarm.
void arm(const std::wstring& name);
void disarm();

}  // namespace windows
