// The applier's command line: its options as one table (name, short form,
// value, what it sets, the modes it serves, the refusal when given in
// another mode), read by one loop and checked by one pass over the table.
// A new option is one row in apply_options.cpp.
#pragma once

#include "app/progress.h"
#include "app/signed_manifest.h"

// The modes: exactly one per run, chosen by its option (none: an apply).
enum ApplyMode : unsigned {
    MODE_APPLY = 1U << 0,
    MODE_IN_PLACE = 1U << 1,
    MODE_CHECK = 1U << 2,
    MODE_LIST = 1U << 3,
};

inline constexpr int MAX_OPERANDS = 3;

// What the options set, and the operands in order.
struct CommandLine {
    ApplyMode mode = MODE_APPLY;
    const char* seal = nullptr;
    const char* manifest = nullptr;
    const char* undo = nullptr;
    Trust trust;
    ProgressChoice progress = ProgressChoice::unasked;
    bool force = false;
    bool json = false;
    bool help = false;
    bool version = false;
    const char* operands[MAX_OPERANDS] = {};
    int operand_count = 0;
    unsigned given = 0;  // one bit per row of the table: the options given
};

// Reads the options anywhere before `--`, and the operands in order. False,
// after a message, on an unknown option or one missing its value.
bool parse_options(int argc, char* argv[], CommandLine& line);

// One mode at a time, each option given in a mode it serves and with the
// options it needs, the mode's count of operands, and standard input for
// one input at most. False after a message (status 2).
bool check_options(CommandLine& line);

// The usage text --help prints.
extern const char* const HELP_TEXT;
