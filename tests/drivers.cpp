/*
 * Runs the program's make, apply and check over byte vectors, and drives the library's record
 * reader, applier and maker directly with inputs cut into pieces of chosen sizes. MemoryFiles puts
 * each input behind a FILE and a block, and the output behind a sink whose bytes finish returns; a
 * driver builds one, calls the program's function, then calls finish. Sealed runs also start
 * stream hashers with spare blocks before the run and return three digests. The piece drivers loop
 * on the status each call returns, refill the buffer it asks for, announce a stream's end with an
 * empty piece, and gather output from a fixed-size buffer.
 */
#include "drivers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

// Two in-memory inputs and an in-memory output, each input behind a FILE and
// a block of the given size, as a program's run holds them. The blocks are
// allocated once: the fuzzers run millions of times.
struct MemoryFiles {
    // Kept as members so they last as long as the FILEs opened over them.
    Bytes first_storage, second_storage;
    std::FILE* first_file = nullptr;
    std::FILE* second_file = nullptr;
    Sink sink;
    BlockInput first, second;
    BlockOutput out;
    // The output buffer make_patch is given; apply and check runs set it to one byte and don't
    // pass it.
    std::span<std::uint8_t> out_block;

    // The blocks are static and shared by every instance, so two MemoryFiles alive at once would
    // read into the same bytes. Sizes outside 1 to BLOCK_SIZE abort, because the spans are cut
    // from those BLOCK_SIZE vectors.
    MemoryFiles(const Bytes& a, const Bytes& b, std::size_t block_size, std::size_t buffer_size) {
        static Bytes a_block(BLOCK_SIZE), b_block(BLOCK_SIZE), patch_block(BLOCK_SIZE);
        if (block_size == 0 || block_size > BLOCK_SIZE || buffer_size == 0 ||
            buffer_size > BLOCK_SIZE) {
            std::abort();
        }
        first_file = open_bytes(a, first_storage);
        second_file = open_bytes(b, second_storage);
        open_sink(sink);
        if (first_file == nullptr || second_file == nullptr || sink.file == nullptr) {
            std::abort();
        }
        first = {first_file, std::span(a_block).first(block_size)};
        second = {second_file, std::span(b_block).first(block_size)};
        out = {sink.file};
        out_block = std::span(patch_block).first(buffer_size);
    }
    // A copy would hold the same FILE pointers and sink, which finish closes once.
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;
    // Closes the files and returns what was written.
    Bytes finish() {
        // Nothing else closes these: each driver must call finish exactly once.
        std::fclose(first_file);
        std::fclose(second_file);
        return close_sink(sink);
    }
};

}  // namespace

MadePatch make_in_memory(const Bytes& updated, const Bytes& original, std::size_t block_size,
                         std::size_t patch_buffer_size) {
    // Updated is the first input and original the second.
    MemoryFiles files(updated, original, block_size, patch_buffer_size);
    MadePatch run{make_patch(files.first, files.second, files.out_block, files.out), {}};
    run.patch = files.finish();
    return run;
}

AppliedResult apply_in_memory(const Bytes& patch, const Bytes& original, std::size_t block_size) {
    MemoryFiles files(patch, original, block_size, 1);
    AppliedResult run{apply_patch(files.first, files.second, files.out), {}};
    run.output = files.finish();
    return run;
}

RunResult check_in_memory(const Bytes& updated, const Bytes& patch, const Bytes& original,
                          std::size_t block_size) {
    // Patch first and original second, as in apply. The updated file is a third input with its own
    // static block and local storage, closed before finish.
    MemoryFiles files(patch, original, block_size, 1);
    Bytes storage;
    std::FILE* updated_file = open_bytes(updated, storage);
    static Bytes updated_block(BLOCK_SIZE);
    BlockInput u{updated_file, std::span(updated_block).first(block_size)};
    RunResult result = check_patch(u, files.first, files.second);
    std::fclose(updated_file);
    files.finish();
    return result;
}

namespace {

// Second and third blocks of the sealed runs' inputs.
std::span<std::uint8_t> spare_block(int which, std::size_t block_size) {
    // Four blocks, one per role: 0 for the patch, 1 for the original, 2 for the original's third
    // block in apply, 3 for the updated file in check. They are static, so the returned spans stay
    // valid after the call.
    static Bytes blocks[4] = {Bytes(BLOCK_SIZE), Bytes(BLOCK_SIZE), Bytes(BLOCK_SIZE),
                              Bytes(BLOCK_SIZE)};
    return std::span(blocks[which]).first(block_size);
}

// Three DW_SHA256_SIZE buffers filled in order; the tests compare them with the original, the
// patch, and the output or updated file.
std::vector<Bytes> seal_digests(StreamHashers& seal) {
    std::vector<Bytes> d(3, Bytes(DW_SHA256_SIZE));
    finish_stream_hashers(seal, d[0].data(), d[1].data(), d[2].data());
    return d;
}

}  // namespace

SealedResult sealed_apply_in_memory(const Bytes& patch, const Bytes& original,
                                    std::size_t block_size) {
    MemoryFiles files(patch, original, block_size, 1);
    StreamHashers seal;
    SealSetup setup;
    setup.patch_spare = spare_block(0, block_size);
    setup.original_spare = spare_block(1, block_size);
    setup.original_third = spare_block(2, block_size);
    // Started before the run on the same inputs, and digested before finish closes the files.
    start_sealed_run(seal, setup, files.first, files.second);
    SealedResult run{apply_patch(files.first, files.second, files.out, &seal), {}, {}};
    run.digests = seal_digests(seal);
    run.output = files.finish();
    return run;
}

SealedResult sealed_check_in_memory(const Bytes& updated, const Bytes& patch, const Bytes& original,
                                    std::size_t block_size) {
    MemoryFiles files(patch, original, block_size, 1);
    Bytes storage;
    std::FILE* updated_file = open_bytes(updated, storage);
    static Bytes updated_block(BLOCK_SIZE);
    BlockInput u{updated_file, std::span(updated_block).first(block_size)};
    StreamHashers seal;
    SealSetup setup;
    setup.patch_spare = spare_block(0, block_size);
    setup.original_spare = spare_block(1, block_size);
    setup.updated_spare = spare_block(3, block_size);
    // The updated input is hashed too; apply's third original block is not set here.
    start_sealed_run(seal, setup, files.first, files.second, &u);
    SealedResult run{check_patch(u, files.first, files.second, &seal), {}, {}};
    run.digests = seal_digests(seal);
    std::fclose(updated_file);
    files.finish();
    return run;
}

Bytes sha256_of(const Bytes& bytes) {
    Bytes digest(DW_SHA256_SIZE);
    dw_sha256 hash;
    dw_sha256_init(&hash);
    dw_sha256_update(&hash, bytes.data(), bytes.size());
    dw_sha256_final(&hash, digest.data());
    return digest;
}

// Rebuilds the output from the reader's events. It starts as a copy of the original; a replace
// head sets the write position to reader.offset and its data overwrites there, while an add's data
// is appended. piece(i) sizes the i-th piece, capped by what is left, so a 10-byte patch with
// pieces of 4 goes in as 4, 4, 2.
ReaderResult read_in_pieces(const Bytes& patch, const Bytes& original, std::uint64_t original_size,
                            const std::function<std::size_t(std::size_t)>& piece) {
    ReaderResult run;
    run.output = original;
    dw_reader reader;
    dw_reader_init(&reader, original_size);
    std::size_t fed = 0;
    std::size_t write_at = 0;
    bool adding = false;
    dw_read_event event = DW_READ_MORE;
    for (std::size_t i = 0; fed < patch.size() && event != DW_READ_ERROR; ++i) {
        const std::size_t size = std::min<std::size_t>(piece(i), patch.size() - fed);
        dw_in_buffer in{patch.data() + fed, size, 0};
        // The reader takes bytes from in until it needs more or fails.
        while ((event = dw_reader_next(&reader, &in)) != DW_READ_MORE && event != DW_READ_ERROR) {
            if (event == DW_READ_REPLACE || event == DW_READ_ADD) {
                adding = event == DW_READ_ADD;
                write_at = reader.offset;
            } else if (event == DW_READ_DATA && adding) {
                run.output.insert(run.output.end(), reader.data, reader.data + reader.data_size);
            } else if (event == DW_READ_DATA) {
                std::memcpy(run.output.data() + write_at, reader.data, reader.data_size);
                write_at += reader.data_size;
            }
        }
        // Asking for more before this piece is used up counts as leaving patch bytes unread.
        if (event != DW_READ_ERROR && in.pos != in.size) {
            run.left_unread = true;
        }
        fed += size;
    }
    if (event != DW_READ_ERROR) {
        // Tells the reader no more comes, so it reports the end or an error for what it still
        // holds.
        event = dw_reader_finish(&reader);
    }
    if (event == DW_READ_ERROR) {
        run.error = static_cast<dw_error>(reader.error);
        run.position = reader.error_position;
        run.output.clear();
    } else if (event != DW_READ_END || reader.position != patch.size()) {
        run.left_unread = true;
    }
    return run;
}

// Calls dw_apply until it is done or faults, handing it whatever stream it asks for. Output is
// gathered each time the buffer fills and at the end, and an empty piece announces that stream's
// end.
ReferenceApply apply_in_pieces(const Bytes& patch, const Bytes& original,
                               const std::function<std::size_t()>& piece, std::size_t out_size) {
    dw_applier applier;
    dw_applier_init(&applier);
    std::size_t patch_fed = 0;
    std::size_t original_fed = 0;
    dw_in_buffer p{patch.data(), 0, 0};
    dw_in_buffer o{original.data(), 0, 0};
    Bytes out_block(out_size);
    dw_out_buffer out{out_block.data(), out_size, 0};
    ReferenceApply run;
    for (int calls = 0; calls < 10'000'000; ++calls) {
        const dw_apply_status status = dw_apply(&applier, &p, &o, &out);
        if (status == DW_APPLY_NEED_OUTPUT || status == DW_APPLY_DONE) {
            run.output.insert(run.output.end(), out_block.begin(),
                              out_block.begin() + static_cast<long>(out.pos));
            out.pos = 0;
            if (status == DW_APPLY_DONE) {
                run.first_unchanged = applier.first_unchanged;
                run.any_changed = applier.any_changed != 0;
                return run;
            }
        } else if (status == DW_APPLY_NEED_PATCH) {
            // p.pos is what the applier took of the last piece; the next piece starts right after
            // it, so any bytes left are offered again. A 100-byte patch taken whole in pieces of 7
            // goes in as fourteen 7s, then 2, then 0.
            patch_fed += p.pos;
            const std::size_t n = std::min(piece(), patch.size() - patch_fed);
            p = {patch.data() + patch_fed, n, 0};
            if (n == 0) {
                dw_applier_end_patch(&applier);
            }
        } else if (status == DW_APPLY_NEED_ORIGINAL) {
            original_fed += o.pos;
            const std::size_t n = std::min(piece(), original.size() - original_fed);
            o = {original.data() + original_fed, n, 0};
            if (n == 0) {
                dw_applier_end_original(&applier);
            }
        } else {
            run.fault = static_cast<dw_error>(applier.reader.error);
            run.position = applier.reader.error_position;
            return run;
        }
    }
    run.fault = DW_OK;
    run.position = SIZE_MAX;  // no progress: never what a reference says
    return run;
}

// The same loop as apply_in_pieces over two inputs, index 0 for updated and 1 for original, each
// with its own count of bytes fed and its own end call.
Bytes make_in_pieces(const Bytes& updated, const Bytes& original,
                     const std::function<std::size_t()>& piece, std::size_t out_size) {
    dw_maker maker;
    dw_maker_init(&maker);
    const Bytes* inputs[] = {&updated, &original};
    std::size_t fed[] = {0, 0};
    dw_in_buffer in[] = {{updated.data(), 0, 0}, {original.data(), 0, 0}};
    Bytes block(out_size);
    dw_out_buffer out{block.data(), out_size, 0};
    Bytes patch;
    while (true) {
        const dw_make_status status = dw_make(&maker, &in[0], &in[1], &out);
        if (status == DW_MAKE_NEED_OUTPUT || status == DW_MAKE_DONE) {
            patch.insert(patch.end(), block.begin(), block.begin() + static_cast<long>(out.pos));
            out.pos = 0;
            if (status == DW_MAKE_DONE) {
                return patch;
            }
        } else if (status == DW_MAKE_NEED_UPDATED || status == DW_MAKE_NEED_ORIGINAL) {
            const int which = status == DW_MAKE_NEED_UPDATED ? 0 : 1;
            fed[which] += in[which].pos;
            const std::size_t n = std::min(piece(), inputs[which]->size() - fed[which]);
            in[which] = {inputs[which]->data() + fed[which], n, 0};
            if (n == 0) {
                (which == 0 ? dw_maker_end_updated : dw_maker_end_original)(&maker);
            }
        } else {
            return {};  // a run of differences beyond 4 GiB: not in memory here
        }
    }
}
