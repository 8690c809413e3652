// The oracles: what the format says, computed apart from the product. A
// byte-at-a-time maker and a strict reader, each written from the format
// document alone, and patch bytes written out by hand. Nothing here calls
// the product's code.
#pragma once

#include <cstdint>

#include <deltawright/deltawright.h>

#include "memory_files.h"

// The patch the maker must produce, computed one byte at a time exactly as the
// file format describes it: a reference that is slow but obviously right.
Bytes reference_patch(const Bytes& updated, const Bytes& original);

// A strict reader written apart from the product's, one whole patch in
// memory at a time: checks every rule in the order the format document gives
// (head cut short, command, length, add offset, replace after add, replace
// order, data cut short, replace past the original's end) and applies the
// patch to `original`, comparing each replace byte with the original's. On
// a fault, `output` is empty.
struct ReferenceApply {
    dw_error fault = DW_OK;
    std::size_t position = 0;  // of the header (0) or the offending record's head
    Bytes output;
    // The origin check: the first replace byte equal to the original's, and
    // whether any differed.
    std::uint64_t first_unchanged = UINT64_MAX;
    bool any_changed = false;
};
ReferenceApply reference_apply(const Bytes& patch, const Bytes& original);

// What applying a patch made from (updated, original) gives: the updated
// file, followed by the rest of the original when the updated file is shorter.
Bytes expected_apply_output(const Bytes& updated, const Bytes& original);

// A reader's verdict on a patch, and the bytes applied up to it.
struct ReaderResult {
    dw_error error = DW_OK;
    std::uint64_t position = 0;
    Bytes output;
    bool left_unread = false;
};

// What the reader must say: the reference's verdict, except that, knowing the
// original's size, it refuses a replace record past the end at its head,
// before learning that the record's data are cut short.
ReaderResult expected_reader_result(const Bytes& patch, const Bytes& original);

// Expected bytes written out by hand, independent of the writer under test.
Bytes expected_header();
void append_expected_record(Bytes& out, std::uint8_t command, std::uint32_t offset,
                            const Bytes& data);
