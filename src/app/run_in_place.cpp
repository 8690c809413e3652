#include "app/run_in_place.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <deltawright/deltawright.h>

#include "app/apply_support.h"
#include "app/manifest.h"
#include "app/progress.h"
#include "app/say.h"
#include "format/patch_layout.h"
#include "io/file_patch.h"
#include "io/in_place.h"
#include "platform/platform.h"

namespace {

// Fixed storage, as for a normal apply.
std::array<std::uint8_t, BLOCK_SIZE> patch_block;
std::array<std::uint8_t, BLOCK_SIZE> patch_spare;
std::array<std::uint8_t, BLOCK_SIZE> span_block;    // a span of the patch's data
std::array<std::uint8_t, BLOCK_SIZE> target_block;  // the target's bytes
std::array<std::uint8_t, BLOCK_SIZE> target_spare;

// The passes of a run, for its progress lines: "writing (pass 2 of 3)".
struct Passes {
    int done = 0;
    int count = 0;
    char label[48] = {};
};

// One update in place: its names and files, and what its passes share.
struct Update {
    const char* target_name;
    const char* patch_name;
    const char* manifest_name;
    const char* undo_name;  // null without --undo
    std::FILE* patch_file;
    TargetFile& target;
    BlockDigests& digests;  // of the patch's blocks, kept on the checking pass
    Progress& progress;     // of the pass under way
    BlockHasher& blocks;    // the digests' thread (update.digests)
    Passes& passes;
};

void begin_pass(const Update& update, const char* what, std::uint64_t total) {
    Passes& p = update.passes;
    std::snprintf(p.label, sizeof p.label, "%s (pass %d of %d)", what, ++p.done, p.count);
    begin_progress(update.progress, p.label, total);
}

// The patch input at its start, for the checking pass: each block's digest
// is kept, on the digests' thread.
BlockInput first_reading(const Update& update) {
    BlockInput patch{update.patch_file, patch_block, patch_spare};
    patch.digest_worker = &update.blocks;
    patch.meter = &update.progress.meter;
    return patch;
}

// The patch input, at its start, for the writing pass: each block must be
// the one checked before any byte of it is used.
bool reread_patch(const Update& update, BlockInput& patch) {
    if (std::fseek(update.patch_file, 0, SEEK_SET) != 0) {
        say("cannot read patch file %s again: %s", update.patch_name, std::strerror(errno));
        return false;
    }
    drain_hasher(update.blocks);  // the first reading's digests are all kept
    patch = BlockInput{update.patch_file, patch_block, patch_spare};
    update.digests.checking = true;
    update.digests.next = 0;
    patch.digest_worker = &update.blocks;
    patch.meter = &update.progress.meter;
    return true;
}

// The names of the update's streams: the target is the original of its look.
StreamNames names(const Update& update) {
    return {nullptr, update.target_name, update.patch_name, nullptr, update.target_name};
}

// A failure of the writing pass (or of the resize after it).
int say_write_failure(const Update& update, const RunResult& w) {
    if (w.outcome == Outcome::write_error) {
        say("error writing %s: %s; it is partly updated: run the same command again",
            update.target_name, w.reason.c_str());
        return EXIT_TROUBLE;
    }
    if (w.outcome == Outcome::changed) {
        say("%s changed while %s was updated from it: only bytes of the patch as it was "
            "checked were written; run the same command again with the patch as it was",
            update.patch_name, update.target_name);
        return EXIT_TROUBLE;
    }
    return say_failure(w, names(update));
}

bool flush(const Update& update) {
    std::string reason;
    if (!flush_target(update.target, reason)) {
        say("error writing %s: %s", update.target_name, reason.c_str());
        return false;
    }
    return true;
}

int up_to_date(const Update& update) {
    if (!flush(update)) {  // an earlier run may have been stopped before its flush
        return EXIT_TROUBLE;
    }
    say("%s is already up to date with %s: nothing written", update.target_name, update.patch_name);
    return EXIT_OK;
}

// A stream over the whole target, from its start; null after a message.
std::FILE* open_whole_target(const Update& update) {
    std::string reason;
    std::FILE* file = read_whole_target(update.target, reason);
    if (file == nullptr) {
        say("cannot read target %s: %s", update.target_name, reason.c_str());
    }
    return file;
}

// The size and SHA-256 of what `input` holds from where it stands; false,
// after a message naming WHAT file NAME, on a read error.
bool seal_of(BlockInput& input, const char* what, const char* name, FileSeal& seal) {
    dw_sha256 hash;
    dw_sha256_init(&hash);
    seal.size = 0;
    if (!hash_input(input, hash, seal.size)) {
        say_read_error(what, name, input);
        return false;
    }
    dw_sha256_final(&hash, seal.sha256);
    return true;
}

// The whole target's size and SHA-256, read from its start.
bool hash_target(const Update& update, FileSeal& seal) {
    std::FILE* file = open_whole_target(update);
    if (file == nullptr) {
        return false;
    }
    BlockInput input{file, target_block};
    input.meter = &update.progress.meter;
    const bool read = seal_of(input, "target", update.target_name, seal);
    std::fclose(file);
    return read;
}

// The first pass with a manifest: the target as it stands, and the result
// the patch would make of it, both hashed, nothing written.
struct SealedLook {
    RunResult result;
    FileSeal target;  // the whole target as it stands
    FileSeal patch;
    FileSeal made;  // the result the patch makes of the target's first bytes
    bool target_read = true;
};

SealedLook look_sealed(const Update& update, const Manifest& m, BlockInput& patch) {
    SealedLook look;
    std::FILE* file = open_whole_target(update);
    if (file == nullptr) {
        look.target_read = false;
        return look;
    }
    // The original's part of the target: beyond it lie add data, in part.
    BlockInput target{file, target_block};
    target.meter = &update.progress.meter;
    // The patch's blocks' digests are kept by its stream's hasher.
    patch.digest_worker = nullptr;
    StreamHashers seal;
    seal.patch.blocks = &update.digests;
    SealSetup setup;
    setup.original_spare = target_spare;  // the patch has its spare already
    setup.original_limit = std::min(update.target.size, m.original.size);
    setup.result_limit = m.updated.size;
    start_sealed_run(seal, setup, patch, target);
    BlockOutput nowhere;
    look.result = apply_patch(patch, target, nowhere, &seal);
    if (look.result.outcome == Outcome::done) {
        target.limit = UINT64_MAX;
        target.ended = false;
        // The rest is read into blocks the result's hasher may still hold.
        wait_hasher(seal.result, target_block.data());
        wait_hasher(seal.result, target_spare.data());
        target.buffer = target_block;
        look.target_read = hash_input(target, seal.original);
        if (!look.target_read) {
            say_read_error("target", update.target_name, target);
        }
    } else if (look.result.outcome == Outcome::read_error &&
               look.result.stream == Stream::original) {
        say_failure(look.result, names(update));
        look.target_read = false;
    }
    finish_stream_hashers(seal, look.target.sha256, look.patch.sha256, look.made.sha256);
    look.target.size = seal.original.size;
    look.patch.size = seal.patch.size;
    look.made.size = seal.result.size;
    std::fclose(file);
    return look;
}

bool same(const FileSeal& a, const FileSeal& b) {
    return a.size == b.size && std::memcmp(a.sha256, b.sha256, DW_SHA256_SIZE) == 0;
}

// The undo's manifest, beside it: the undo sealed as a patch from the
// updated file to the original.
std::string undo_manifest_name(const Update& update) {
    return std::string(update.undo_name) + ".manifest";
}

// The files an undo (or its manifest) may not be, whatever their names:
// the patch, the target and, opened again to tell, the manifest.
struct UndoInputs {
    FileIdentity files[3];
    int count = 2;
};

UndoInputs undo_inputs(const Update& update) {
    UndoInputs in{{identify(update.patch_file), identify_target(update.target), {}}};
    if (update.manifest_name != nullptr && !is_standard(update.manifest_name)) {
        if (std::FILE* f = open_input(update.manifest_name)) {
            in.files[in.count++] = identify(f);
            std::fclose(f);
        }
    }
    return in;
}

constexpr const char* UNDO_ROLES[] = {"patch", "target", "manifest"};

// Opens NAME for the undo's bytes, as any output: private while written,
// put under its name only when whole, never one of the inputs, and
// replacing only a file that begins with `head` (a patch, or a manifest).
bool open_undo_output(const Update& update, const char* name, const std::string& head,
                      OutputFile& out) {
    const UndoInputs in = undo_inputs(update);
    const OutputGuard guard{in.files, static_cast<std::size_t>(in.count),
                            reinterpret_cast<const std::uint8_t*>(head.data()), head.size()};
    std::string reason;
    if (open_output(name, out, reason, guard)) {
        set_unbuffered(out.file);
        return true;
    }
    if (out.refusal == OutputRefusal::foreign) {
        say("cannot write the undo %s: it exists and is not %s", name,
            head.size() == PATCH_HEADER_SIZE ? "a patch" : "a manifest");
    } else {
        say_output_refused(name, out, reason, UNDO_ROLES);
    }
    return false;
}

// Before the first byte of the target changes: the undo written whole and
// flushed under its name, and with a manifest, the undo's manifest beside
// it. The target is the original here (the first pass showed it).
int make_undo(const Update& update, BlockInput& patch, std::uint64_t limit, std::uint64_t tail_end,
              const Manifest* m) {
    std::string header(PATCH_HEADER_SIZE, '\0');
    for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = static_cast<char>(patch_header_byte(i));
    }
    // Both names are refused before either is written.
    OutputFile file;
    OutputFile sealed_file;
    const std::string sealed_name = undo_manifest_name(update);
    const std::string any_manifest = format_manifest({});
    const std::string sealed_head = any_manifest.substr(0, any_manifest.find('\n') + 1);
    if (!open_undo_output(update, update.undo_name, header, file)) {
        return EXIT_TROUBLE;
    }
    if (m != nullptr && !open_undo_output(update, sealed_name.c_str(), sealed_head, sealed_file)) {
        discard_output(file);
        return EXIT_TROUBLE;
    }
    const auto give_up = [&] {
        discard_output(file);
        if (m != nullptr) {
            discard_output(sealed_file);
        }
    };
    if (!reread_patch(update, patch)) {
        give_up();
        return EXIT_TROUBLE;
    }
    begin_pass(update, "writing the undo", m != nullptr ? m->patch.size : PROGRESS_TOTAL_UNKNOWN);
    BlockOutput out{file.file};
    out.write_behind = file.kind != OutputKind::direct;
    UndoWritten written;
    const RunResult r =
        write_undo(patch, update.target, target_block, limit, tail_end, span_block, out, written);
    std::string reason;
    if (r.outcome == Outcome::done && !flush_output(out)) {
        reason = std::strerror(out.error);
    }
    if (r.outcome != Outcome::done || !reason.empty()) {
        give_up();
        if (r.outcome == Outcome::invalid && r.stream == Stream::output) {
            say("cannot write the undo %s: a byte the update overwrites lies beyond 4 GiB, at "
                "byte %" PRIu64 ", where no record can start; nothing written",
                update.undo_name, r.position);
            return EXIT_TROUBLE;
        }
        if (r.outcome == Outcome::write_error || !reason.empty()) {
            say("error writing %s: %s; %s is untouched", update.undo_name,
                reason.empty() ? std::strerror(r.system_error) : reason.c_str(),
                update.target_name);
            return EXIT_TROUBLE;
        }
        return say_write_failure(update, r);
    }
    if (!commit_output(file, reason)) {
        if (m != nullptr) {
            discard_output(sealed_file);
        }
        say("error writing %s: %s; %s is untouched", update.undo_name, reason.c_str(),
            update.target_name);
        return EXIT_TROUBLE;
    }
    if (m != nullptr) {
        Manifest sealed_undo;
        sealed_undo.original = m->updated;
        sealed_undo.updated = m->original;
        sealed_undo.patch.size = written.size;
        std::memcpy(sealed_undo.patch.sha256, written.sha256, DW_SHA256_SIZE);
        const std::string text = format_manifest(sealed_undo);
        if (std::fwrite(text.data(), 1, text.size(), sealed_file.file) != text.size()) {
            reason = std::strerror(errno);
            discard_output(sealed_file);
        } else if (commit_output(sealed_file, reason)) {
            reason.clear();
        }
        if (!reason.empty()) {
            say("error writing %s: %s; %s is untouched", sealed_name.c_str(), reason.c_str(),
                update.target_name);
            return EXIT_TROUBLE;
        }
    }
    end_progress(update.progress);
    return EXIT_OK;
}

// The target is no longer the original: only the undo written before the
// update began can be kept, and none can be made. `why` says what is wrong
// with the one found.
int refuse_undo(const Update& update, const std::string& why) {
    say("cannot keep the undo %s: %s; %s is no longer the original, so the bytes the update "
        "overwrote cannot be read from it: nothing written",
        update.undo_name, why.c_str(), update.target_name);
    return EXIT_REFUSED;
}

// Without a manifest: the undo found must fit the patch and the target as
// they stand (check_undo).
int keep_undo(const Update& update, BlockInput& patch) {
    std::FILE* file = open_input(update.undo_name);
    if (file == nullptr) {
        return refuse_undo(update, std::string("it cannot be read: ") + std::strerror(errno));
    }
    if (!reread_patch(update, patch)) {
        std::fclose(file);
        return EXIT_TROUBLE;
    }
    begin_pass(update, "checking the undo", PROGRESS_TOTAL_UNKNOWN);
    BlockInput undo{file, target_spare};
    const RunResult r = check_undo(patch, update.target, target_block, undo);
    std::fclose(file);
    if (r.outcome == Outcome::done) {
        end_progress(update.progress);
        return EXIT_OK;
    }
    if (r.stream == Stream::undo) {
        char why[160];
        if (r.outcome == Outcome::differs) {
            std::snprintf(why, sizeof why,
                          "it is not the undo of this update of it (from byte %" PRIu64 ")",
                          r.position);
        } else if (r.outcome == Outcome::invalid) {
            std::snprintf(why, sizeof why, "it is not a valid patch (%s at byte %" PRIu64 ")",
                          dw_error_text(r.error), r.position);
        } else {
            std::snprintf(why, sizeof why, "it cannot be read: %s", std::strerror(r.system_error));
        }
        return refuse_undo(update, why);
    }
    return say_failure(r, names(update));
}

// With a manifest: the undo found must be the one its manifest seals, and
// that manifest the undo's of this update (from the updated file to the
// original).
int keep_sealed_undo(const Update& update, const Manifest& m) {
    const std::string name = undo_manifest_name(update);
    std::FILE* file = open_input(name.c_str());
    if (file == nullptr) {
        return refuse_undo(update,
                           "its manifest " + name + " cannot be read: " + std::strerror(errno));
    }
    std::string text(MAX_MANIFEST_SIZE + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    Manifest um;
    int line = 0;
    std::string reason;
    if (!parse_manifest(text, um, line, reason)) {
        return refuse_undo(update, "its manifest " + name + " is not a manifest");
    }
    if (!same(um.original, m.updated) || !same(um.updated, m.original)) {
        return refuse_undo(update, "its manifest " + name + " is for another update");
    }
    std::FILE* undo_file = open_input(update.undo_name);
    if (undo_file == nullptr) {
        return refuse_undo(update, std::string("it cannot be read: ") + std::strerror(errno));
    }
    begin_pass(update, "checking the undo", um.patch.size);
    BlockInput undo{undo_file, target_block};
    undo.meter = &update.progress.meter;
    FileSeal got;
    const bool read = seal_of(undo, "undo", update.undo_name, got);
    std::fclose(undo_file);
    if (!read) {
        return EXIT_TROUBLE;
    }
    if (!same(got, um.patch)) {
        return refuse_undo(update, "it is not the patch its manifest " + name + " seals");
    }
    end_progress(update.progress);
    return EXIT_OK;
}

// Without a manifest: replace records only, checked at their positions.
int plain_in_place(const Update& update, bool force, std::uint64_t patch_size) {
    BlockInput patch = first_reading(update);
    begin_pass(update, "checking", patch_size);
    const InPlaceCheck c = check_in_place(patch, update.target, target_block);
    if (c.result.outcome != Outcome::done) {
        return say_failure(c.result, names(update));
    }
    end_progress(update.progress);
    if (c.adds) {
        say("%s has add records: an update of %s in place that is cut short could not be resumed "
            "without knowing where the original ended; seal a manifest with deltawright-apply "
            "--check --seal MANIFEST UPDATED PATCH ORIGINAL and give it with --manifest",
            update.patch_name, update.target_name);
        return EXIT_TROUBLE;
    }
    std::uint64_t from = c.first_unpatched;
    if (force) {
        from = 0;
    } else if (c.patched_after != NO_POSITION) {
        say("%s does not fit %s: byte %" PRIu64 " already holds the patched value but byte %" PRIu64
            " before it does not, which no update in order leaves: it is another file, or lost "
            "writes in a power cut; --force applies it anyway",
            update.patch_name, update.target_name, c.patched_after, c.first_unpatched);
        return EXIT_REFUSED;
    }
    if (update.undo_name != nullptr) {
        // Written in order, so nothing is written yet while the first
        // replace byte is unpatched (or there is none).
        const bool original = c.first_unpatched == c.first_replaced;
        const int status =
            original ? make_undo(update, patch, update.target.size, update.target.size, nullptr)
                     : keep_undo(update, patch);
        if (status != EXIT_OK) {
            return status;
        }
    }
    if (!force && from == NO_POSITION) {
        return up_to_date(update);
    }
    if (!force && from != c.first_replaced) {
        say("%s is partly updated, up to byte %" PRIu64 ": completing the update",
            update.target_name, from);
    }
    if (!reread_patch(update, patch)) {
        return EXIT_TROUBLE;
    }
    begin_pass(update, "writing", patch_size);
    const RunResult w = write_in_place(patch, update.target, span_block, update.target.size,
                                       {from, 0, NO_POSITION});
    if (w.outcome != Outcome::done) {
        return say_write_failure(update, w);
    }
    if (!flush(update)) {
        return EXIT_TROUBLE;
    }
    end_progress(update.progress);
    return EXIT_OK;
}

// The whole patch read again and checked against the manifest, for a
// refusal that must first rule out the patch: 0, or a status after a
// message.
int check_patch_first(const Update& update, const Manifest& m) {
    BlockInput patch{update.patch_file, patch_block};
    FileSeal got;
    if (std::fseek(update.patch_file, 0, SEEK_SET) != 0) {
        say("error reading patch file %s: %s", update.patch_name, std::strerror(errno));
        return EXIT_TROUBLE;
    }
    if (!seal_of(patch, "patch", update.patch_name, got)) {
        return EXIT_TROUBLE;
    }
    return matches_seal("patch", update.patch_name, update.manifest_name, m.patch, got.size,
                        got.sha256)
               ? EXIT_OK
               : EXIT_REFUSED;
}

// A target shorter than the original: an update whose updated file is
// shorter cuts it last, so it is complete, or it is another file.
int shorter_than_original(const Update& update, const Manifest& m) {
    FileSeal now;
    if (!hash_target(update, now)) {
        return EXIT_TROUBLE;
    }
    if (same(now, m.updated)) {
        const int status = update.undo_name != nullptr ? keep_sealed_undo(update, m) : EXIT_OK;
        return status != EXIT_OK ? status : up_to_date(update);
    }
    say("target %s does not match %s: it is shorter than the original (%" PRIu64
        " bytes, the original has %" PRIu64
        ") but not the updated file (SHA-256 %s, the "
        "manifest says %" PRIu64 " bytes and %s)",
        update.target_name, update.manifest_name, now.size, m.original.size,
        hex_digest(now.sha256).c_str(), m.updated.size, hex_digest(m.updated.sha256).c_str());
    return EXIT_REFUSED;
}

// The size, said as a mismatch after the update.
int say_lost_size(const Update& update, std::uint64_t now, std::uint64_t updated) {
    say("target %s does not match %s after the update: %" PRIu64
        " bytes, the manifest says %" PRIu64
        "; something else wrote to it, or the storage lost writes",
        update.target_name, update.manifest_name, now, updated);
    return EXIT_TROUBLE;
}

// The last pass, by the whole target's digest: after the flush, the target
// must be the updated file.
int verify_whole(const Update& update, const Manifest& m) {
    begin_pass(update, "verifying", m.updated.size);
    FileSeal now;
    if (!hash_target(update, now)) {
        return EXIT_TROUBLE;
    }
    if (now.size != m.updated.size) {
        return say_lost_size(update, now.size, m.updated.size);
    }
    if (!same(now, m.updated)) {
        say("target %s does not match %s after the update: its SHA-256 is %s, the manifest says "
            "%s; something else wrote to it, or the storage lost writes",
            update.target_name, update.manifest_name, hex_digest(now.sha256).c_str(),
            hex_digest(m.updated.sha256).c_str());
        return EXIT_TROUBLE;
    }
    end_progress(update.progress);
    return EXIT_OK;
}

// With a manifest: any state an interrupted update leaves is completed.
// What is wrong is said in the order the checks run: the patch first.
int sealed_in_place(const Update& update, const Manifest& m) {
    const std::uint64_t size = update.target.size;
    const std::uint64_t original = m.original.size;
    const std::uint64_t updated = m.updated.size;
    const bool size_fits =
        size >= std::min(original, updated) && size <= std::max(original, updated);
    if (!size_fits || size < original || (update.target.device && updated != size)) {
        if (const int status = check_patch_first(update, m); status != EXIT_OK) {
            return status;
        }
    }
    if (!size_fits) {
        say("target %s does not match %s: %" PRIu64 " bytes; the original has %" PRIu64
            " and the updated file %" PRIu64 ", and an update cut short leaves a size between them",
            update.target_name, update.manifest_name, size, original, updated);
        return EXIT_REFUSED;
    }
    if (update.target.device && updated != size) {
        say("cannot update %s in place: it is a block device of %" PRIu64
            " bytes and the updated file has %" PRIu64,
            update.target_name, size, updated);
        return EXIT_TROUBLE;
    }
    if (size < original) {
        return shorter_than_original(update, m);
    }
    BlockInput patch = first_reading(update);
    begin_pass(update, "checking", total_of(m.patch.size, size));
    const SealedLook look = look_sealed(update, m, patch);
    if (!look.target_read) {
        return EXIT_TROUBLE;
    }
    if (look.result.outcome == Outcome::done &&
        !matches_seal("patch", update.patch_name, update.manifest_name, m.patch, look.patch.size,
                      look.patch.sha256)) {
        return EXIT_REFUSED;
    }
    if (look.result.outcome == Outcome::invalid) {
        // Read only in part: the whole of it against the manifest first.
        if (const int status = check_patch_first(update, m); status != EXIT_OK) {
            return status;
        }
    }
    if (look.result.outcome != Outcome::done) {
        return say_failure(look.result, names(update));
    }
    end_progress(update.progress);
    const bool is_original = same(look.target, m.original);
    const auto with_undo = [&] {
        // The target as the first pass read it decides: the original gets a
        // new undo; after that only the undo written then can be kept.
        return update.undo_name == nullptr ? EXIT_OK
               : is_original ? make_undo(update, patch, std::min(original, updated), original, &m)
                             : keep_sealed_undo(update, m);
    };
    if (same(look.target, m.updated)) {
        const int status = with_undo();
        return status != EXIT_OK ? status : up_to_date(update);
    }
    if (!same(look.made, m.updated)) {
        say("target %s does not match %s: it is not the original, the updated file, or an "
            "update cut short (the result would have %" PRIu64
            " bytes and SHA-256 %s; the "
            "manifest says %" PRIu64 " and %s)",
            update.target_name, update.manifest_name, look.made.size,
            hex_digest(look.made.sha256).c_str(), updated, hex_digest(m.updated.sha256).c_str());
        return EXIT_REFUSED;
    }
    if (const int status = with_undo(); status != EXIT_OK) {
        return status;
    }
    if (!is_original) {
        say("%s is partly updated: completing the update", update.target_name);
    }
    if (!reread_patch(update, patch)) {
        return EXIT_TROUBLE;
    }
    // Nothing at or beyond the updated size is written: an updated file
    // shorter than the original is cut last, so every state before the cut
    // still has the original's size.
    begin_pass(update, "writing", m.patch.size);
    const RunResult w =
        write_in_place(patch, update.target, span_block, original, {0, original, updated});
    if (w.outcome != Outcome::done) {
        return say_write_failure(update, w);
    }
    // A block device already has the updated size (checked above).
    RunResult resized = stream_failed(Outcome::write_error, Stream::target, 0);
    if (!update.target.device && (updated != size || updated > original) &&
        !resize_target(update.target, updated, resized.reason)) {
        return say_write_failure(update, resized);
    }
    if (!flush(update)) {
        return EXIT_TROUBLE;
    }
    end_progress(update.progress);
    // The first pass read every byte of the target and found that it, with
    // the patch's data written in this range, is the updated file (its
    // digest). So what remains to be shown is that the writes hold: every
    // byte written, read back after the flush, and the size. Bytes outside
    // the spans were not written, and are as the first pass read them.
    // Where the patch is at least as large as the result, hashing the whole
    // target is cheaper than reading the patch again, and shows more.
    if (m.patch.size >= updated) {
        return verify_whole(update, m);
    }
    begin_pass(update, "verifying", m.patch.size);
    if (!reread_patch(update, patch)) {
        return EXIT_TROUBLE;
    }
    const RunResult v =
        check_written(patch, update.target, target_block, original, {0, original, updated});
    std::uint64_t now = 0;
    RunResult sized = stream_failed(Outcome::read_error, Stream::target, 0);
    if (v.outcome == Outcome::done && !target_size(update.target, now, sized.reason)) {
        return say_failure(sized, names(update));
    }
    if (v.outcome == Outcome::differs) {
        say("target %s does not match %s after the update: byte %" PRIu64
            " does not hold what was written; something else wrote to it, or the storage lost "
            "writes",
            update.target_name, update.manifest_name, v.position);
        return EXIT_TROUBLE;
    }
    if (v.outcome == Outcome::done && now != updated) {
        return say_lost_size(update, now, updated);
    }
    if (v.outcome != Outcome::done) {
        return say_write_failure(update, v);
    }
    end_progress(update.progress);
    return EXIT_OK;
}

}  // namespace

int run_in_place(const char* target_name, const char* patch_name, const char* manifest_name,
                 const Trust& trust, bool force, const char* undo_name) {
    if (undo_name != nullptr && force) {
        say("--undo and --force exclude each other: an undo is made only of a target the checks "
            "have found to be the original");
        return EXIT_TROUBLE;
    }
    if (undo_name != nullptr && is_standard(undo_name)) {
        say("cannot write the undo to standard output: it must be placed whole under its name "
            "before the target changes");
        return EXIT_TROUBLE;
    }
    if (is_standard(patch_name)) {
        say("cannot apply a patch in place from standard input: it is read twice, so it must be "
            "a regular file");
        return EXIT_TROUBLE;
    }
    if (is_standard(target_name)) {
        say("cannot update standard output in place: the target must be a regular file or a "
            "block device");
        return EXIT_TROUBLE;
    }
    Manifest manifest;
    if (manifest_name != nullptr) {
        const int status = read_manifest(manifest_name, trust, manifest);
        if (status != EXIT_OK) {
            return status;
        }
    }
    std::FILE* patch_file = open_named_input("patch", patch_name);
    if (patch_file == nullptr) {
        return EXIT_TROUBLE;
    }
    if (!is_regular_input(patch_file)) {
        say("cannot apply %s in place: the patch is read twice, so it must be a regular file, "
            "not a pipe or a device",
            patch_name);
        std::fclose(patch_file);
        return EXIT_TROUBLE;
    }
    TargetFile target;
    std::string reason;
    if (!open_target(target_name, target, reason)) {
        say("cannot open target %s: %s", target_name, reason.c_str());
        std::fclose(patch_file);
        return EXIT_TROUBLE;
    }
    // Compared as open files, whatever names they were opened by.
    if (same_file(identify_target(target), identify(patch_file))) {
        say("cannot update %s in place: it is the patch file", target_name);
        close_target(target);
        std::fclose(patch_file);
        return EXIT_TROUBLE;
    }
    // Filled through `update` by the checking pass (cppcheck does not follow
    // the reference).
    // cppcheck-suppress unassignedVariable
    BlockDigests digests;
    Progress progress;
    BlockHasher blocks;
    blocks.whole = false;
    blocks.blocks = &digests;
    start_hasher(blocks);
    Passes passes;
    passes.count = (manifest_name != nullptr ? 3 : 2) + (undo_name != nullptr ? 1 : 0);
    const Update update{target_name, patch_name, manifest_name, undo_name, patch_file,
                        target,      digests,    progress,      blocks,    passes};
    std::uint64_t patch_size = PROGRESS_TOTAL_UNKNOWN;
    regular_input_size(patch_file, patch_size);
    const int status = manifest_name != nullptr ? sealed_in_place(update, manifest)
                                                : plain_in_place(update, force, patch_size);
    finish_hasher(blocks, nullptr);
    close_target(target);
    std::fclose(patch_file);
    return status;
}
