// The product's code driven over bytes in memory, as the programs drive it
// over files: the io layer's make, apply and check (sealed too), and the
// library's reader, applier and maker fed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <deltawright/deltawright.h>

#include "io/file_patch.h"
#include "memory_files.h"
#include "references.h"

struct MadePatch {
    RunResult result;
    Bytes patch;  // header and records, as the patch file would hold them
};

// The program's make_patch over in-memory files, with input blocks of
// `block_size` bytes and a patch block of `patch_buffer_size` bytes.
MadePatch make_in_memory(const Bytes& updated, const Bytes& original,
                         std::size_t block_size = BLOCK_SIZE,
                         std::size_t patch_buffer_size = BLOCK_SIZE);

// The program's apply_patch over in-memory files, with input blocks of
// `block_size` bytes.
struct AppliedResult {
    RunResult result;
    Bytes output;
};
AppliedResult apply_in_memory(const Bytes& patch, const Bytes& original,
                              std::size_t block_size = BLOCK_SIZE);

// The program's check_patch over in-memory files (UPDATED, PATCH, ORIGINAL),
// with blocks of `block_size` bytes.
RunResult check_in_memory(const Bytes& updated, const Bytes& patch, const Bytes& original,
                          std::size_t block_size = BLOCK_SIZE);

// The same, sealed: the inputs read into two blocks each (the original into
// three) and hashed on threads as a sealed run reads them; the digests taken
// are those of the original, the patch and the result (or, for a check, the
// updated file). A sealed apply writes its output.
struct SealedResult {
    RunResult result;
    Bytes output;
    std::vector<Bytes> digests;
};
SealedResult sealed_apply_in_memory(const Bytes& patch, const Bytes& original,
                                    std::size_t block_size);
SealedResult sealed_check_in_memory(const Bytes& updated, const Bytes& patch, const Bytes& original,
                                    std::size_t block_size);

// The SHA-256 of some bytes, by the library.
Bytes sha256_of(const Bytes& bytes);

// The public record reader fed `patch` in pieces of piece(i) bytes, told the
// original's size (or DW_SIZE_UNKNOWN), with what it reports applied to a
// copy of `original`. `left_unread`: it stopped short of a piece's end or of
// the patch's without an error.
ReaderResult read_in_pieces(const Bytes& patch, const Bytes& original, std::uint64_t original_size,
                            const std::function<std::size_t(std::size_t)>& piece);

// The public streaming applier over `patch` and `original`, each handed over
// piece() bytes at a time, the output taken out_size bytes at a time; the
// verdict as the reference gives it (position SIZE_MAX if it stalled).
ReferenceApply apply_in_pieces(const Bytes& patch, const Bytes& original,
                               const std::function<std::size_t()>& piece, std::size_t out_size);

// The public streaming maker over (updated, original), each input handed
// over piece() bytes at a time, the patch taken out_size bytes at a time.
Bytes make_in_pieces(const Bytes& updated, const Bytes& original,
                     const std::function<std::size_t()>& piece, std::size_t out_size);
