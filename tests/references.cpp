/*
 * Oracles built from the format alone: the header and record bytes written by hand, a
 * byte-at-a-time maker, a strict whole-patch applier, and the output and verdict a correct run
 * must give. reference_patch writes through expected_header and append_expected_record, and
 * reference_apply matches against expected_header, so the maker and the reader share one layout.
 */
#include "references.h"

#include <algorithm>
#include <cstdint>

Bytes expected_header() {
    // The header is the five characters, one 0xFF byte, then zeros up to 60 bytes in all.
    Bytes h = to_bytes("DLT40");
    h.push_back(0xFF);
    h.resize(60, 0x00);
    return h;
}

void append_expected_record(Bytes& out, std::uint8_t command, std::uint32_t offset,
                            const Bytes& data) {
    // A record is one command byte, the offset in four little-endian bytes, one length byte and
    // the data. The length byte keeps only the low 8 bits of data.size(), so callers keep data at
    // 255 bytes or fewer; empty data gives a zero-length record.
    out.push_back(command);
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(offset >> shift));
    }
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// Byte-at-a-time, with end of file seen only after a read fails, as the tool
// is described: compare u with o, collect differing bytes, close a record at
// 255 bytes or at an equal byte; when the original ends first, write the
// pending record and copy the rest of the updated file into add records.
Bytes reference_patch(const Bytes& updated, const Bytes& original) {
    Bytes out = expected_header();
    std::uint8_t command = 0;
    std::uint32_t offset = 0;
    Bytes data;
    auto flush = [&] {
        if (!data.empty()) {
            append_expected_record(out, command, offset, data);
        }
        // Only offset and data are reset; command keeps its value, so records stay replaces until
        // the original runs out.
        offset = 0;
        data.clear();
    };
    std::size_t ui = 0, oi = 0;
    auto read = [](const Bytes& f, std::size_t& i, int& b) {
        b = i < f.size() ? f[i] : -1;
        ++i;
    };
    int u = 0, o = 0;
    read(updated, ui, u);
    read(original, oi, o);
    while (u != -1) {
        if (o == -1) {
            flush();
            command = 1;
            while (u != -1) {
                data.push_back(static_cast<std::uint8_t>(u));
                if (data.size() == 255) {
                    flush();
                }
                read(updated, ui, u);
            }
            flush();
            return out;
        }
        if (u != o) {
            if (data.empty()) {
                // oi has already moved past o, so the byte's position is oi - 1: for updated "ab"
                // against original "ax", 'b' is compared once oi is 2, and the record starts at
                // offset 1.
                offset = static_cast<std::uint32_t>(oi - 1);
            }
            data.push_back(static_cast<std::uint8_t>(u));
            if (data.size() == 255) {
                flush();
            }
        } else {
            flush();
        }
        read(original, oi, o);
        read(updated, ui, u);
    }
    flush();
    return out;
}

ReferenceApply reference_apply(const Bytes& patch, const Bytes& original) {
    const Bytes header = expected_header();
    if (patch.size() < header.size() || !std::equal(header.begin(), header.end(), patch.begin())) {
        return {DW_ERROR_HEADER, 0, {}};
    }
    Bytes out = original;
    std::size_t at = header.size();
    std::size_t replace_end = 0;
    bool seen_add = false;
    std::uint64_t first_unchanged = UINT64_MAX;
    bool any_changed = false;
    while (at < patch.size()) {
        const std::size_t record = at;
        auto fault = [&](dw_error f) { return ReferenceApply{f, record, {}}; };
        // Every fault reports the head of the record being read; six bytes hold the command,
        // offset and length.
        if (patch.size() - at < 6) {
            return fault(DW_ERROR_TRUNCATED);
        }
        const std::uint8_t command = patch[at];
        const std::size_t offset = patch[at + 1] | std::size_t{patch[at + 2]} << 8 |
                                   std::size_t{patch[at + 3]} << 16 |
                                   std::size_t{patch[at + 4]} << 24;
        const std::size_t length = patch[at + 5];
        at += 6;
        if (command > 1) {
            return fault(DW_ERROR_UNKNOWN_COMMAND);
        }
        if (length == 0) {
            return fault(DW_ERROR_ZERO_LENGTH);
        }
        if (command == 1 && offset != 0) {
            return fault(DW_ERROR_ADD_OFFSET);
        }
        if (command == 0 && seen_add) {
            return fault(DW_ERROR_REPLACE_AFTER_ADD);
        }
        // A replace may not reach back into the previous one; an offset equal to replace_end, an
        // adjacent record, is allowed.
        if (command == 0 && offset < replace_end) {
            return fault(DW_ERROR_REPLACE_ORDER);
        }
        if (patch.size() - at < length) {
            return fault(DW_ERROR_TRUNCATED);
        }
        if (command == 0 && offset + length > original.size()) {
            return fault(DW_ERROR_PAST_ORIGINAL);
        }
        for (std::size_t k = 0; k < length; ++k) {
            if (command == 0) {
                // Replaces never overlap, so out still holds the original's byte here, and the
                // patch byte is compared with the original's.
                if (out[offset + k] == patch[at + k]) {
                    first_unchanged = std::min<std::uint64_t>(first_unchanged, offset + k);
                } else {
                    any_changed = true;
                }
                out[offset + k] = patch[at + k];
            } else {
                out.push_back(patch[at + k]);
            }
        }
        if (command == 0) {
            replace_end = offset + length;
        } else {
            seen_add = true;
        }
        at += length;
    }
    return {DW_OK, 0, out, first_unchanged, any_changed};
}

Bytes expected_apply_output(const Bytes& updated, const Bytes& original) {
    Bytes out = updated;
    // When the updated file is shorter, the maker stops at its end and no record touches the
    // original's tail, so the tail survives in the output.
    if (updated.size() < original.size()) {
        out.insert(out.end(), original.begin() + static_cast<long>(updated.size()), original.end());
    }
    return out;
}

ReaderResult expected_reader_result(const Bytes& patch, const Bytes& original) {
    const ReferenceApply ref = reference_apply(patch, original);
    // Copies the fault, position and output field by field; left_unread stays false.
    return ReaderResult{static_cast<dw_error>(ref.fault), ref.position, ref.output};
}
