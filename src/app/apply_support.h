// What the applier's modes share: the messages for an invalid
// patch and a read error, opening inputs by name, and manifests read and
// compared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/exit_status.h"
#include "app/manifest.h"
#include "io/block_io.h"
#include "io/file_patch.h"
#include "io/run_result.h"
#include "platform/platform.h"

// "PATCH: invalid patch: ...": returns EXIT_REFUSED.
int say_invalid_patch(const char* patch_name, dw_error fault, std::uint64_t position);

// "error reading WHAT file NAME: ..." with the input's error.
void say_read_error(const char* what, const char* name, const BlockInput& input);

// The names of a run's streams, for its messages.
struct StreamNames {
    const char* updated = nullptr;
    const char* original = nullptr;
    const char* patch = nullptr;
    const char* output = nullptr;
    const char* target = nullptr;
};

// The message for a run that found its patch invalid, or failed to read a
// stream or to write its output; returns the status (EXIT_REFUSED or
// EXIT_TROUBLE). The other outcomes are the mode's to tell.
int say_failure(const RunResult& r, const StreamNames& names);

// The end of a run whose job is to print on standard output: `status`, or
// EXIT_TROUBLE after a message when what it printed reached nobody (the
// program was started without standard output) or could not be written (a
// full disk, a closed pipe).
int printed(int status);

// True for `-`, the standard input or output.
bool is_standard(const char* name);

// Opens an input, `-` being the standard input, unbuffered; says why on
// failure.
std::FILE* open_named_input(const char* what, const char* name);

// The roles of the inputs an output is guarded against, in the order given
// to its OutputGuard.
inline constexpr const char* INPUT_ROLES_APPLY[] = {"patch", "original"};
inline constexpr const char* INPUT_ROLES_CHECK[] = {"updated", "patch", "original"};

// Why an output could not be opened: "cannot write NAME: it is the ROLE
// file" when it is an input, else "cannot create NAME: REASON".
void say_output_refused(const char* name, const OutputFile& output, const std::string& reason,
                        const char* const* roles);

// One file against its seal: false, after a message, when its size or its
// digest differs. A file is read at most one byte past its sealed size
// (seal_limit), so that an endless one is refused too.
bool matches_seal(const char* what, const char* name, const char* manifest_name,
                  const FileSeal& want, std::uint64_t size, const std::uint8_t* digest);

// The sizes of the inputs together, if all are regular files; else
// PROGRESS_TOTAL_UNKNOWN.
std::uint64_t input_sizes(std::FILE* const* files, int count);

// The digests of a finished sealed run, in the manifest's shape. Ends the
// hashers: must follow every start_sealed_run.
Manifest sealed_manifest(StreamHashers& seal);
