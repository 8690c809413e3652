/*
 * Parses and checks the command line of deltawright-apply, driven by two tables: OPTIONS, one row
 * per option with its mode, the modes it serves, its refusal text and the option it needs, and
 * MODES, each mode's operand count and usage line. parse_options runs first: it records which rows
 * were given as bits of CommandLine::given, with each row's index as its bit, and stores values
 * through each row's setter. check_options then works only from those bits and operands. It
 * settles the one mode, refuses options that do not fit it, checks dependencies and operand
 * counts, and allows at most one input from standard input.
 */
#include "app/apply_options.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "app/apply_support.h"
#include "app/say.h"

namespace {

// One option. `serves` are the modes it goes with; given in a mode of
// `refused_in`, it is refused with `refusal` (its %s the mode's option),
// and in any other mode it does not serve, with that mode's usage line.
// An option with `needs` is refused, with `needs_text`, without that one.
struct OptionRow {
    const char* name;
    const char* short_name;  // or null
    const char* value;       // what its value is ("option X needs ..."); null for a flag
    // Stores the option's value in the CommandLine; null for the mode options, whose only effect
    // is their bit in `given`. Flags get a null value.
    void (*set)(CommandLine& line, const char* value);
    // Zero for every row that is not a mode's option. check_options and mode_name compare it with
    // the whole mode, so it holds exactly one mode bit.
    unsigned selects;  // the mode it chooses, for a mode's option
    unsigned serves;
    unsigned refused_in;
    const char* refusal;
    const char* needs;  // the name of an option it needs, or null
    const char* needs_text;
};

// Each mode is a distinct bit, so `serves` and `refused_in` can be tested with a single AND
// against line.mode.
constexpr unsigned ALL_MODES = MODE_APPLY | MODE_IN_PLACE | MODE_CHECK | MODE_LIST;
constexpr unsigned APPLYING = MODE_APPLY | MODE_IN_PLACE;

// In this order the refusals are checked; the modes' options first, in the
// order their conflict is told.
constexpr OptionRow OPTIONS[] = {
    {"--check", nullptr, nullptr, nullptr, MODE_CHECK, ALL_MODES, 0, nullptr, nullptr, nullptr},
    {"--in-place", nullptr, nullptr, nullptr, MODE_IN_PLACE, ALL_MODES, 0, nullptr, nullptr,
     nullptr},
    {"--list", nullptr, nullptr, nullptr, MODE_LIST, ALL_MODES, 0, nullptr, nullptr, nullptr},
    {"--trust", nullptr, "a minisign public key file name",
     [](CommandLine& l, const char* v) { l.trust.keys.push_back(v); }, 0, APPLYING,
     MODE_CHECK | MODE_LIST, "--trust and --signature verify a manifest to apply: %s reads none",
     "--manifest", "--trust needs --manifest MANIFEST: the keys verify the manifest's signature"},
    {"--signature", nullptr, "a minisign signature file name",
     [](CommandLine& l, const char* v) { l.trust.signature = v; }, 0, APPLYING,
     MODE_CHECK | MODE_LIST, "--trust and --signature verify a manifest to apply: %s reads none",
     "--trust", "--signature needs --trust KEY: a signature is verified with the keys trusted"},
    {"--force", nullptr, nullptr, [](CommandLine& l, const char*) { l.force = true; }, 0, APPLYING,
     MODE_CHECK, "--force goes with applying a patch: --check applies nothing to keep or refuse",
     nullptr, nullptr},
    {"--json", nullptr, nullptr, [](CommandLine& l, const char*) { l.json = true; }, 0, MODE_LIST,
     APPLYING | MODE_CHECK, "--json goes with --list", nullptr, nullptr},
    {"--manifest", nullptr, "a manifest file name",
     [](CommandLine& l, const char* v) { l.manifest = v; }, 0, APPLYING, MODE_CHECK,
     "--manifest applies a patch; --check seals one with --seal", nullptr, nullptr},
    {"--undo", nullptr, "an undo file name", [](CommandLine& l, const char* v) { l.undo = v; }, 0,
     MODE_IN_PLACE, MODE_APPLY | MODE_CHECK | MODE_LIST,
     "--undo goes with --in-place: only an update in place overwrites what it keeps", nullptr,
     nullptr},
    {"--seal", nullptr, "a manifest file name", [](CommandLine& l, const char* v) { l.seal = v; },
     0, MODE_CHECK, MODE_APPLY, "--seal needs --check: a manifest is sealed after a passing check",
     nullptr, nullptr},
    {"--progress", nullptr, nullptr,
     [](CommandLine& l, const char*) { l.progress = ProgressChoice::asked; }, 0, ALL_MODES, 0,
     nullptr, nullptr, nullptr},
    {"--no-progress", "-q", nullptr,
     [](CommandLine& l, const char*) { l.progress = ProgressChoice::never; }, 0, ALL_MODES, 0,
     nullptr, nullptr, nullptr},
    {"--help", nullptr, nullptr, [](CommandLine& l, const char*) { l.help = true; }, 0, ALL_MODES,
     0, nullptr, nullptr, nullptr},
    {"--version", nullptr, nullptr, [](CommandLine& l, const char*) { l.version = true; }, 0,
     ALL_MODES, 0, nullptr, nullptr, nullptr},
};
constexpr int OPTION_COUNT = static_cast<int>(std::size(OPTIONS));
// parse_options sets bit `1U << row`, so a 33rd row would shift past an unsigned's width.
static_assert(OPTION_COUNT <= 32, "CommandLine::given has a bit per option");

// Each mode's operands: how many, and the usage line that says so.
struct ModeRow {
    ApplyMode mode;
    int operands;
    const char* usage;
};

// check_options looks up the mode's row here and uses it without checking for a match, so every
// mode line.mode can hold needs a row.
constexpr ModeRow MODES[] = {
    {MODE_APPLY, 3, "usage: deltawright-apply OUTPUT PATCH ORIGINAL"},
    {MODE_IN_PLACE, 2,
     "usage: deltawright-apply --in-place [--undo UNDO] [--manifest MANIFEST] [--force] TARGET "
     "PATCH"},
    {MODE_CHECK, 3, "usage: deltawright-apply --check UPDATED PATCH ORIGINAL"},
    {MODE_LIST, 1, "usage: deltawright-apply --list [--json] PATCH"},
};

// Linear search that returns the first row whose long or short name matches exactly, or -1.
// Prefixes and `--name=value` forms match nothing.
int find_option(const char* arg) {
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow& o = OPTIONS[i];
        if (std::strcmp(arg, o.name) == 0 ||
            (o.short_name != nullptr && std::strcmp(arg, o.short_name) == 0)) {
            return i;
        }
    }
    return -1;
}

bool given(const CommandLine& line, int row) {
    return (line.given >> row & 1U) != 0;
}

// Used only to fill a refusal's %s. Returns "" when no row selects the mode, which is the case for
// MODE_APPLY, because no option selects it.
const char* mode_name(ApplyMode mode) {
    const OptionRow* o = std::find_if(std::begin(OPTIONS), std::end(OPTIONS),
                                      [mode](const OptionRow& row) { return row.selects == mode; });
    return o != std::end(OPTIONS) ? o->name : "";
}

// The inputs a run reads from `-`, so that at most one is.
int standard_inputs(const CommandLine& line) {
    int count = (line.manifest != nullptr && is_standard(line.manifest) ? 1 : 0) +
                (line.trust.signature != nullptr && is_standard(line.trust.signature) ? 1 : 0) +
                static_cast<int>(
                    std::count_if(line.trust.keys.begin(), line.trust.keys.end(), is_standard));
    // An apply's first operand is its output; in place, the operands are
    // refused as standard streams by the run itself.
    const int first_input = line.mode == MODE_CHECK   ? 0
                            : line.mode == MODE_APPLY ? 1
                                                      : MAX_OPERANDS;
    // The MAX_OPERANDS bound matters because operand_count can exceed the stored operands.
    for (int i = first_input; i < line.operand_count && i < MAX_OPERANDS; ++i) {
        count += is_standard(line.operands[i]) ? 1 : 0;
    }
    return count;
}

}  // namespace

bool parse_options(int argc, char* argv[], CommandLine& line) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // After `--`, every argument is an operand, even one that starts with '-'.
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && arg[0] == '-' && arg[1] != '\0') {
            const int row = find_option(arg);
            if (row < 0) {
                say("unknown option %s (deltawright-apply --help lists the options)", arg);
                return false;
            }
            const OptionRow& o = OPTIONS[row];
            const char* value = nullptr;
            if (o.value != nullptr) {
                if (i + 1 == argc) {
                    say("option %s needs %s", arg, o.value);
                    return false;
                }
                // The next argument is taken as the value whatever it looks like. For example,
                // `--manifest --force` sets the manifest to "--force" and does not give --force.
                value = argv[++i];
            }
            line.given |= 1U << row;
            if (o.set != nullptr) {
                o.set(line, value);
            }
        } else {
            // Operands past MAX_OPERANDS are counted but not stored, so the operand count check in
            // check_options still refuses them with the usage line.
            if (line.operand_count < MAX_OPERANDS) {
                line.operands[line.operand_count] = arg;
            }
            ++line.operand_count;
        }
    }
    return true;
}

bool check_options(CommandLine& line) {
    const char* modes[2] = {};
    int mode_count = 0;
    // Only the first two mode names are kept for the message. With `--list --check`, the message
    // reads "--check and --list", in table order and not command-line order.
    for (int i = 0; i < OPTION_COUNT; ++i) {
        if (OPTIONS[i].selects != 0 && given(line, i)) {
            if (mode_count < 2) {
                modes[mode_count] = OPTIONS[i].name;
            }
            ++mode_count;
            // With no mode option given, line.mode keeps the value it had before this call.
            line.mode = static_cast<ApplyMode>(OPTIONS[i].selects);
        }
    }
    if (mode_count > 1) {
        say("%s and %s exclude each other: one mode at a time", modes[0], modes[1]);
        return false;
    }
    bool usage = false;
    // A misfit with a refusal text stops the run at once with that text. Any other misfit only
    // flags the usage line, which is printed after the needs checks. For example, --manifest with
    // --list leads to the usage line, but --manifest with --check leads to its refusal.
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow& o = OPTIONS[i];
        if (!given(line, i) || (o.serves & line.mode) != 0) {
            continue;
        }
        if ((o.refused_in & line.mode) != 0) {
            say(o.refusal, mode_name(line.mode));
            return false;
        }
        usage = true;
    }
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow& o = OPTIONS[i];
        // Checked only after the mode checks pass. For example, --signature without --trust in
        // apply mode prints the --signature needs text, but with --check the mode refusal comes
        // first.
        if (given(line, i) && o.needs != nullptr && !given(line, find_option(o.needs))) {
            say("%s", o.needs_text);
            return false;
        }
    }
    const ModeRow* m = std::find_if(std::begin(MODES), std::end(MODES),
                                    [&line](const ModeRow& row) { return row.mode == line.mode; });
    // An operand count mismatch and a flagged misfit both print the same usage line, the chosen
    // mode's.
    if (usage || line.operand_count != m->operands) {
        say("%s", m->usage);
        return false;
    }
    // For example, `--manifest - OUT - ORIG` reads both the manifest and PATCH from `-` and is
    // refused here.
    if (standard_inputs(line) > 1) {
        say("standard input (-) can be only one of the inputs");
        return false;
    }
    return true;
}

// Written by hand, separately from OPTIONS and MODES, so a new option or a changed usage line must
// be edited here as well.
const char* const HELP_TEXT =
    "usage: deltawright-apply [--force] [--manifest MANIFEST [SIGNED]] OUTPUT PATCH ORIGINAL\n"
    "       deltawright-apply --in-place [--undo UNDO] [--manifest MANIFEST [SIGNED]] [--force]\n"
    "                         TARGET PATCH\n"
    "       deltawright-apply --check [--seal MANIFEST] UPDATED PATCH ORIGINAL\n"
    "       deltawright-apply --list [--json] PATCH\n"
    "       deltawright-apply --help | --version\n"
    "SIGNED is --trust KEY [--trust KEY]... [--signature SIG]\n"
    "\n"
    "Rebuilds the updated file from PATCH and ORIGINAL and writes it to OUTPUT.\n"
    "\n"
    "  --force     apply even where a replaced byte already holds the patched\n"
    "              value (the patch is already applied, or was made from\n"
    "              another original)\n"
    "  --in-place  update TARGET where it lies: check the whole patch against\n"
    "              it first, then write only the bytes the records name; run\n"
    "              the same command again after an interruption (add records\n"
    "              need --manifest)\n"
    "  --undo UNDO with --in-place: before TARGET changes, write UNDO, the patch\n"
    "              that takes it back (with --manifest also UNDO.manifest);\n"
    "              deltawright-apply --in-place TARGET UNDO restores it\n"
    "  --check     write nothing; exit 0 exactly when applying PATCH to\n"
    "              ORIGINAL gives UPDATED byte for byte\n"
    "  --seal MANIFEST\n"
    "              with --check, when it passes: write MANIFEST, the sizes and\n"
    "              SHA-256 digests of the three files\n"
    "  --manifest MANIFEST\n"
    "              apply only to the original MANIFEST names, rebuild exactly\n"
    "              the updated file it names (a shorter one too), and check\n"
    "              the result's digest before it replaces OUTPUT; with\n"
    "              --in-place: TARGET may also be the updated file or an\n"
    "              update cut short, and add records are taken\n"
    "  --trust KEY with --manifest: apply only when MANIFEST is signed with\n"
    "              one of the minisign public keys given, and verify that\n"
    "              before any other file is opened\n"
    "  --signature SIG\n"
    "              MANIFEST's minisign signature (default: MANIFEST.minisig)\n"
    "  --progress  show progress on standard error, as lines when it is not a\n"
    "              terminal (on a terminal it is shown unasked after a second)\n"
    "  --no-progress, -q\n"
    "              never show progress\n"
    "  --list      print what PATCH does: whether it is valid, its records,\n"
    "              the bytes it replaces and adds, the shortest original it\n"
    "              applies to; status 0 for a valid patch, 1 for an invalid one\n"
    "  --json      with --list: JSON Lines, one object per line\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n"
    "  --          end of the options\n"
    "\n"
    "A name of - is standard input (for one of the inputs) or standard output\n"
    "(for OUTPUT). Exit status: 0 done, 1 an invalid patch, a refused original\n"
    "or a failed check, 2 usage, files, reads and writes.\n";
