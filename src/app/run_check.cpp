#include "app/run_check.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/apply_support.h"
#include "app/manifest.h"
#include "app/progress.h"
#include "app/say.h"
#include "io/file_patch.h"
#include "platform/platform.h"

namespace {

// Fixed storage: the run allocates nothing for its data, whatever the patch says.
std::array<std::uint8_t, BLOCK_SIZE> updated_block;
std::array<std::uint8_t, BLOCK_SIZE> patch_block;
std::array<std::uint8_t, BLOCK_SIZE> original_block;
// Sealed, each input is read into two blocks in turn, so that one is hashed
// on another thread while the other is filled.
std::array<std::uint8_t, BLOCK_SIZE> updated_spare;
std::array<std::uint8_t, BLOCK_SIZE> patch_spare;
std::array<std::uint8_t, BLOCK_SIZE> original_spare;

// Opens the manifest a passing check will write, as any output is written,
// before the check reads anything: a name that cannot be written is
// refused at once. It may not be one of the inputs.
bool open_seal(const char* name, const FileIdentity inputs[3], OutputFile& out) {
    const OutputGuard guard{inputs, 3};
    std::string reason;
    const bool opened = is_standard(name) ? open_standard_output(out, reason, guard)
                                          : open_output(name, out, reason, guard);
    if (!opened) {
        say_output_refused(name, out, reason, INPUT_ROLES_CHECK);
    }
    return opened;
}

// Writes a passing check's manifest and puts it under its name.
int write_manifest(const char* name, const Manifest& m, OutputFile& out) {
    const std::string text = format_manifest(m);
    std::string reason;
    if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size()) {
        say("error writing %s: %s", name, std::strerror(errno));
        discard_output(out);
        return EXIT_TROUBLE;
    }
    if (!commit_output(out, reason)) {
        say("error writing %s: %s", name, reason.c_str());
        return EXIT_TROUBLE;
    }
    return EXIT_OK;
}

}  // namespace

int run_check(const char* updated_name, const char* patch_name, const char* original_name,
              const char* seal_name) {
    std::FILE* files[3] = {};
    const char* names[3] = {updated_name, patch_name, original_name};
    const char* whats[3] = {"updated", "patch", "original"};
    for (int i = 0; i < 3; ++i) {
        files[i] = open_named_input(whats[i], names[i]);
        if (files[i] == nullptr) {
            for (int k = 0; k < i; ++k) {
                std::fclose(files[k]);
            }
            return EXIT_TROUBLE;
        }
    }
    const FileIdentity inputs[3] = {identify(files[0]), identify(files[1]), identify(files[2])};
    OutputFile seal_file;
    if (seal_name != nullptr && !open_seal(seal_name, inputs, seal_file)) {
        for (std::FILE* f : files) {
            std::fclose(f);
        }
        return EXIT_TROUBLE;
    }
    BlockInput updated{files[0], updated_block};
    BlockInput patch{files[1], patch_block};
    BlockInput original{files[2], original_block};
    Progress progress;
    for (BlockInput* input : {&updated, &patch, &original}) {
        input->meter = &progress.meter;
    }
    begin_progress(progress, "checking", input_sizes(files, 3));
    // Hashed only to seal: a plain check reads an endless original no
    // further than its answer needs.
    StreamHashers seal;
    StreamHashers* sealing = seal_name != nullptr ? &seal : nullptr;
    if (sealing != nullptr) {
        SealSetup setup;
        setup.updated_spare = updated_spare;
        setup.patch_spare = patch_spare;
        setup.original_spare = original_spare;
        start_sealed_run(seal, setup, patch, original, &updated);
    }
    const RunResult r = check_patch(updated, patch, original, sealing);
    const Manifest m = sealing != nullptr ? sealed_manifest(seal) : Manifest{};
    for (std::FILE* f : files) {
        std::fclose(f);
    }
    const bool passed = r.outcome == Outcome::done ||
                        (r.outcome == Outcome::result_longer && r.original_size > r.position);
    if (passed) {
        end_progress(progress);
    }
    if (seal_name != nullptr && passed) {
        // The manifest holds the updated file's length: a shorter one is
        // rebuilt exactly with it.
        return write_manifest(seal_name, m, seal_file);
    }
    if (seal_name != nullptr) {
        discard_output(seal_file);
    }
    switch (r.outcome) {
        case Outcome::done:
            return EXIT_OK;
        case Outcome::differs:
            say("%s applied to %s differs from %s at byte %" PRIu64, patch_name, original_name,
                updated_name, r.position);
            return EXIT_REFUSED;
        case Outcome::result_shorter:
            say("%s applied to %s ends at byte %" PRIu64 ", before the end of %s", patch_name,
                original_name, r.position, updated_name);
            return EXIT_REFUSED;
        case Outcome::result_longer:
            if (r.original_size > r.position) {
                say("%s is shorter than %s and cannot be rebuilt from the patch alone: the "
                    "result goes on with the original's last bytes after byte %" PRIu64
                    "; --check --seal MANIFEST records its length",
                    updated_name, original_name, r.position);
            } else {
                say("%s applied to %s goes on past the end of %s at byte %" PRIu64, patch_name,
                    original_name, updated_name, r.position);
            }
            return EXIT_REFUSED;
        default:
            return say_failure(r, {updated_name, original_name, patch_name});
    }
}
