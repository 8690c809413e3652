/*
 * Runs deltawright-apply. run_apply parses the options and sends each mode to list, in-place,
 * check or plain apply. For a plain apply, the manifest is read if one is given, then the patch
 * and original are opened, then the output, which may not be either input. apply_patch then
 * streams through fixed static blocks, and hashes every stream when a manifest is given. The
 * output is kept only if the run completed, the seals match and the origin check passes or --force
 * is given; otherwise it is discarded.
 */
#include "app/run_apply.h"

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include <deltawright/deltawright.h>

#include "app/apply_options.h"
#include "app/apply_support.h"
#include "app/list_patch.h"
#include "app/manifest.h"
#include "app/progress.h"
#include "app/run_check.h"
#include "app/run_in_place.h"
#include "app/say.h"
#include "app/signed_manifest.h"
#include "io/file_patch.h"
#include "platform/platform.h"

namespace {

// Fixed storage: the run allocates nothing for its data, whatever the patch says.
std::array<std::uint8_t, BLOCK_SIZE> patch_block;
std::array<std::uint8_t, BLOCK_SIZE> original_block;  // the result is built in it
// A sealed run reads each input into two blocks in turn, so that one is
// hashed on another thread while the other is filled, and the original into
// a third, read ahead.
std::array<std::uint8_t, BLOCK_SIZE> patch_spare;
std::array<std::uint8_t, BLOCK_SIZE> original_spare;
std::array<std::uint8_t, BLOCK_SIZE> original_third;

// The origin check's verdict on a complete result: 0, or 1 after a message.
int refuse_origin(const RunResult& result, const char* patch_name, const char* original_name) {
    // UINT64_MAX means no replaced byte already held its patched value, so nothing points to a
    // patch already applied or made from another original.
    if (result.first_unchanged == UINT64_MAX) {
        return EXIT_OK;
    }
    // With no byte changed, every replaced byte already held its patched value, which reads as an
    // earlier apply; a mix of changed and already-patched bytes reads as another original.
    if (!result.any_changed) {
        say("%s is already applied to %s: every replaced byte already holds the patched value "
            "(the first at byte %" PRIu64 "); --force applies it anyway",
            patch_name, original_name, result.first_unchanged);
    } else {
        say("%s was made from another original than %s: byte %" PRIu64
            " already holds the patched value; --force applies it anyway",
            patch_name, original_name, result.first_unchanged);
    }
    return EXIT_REFUSED;
}

bool matches_manifest(const Manifest& got, const Manifest& m, const char* manifest_name,
                      const char* patch_name, const char* original_name) {
    // The && stops at the first seal that fails: original, then patch, then result.
    return matches_seal("original", original_name, manifest_name, m.original, got.original.size,
                        got.original.sha256) &&
           matches_seal("patch", patch_name, manifest_name, m.patch, got.patch.size,
                        got.patch.sha256) &&
           matches_seal("the result of", patch_name, manifest_name, m.updated, got.updated.size,
                        got.updated.sha256);
}

int list(const CommandLine& line) {
    std::FILE* file = open_named_input("patch", line.operands[0]);
    if (file == nullptr) {
        return EXIT_TROUBLE;
    }
    const int status = list_patch(file, line.operands[0], line.json);
    std::fclose(file);
    return status;
}

// OUTPUT PATCH ORIGINAL: the result written under OUTPUT when complete.
int apply(const CommandLine& line) {
    const char* output_name = line.operands[0];
    const char* patch_name = line.operands[1];
    const char* original_name = line.operands[2];
    Manifest manifest;
    // The manifest is read before any input or output is opened, so a bad manifest ends the run
    // with nothing created.
    if (line.manifest != nullptr) {
        const int status = read_manifest(line.manifest, line.trust, manifest);
        if (status != EXIT_OK) {
            return status;
        }
    }
    install_signal_cleanup();

    std::FILE* patch_file = open_named_input("patch", patch_name);
    if (patch_file == nullptr) {
        return EXIT_TROUBLE;
    }
    std::FILE* original_file = open_named_input("original", original_name);
    if (original_file == nullptr) {
        // Each early return closes what is already open; the original failed here, so only the
        // patch is closed.
        std::fclose(patch_file);
        return EXIT_TROUBLE;
    }
    // OUTPUT may not be an input, whatever names they were opened by (`-`
    // included): compared as open files.
    const FileIdentity inputs[] = {identify(patch_file), identify(original_file)};
    const OutputGuard guard{inputs, 2};
    OutputFile output_file;
    std::string reason;
    // A standard name goes to standard output, which gets the same guard against the inputs.
    const bool opened = is_standard(output_name)
                            ? open_standard_output(output_file, reason, guard)
                            : open_output(output_name, output_file, reason, guard);
    if (!opened) {
        say_output_refused(output_name, output_file, reason, INPUT_ROLES_APPLY);
        std::fclose(original_file);
        std::fclose(patch_file);
        return EXIT_TROUBLE;
    }
    set_unbuffered(output_file.file);

    BlockInput patch{patch_file, patch_block};
    BlockInput original{original_file, original_block};
    BlockOutput output{output_file.file};
    output.write_behind = output_file.kind != OutputKind::direct;  // a regular file, flushed
    Progress progress;
    patch.meter = &progress.meter;
    original.meter = &progress.meter;
    std::FILE* inputs_read[] = {patch_file, original_file};
    // With a manifest the total comes from its sizes, otherwise from the sizes of the open inputs.
    begin_progress(progress, "applying",
                   line.manifest != nullptr ? total_of(manifest.patch.size, manifest.original.size)
                                            : input_sizes(inputs_read, 2));
    StreamHashers seal;
    const bool sealing = line.manifest != nullptr;
    if (sealing) {
        SealSetup setup;
        setup.patch_spare = patch_spare;
        setup.original_spare = original_spare;
        setup.original_third = original_third;
        setup.patch_limit = seal_limit(manifest.patch.size);
        setup.original_limit = seal_limit(manifest.original.size);
        setup.result_limit = manifest.updated.size;
        start_sealed_run(seal, setup, patch, original);
    }
    // A null seal pointer means an unsealed run, in which apply_patch is given no hashers.
    const RunResult result = apply_patch(patch, original, output, sealing ? &seal : nullptr);
    Manifest got;
    if (sealing) {
        got = sealed_manifest(seal);
    }
    // The inputs are closed before the verdict; the output stays open until it is committed or
    // discarded.
    std::fclose(original_file);
    std::fclose(patch_file);
    // An input read past its sealed size cannot match the manifest, so its failure is not reported
    // here; the run goes on to the seal comparison, which is given the sizes actually read.
    const bool past_seal = sealing && (got.original.size > manifest.original.size ||
                                       got.patch.size > manifest.patch.size);
    // Every refusal discards the output, so OUTPUT never receives a partial or rejected result.
    if (result.outcome != Outcome::done && !past_seal) {
        discard_output(output_file);
        return say_failure(result, {nullptr, original_name, patch_name, output_name});
    }
    if (sealing && !matches_manifest(got, manifest, line.manifest, patch_name, original_name)) {
        discard_output(output_file);
        return EXIT_REFUSED;
    }
    // --force skips only the origin check; the seals were already compared above.
    if (!line.force && result.first_unchanged != UINT64_MAX) {
        discard_output(output_file);
        return refuse_origin(result, patch_name, original_name);
    }
    // The output is committed only after every check, and reason is reused for the commit's error.
    if (!commit_output(output_file, reason)) {
        say("error writing %s: %s", output_name, reason.c_str());
        return EXIT_TROUBLE;
    }
    end_progress(progress);
    return EXIT_OK;
}

}  // namespace

int run_apply(int argc, char* argv[]) {
    CommandLine line;
    if (!parse_options(argc, argv, line)) {
        return EXIT_TROUBLE;
    }
    choose_progress(line.progress);
    if (line.help) {
        std::fputs(HELP_TEXT, stdout);
        return printed(EXIT_OK);
    }
    if (line.version) {
        std::printf("deltawright-apply %s\n", DW_VERSION_STRING);
        return printed(EXIT_OK);
    }
    // --help and --version return before check_options, so they succeed even when the operands
    // would not pass it.
    if (!check_options(line)) {
        return EXIT_TROUBLE;
    }
    switch (line.mode) {
        case MODE_LIST:
            return list(line);
        case MODE_IN_PLACE:
            return run_in_place(line.operands[0], line.operands[1], line.manifest, line.trust,
                                line.force, line.undo);
        case MODE_CHECK:
            return run_check(line.operands[0], line.operands[1], line.operands[2], line.seal);
        // MODE_APPLY leaves the switch, and so does any mode not listed; both reach apply.
        case MODE_APPLY:
            break;
    }
    return apply(line);
}
