// What the POSIX files of the platform layer share among themselves (not
// part of platform.h's contract): failures as text, files by identity, the
// descriptors names stand for, the signal cleanup's armed file, and the
// attributes a replacing file is given.
#pragma once

#include <signal.h>

#include <string>

#include "platform/platform.h"

namespace posix {

// Sets `reason` to the C library's text for `error`; returns false.
bool fail(std::string& reason, int error);

// For calls whose failure leaves nothing better to do.
void ignore_failure(int result);

// A regular file's device and inode; none for anything else.
FileIdentity identity_of(int fd);

// The descriptor a name stands for (/dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N), or -1 for any other name.
int descriptor_number(const char* name);

// A new descriptor for an open one, if it is open for the access asked;
// -1 with errno EBADF otherwise.
int duplicate_descriptor(int number, bool for_writing);

// Holds the cleanup signals back while the armed file and the files on disk
// change together, so that a handler never sees one without the other;
// returns the mask to restore.
sigset_t block_cleanup_signals();
void restore_signals(const sigset_t& previous);

// The file a signal removes (or empties, by `descriptor`, when the name
// cannot be removed). Call with the cleanup signals blocked. `name` is in
// the folder open as `folder`, so that no path, however long, is needed.
void arm(int folder, const std::string& name, int descriptor);
void disarm();

// The replaced file's extended attributes that a copy keeps: its access
// ACL, and the user namespace (best effort: a file system may keep none).
void remember_attributes(int fd, OutputFile& output);

// The access ACL a file created with mode 0666 gets from its folder's
// default ACL, as the kernel makes it; empty when the folder has none.
std::string inherited_acl(int folder);

// The replaced file's owner, group, mode and attributes, as far as the
// process may; the set-ID and sticky bits only when owner and group are the
// old ones. A new file gets what creating it would have given. Returns 0 or
// the error.
int settle_owner_and_mode(const OutputFile& output);

}  // namespace posix
