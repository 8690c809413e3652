#include "io/in_place.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "format/span_compare.h"
#include "format/whole_records.h"
#include "io/block_hasher.h"

namespace {

// How a walk over the patch's records ended.
enum class WalkEnd {
    end,         // after the last record: the patch is valid
    invalid,     // a rule is broken: the reader's error and position
    read_error,  // see patch.error (and its digests' `changed`)
    stopped,     // the record's handler said so
};

// Hands every record of the patch, whole, to `take(add, at, data, n)`: `at`
// is a replace record's position, or an add record's within the added
// bytes. Records whole in a block are taken from it with no copy; one that
// a block's end cuts is gathered into a record's worth of the stack first.
// `take` returns false to stop.
template <typename Take>
WalkEnd walk_records(BlockInput& patch, dw_reader& reader, Take take) {
    std::array<std::uint8_t, MAX_RECORD_DATA> gathered{};
    std::size_t got = 0;
    bool add = false;
    std::uint64_t added = 0;
    bool stopped = false;
    const auto give = [&](const RecordHead& head, const std::uint8_t* data) {
        const bool is_add = head.command == COMMAND_ADD;
        if (!take(is_add, is_add ? added : std::uint64_t{head.offset}, data,
                  std::size_t{head.length})) {
            stopped = true;
            return false;
        }
        if (is_add) {
            added += head.length;
        }
        return true;
    };
    dw_in_buffer in{patch.buffer.data(), 0, 0};
    while (true) {
        take_whole_records(reader, in, give);
        if (stopped) {
            return WalkEnd::stopped;
        }
        dw_read_event event = dw_reader_next(&reader, &in);
        if (event == DW_READ_MORE) {
            const std::size_t n = read_block(patch);
            if (patch.failed) {
                return WalkEnd::read_error;
            }
            in = {patch.buffer.data(), n, 0};
            if (n > 0) {
                continue;
            }
            event = dw_reader_finish(&reader);
        }
        switch (event) {
            case DW_READ_REPLACE:
            case DW_READ_ADD:
                add = event == DW_READ_ADD;
                got = 0;
                break;
            case DW_READ_DATA:
                std::memcpy(gathered.data() + got, reader.data, reader.data_size);
                got += reader.data_size;
                if (got == reader.length) {
                    const RecordHead head{add ? COMMAND_ADD : COMMAND_REPLACE, reader.offset,
                                          reader.length, 0};
                    if (!give(head, gathered.data())) {
                        return WalkEnd::stopped;
                    }
                }
                break;
            case DW_READ_END:
                return WalkEnd::end;
            case DW_READ_ERROR:
                return WalkEnd::invalid;
            case DW_READ_MORE:
                break;
        }
    }
}

// The target read in windows: one read covers the records that follow
// closely, and a window grows while records keep landing just past it.
// A record far from the last costs a read of one page.
struct TargetWindow {
    const TargetFile& target;
    std::span<std::uint8_t> buffer;
    std::uint64_t start = 0;
    std::size_t size = 0;
    std::size_t reach = TARGET_PAGE;
};

// The target's `n` bytes at `at` (n at most the buffer's size); null, with
// `reason`, when they cannot be read.
const std::uint8_t* window_at(TargetWindow& w, std::uint64_t at, std::size_t n,
                              std::string& reason) {
    if (at >= w.start && at + n <= w.start + w.size) {
        return w.buffer.data() + (at - w.start);
    }
    const bool near = w.size > 0 && at >= w.start && at < w.start + w.size + w.reach;
    w.reach = near ? std::min(w.reach * 2, w.buffer.size()) : std::size_t{TARGET_PAGE};
    std::size_t want = std::max(n, std::min(w.reach, w.buffer.size()));
    if (w.target.size >= at + n) {  // else the read of n fails, and says why
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, w.target.size - at));
    } else {
        want = n;
    }
    w.size = 0;
    if (!read_target(w.target, at, w.buffer.data(), want, reason)) {
        return nullptr;
    }
    w.start = at;
    w.size = want;
    return w.buffer.data();
}

// Sorts one record's bytes into the shape an in-order update leaves:
// patched bytes, then unpatched ones. `held` is what the target holds there.
void classify(InPlaceCheck& c, std::uint64_t offset, const std::uint8_t* patched,
              const std::uint8_t* held, std::size_t n) {
    if (c.patched_after != NO_POSITION) {
        return;  // the first break of the shape is the one reported
    }
    std::size_t at = 0;
    if (c.first_unpatched == NO_POSITION) {
        at = equal_prefix(patched, held, n);
        if (at == n) {
            return;
        }
        c.first_unpatched = offset + at;
    }
    const std::size_t k = at + differing_prefix(patched + at, held + at, n - at);
    if (k < n) {
        c.patched_after = offset + k;
    }
}

}  // namespace

InPlaceCheck check_in_place(BlockInput& patch, const TargetFile& target,
                            std::span<std::uint8_t> window) {
    dw_reader reader;
    dw_reader_init(&reader, target.size);
    TargetWindow w{target, window};
    InPlaceCheck c;
    const WalkEnd end = walk_records(
        patch, reader, [&](bool add, std::uint64_t at, const std::uint8_t* data, std::size_t n) {
            if (add) {
                c.adds = true;
                return true;
            }
            const std::uint8_t* held = window_at(w, at, n, c.result.reason);
            if (held == nullptr) {
                c.result.outcome = Outcome::read_error;
                c.result.stream = Stream::target;
                return false;
            }
            c.first_replaced = std::min(c.first_replaced, at);
            classify(c, at, data, held, n);
            return true;
        });
    if (end == WalkEnd::invalid) {
        c.result = patch_invalid(static_cast<dw_error>(reader.error), reader.error_position);
    } else if (end == WalkEnd::read_error) {
        c.result = stream_failed(Outcome::read_error, Stream::patch, patch.error);
    }
    return c;
}

namespace {

// The records' data within `range`, each handed to `act(at, bytes, size,
// result)`, which returns false (with `result` set) to stop.
template <typename Act>
RunResult walk_written(BlockInput& patch, std::uint64_t original_size, const WriteRange& range,
                       Act act) {
    dw_reader reader;
    dw_reader_init(&reader, original_size);
    RunResult w;
    const WalkEnd end = walk_records(
        patch, reader,
        [&](bool add, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
            const std::uint64_t first = add ? range.add_at + offset : offset;
            std::uint64_t at = add ? first : std::max(first, range.from);  // before: patched
            const std::uint64_t stop = std::min(first + n, range.end);
            return at >= stop ||
                   act(at, data + (at - first), static_cast<std::size_t>(stop - at), w);
        });
    switch (end) {
        case WalkEnd::end:
        case WalkEnd::stopped:
            return w;
        case WalkEnd::invalid:  // it was valid when it was checked
            return stream_failed(Outcome::changed, Stream::patch, 0);
        case WalkEnd::read_error:
            break;
    }
    const BlockDigests* d =
        patch.digest_worker != nullptr ? patch.digest_worker->blocks : patch.digests;
    return stream_failed(d != nullptr && d->changed ? Outcome::changed : Outcome::read_error,
                         Stream::patch, patch.error);
}

// The span being collected for one write: the records' data at their
// places, and between them the target's bytes, read ahead from the end of
// what the span holds.
struct WriteSpan {
    const TargetFile& target;
    std::span<std::uint8_t> data;
    std::uint64_t start = 0;
    std::size_t size = 0;    // to the end of its last record
    std::size_t filled = 0;  // bytes from its start that hold the span's content
    bool open = false;
};

// The target's bytes read ahead at a gap between records: enough for the
// gaps of the next few dense records, at little cost to a sparse patch.
inline constexpr std::size_t GAP_READ_AHEAD = std::size_t{64} * 1024;

bool flush_span(WriteSpan& s, RunResult& w) {
    s.open = false;
    if (write_target(s.target, s.start, s.data.data(), s.size, w.reason)) {
        return true;
    }
    w.outcome = Outcome::write_error;
    w.stream = Stream::target;
    return false;
}

bool put_in_span(WriteSpan& s, std::uint64_t at, const std::uint8_t* bytes, std::size_t n,
                 RunResult& w) {
    if (s.open) {
        const std::uint64_t last = s.start + s.size - 1;  // its last byte, a change
        const bool joins =
            at + n - s.start <= s.data.size() && at / TARGET_PAGE <= last / TARGET_PAGE + 1;
        if (!joins && !flush_span(s, w)) {
            return false;
        }
    }
    if (!s.open) {
        s.open = true;
        s.start = at;
        s.size = 0;
        s.filled = 0;
    }
    const auto from = static_cast<std::size_t>(at - s.start);
    if (from > s.filled) {  // a gap: the target's own bytes
        const std::size_t to = static_cast<std::size_t>(
            std::min<std::uint64_t>({std::max(from, s.filled + GAP_READ_AHEAD), s.data.size(),
                                     std::max(s.target.size, at) - s.start}));
        if (!read_target(s.target, s.start + s.filled, s.data.data() + s.filled, to - s.filled,
                         w.reason)) {
            w.outcome = Outcome::read_error;
            w.stream = Stream::target;
            return false;
        }
        s.filled = to;
    }
    std::memcpy(s.data.data() + from, bytes, n);
    s.size = from + n;
    s.filled = std::max(s.filled, s.size);
    return true;
}

}  // namespace

RunResult write_in_place(BlockInput& patch, const TargetFile& target, std::span<std::uint8_t> span,
                         std::uint64_t original_size, const WriteRange& range) {
    WriteSpan s{target, span};
    RunResult w = walk_written(patch, original_size, range,
                               [&s](std::uint64_t at, const std::uint8_t* bytes, std::size_t size,
                                    RunResult& r) { return put_in_span(s, at, bytes, size, r); });
    if (w.outcome == Outcome::done && s.open) {
        flush_span(s, w);
    }
    return w;
}

RunResult check_written(BlockInput& patch, const TargetFile& target, std::span<std::uint8_t> window,
                        std::uint64_t original_size, const WriteRange& range) {
    TargetWindow tw{target, window};
    return walk_written(
        patch, original_size, range,
        [&tw](std::uint64_t at, const std::uint8_t* bytes, std::size_t size, RunResult& w) {
            const std::uint8_t* held = window_at(tw, at, size, w.reason);
            if (held == nullptr) {
                w.outcome = Outcome::read_error;
                w.stream = Stream::target;
                return false;
            }
            const auto differ = std::mismatch(bytes, bytes + size, held);
            if (differ.first == bytes + size) {
                return true;
            }
            w.outcome = Outcome::differs;
            w.stream = Stream::target;
            w.position = at + static_cast<std::uint64_t>(differ.first - bytes);
            return false;
        });
}

namespace {

// The undo's bytes on their way out: collected in a block, hashed, counted.
struct UndoOut {
    std::span<std::uint8_t> block;
    BlockOutput& out;
    dw_sha256 hash{};
    std::size_t used = 0;
    std::uint64_t size = 0;
    // The record being gathered: a run of differing bytes, or added bytes.
    std::uint8_t command = COMMAND_REPLACE;
    std::uint64_t offset = 0;
    std::array<std::uint8_t, MAX_RECORD_DATA> data{};
    std::size_t length = 0;
};

bool put(UndoOut& u, const std::uint8_t* bytes, std::size_t n) {
    dw_sha256_update(&u.hash, bytes, n);
    u.size += n;
    while (n > 0) {
        const std::size_t room = std::min(n, u.block.size() - u.used);
        std::memcpy(u.block.data() + u.used, bytes, room);
        u.used += room;
        bytes += room;
        n -= room;
        if (u.used == u.block.size()) {
            if (!write_bytes(u.out, u.block)) {
                return false;
            }
            u.used = 0;
        }
    }
    return true;
}

// Writes the record gathered, if any, and starts none.
bool end_record(UndoOut& u) {
    if (u.length == 0) {
        return true;
    }
    const auto head = encode_record_head(u.command, static_cast<std::uint32_t>(u.offset),
                                         static_cast<std::uint8_t>(u.length));
    const bool written = put(u, head.data(), head.size()) && put(u, u.data.data(), u.length);
    u.length = 0;
    return written;
}

}  // namespace

RunResult write_undo(BlockInput& patch, const TargetFile& target, std::span<std::uint8_t> window,
                     std::uint64_t limit, std::uint64_t tail_end, std::span<std::uint8_t> block,
                     BlockOutput& out, UndoWritten& written) {
    UndoOut u{block, out};
    dw_sha256_init(&u.hash);
    std::array<std::uint8_t, PATCH_HEADER_SIZE> header{};
    for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = patch_header_byte(i);
    }
    RunResult r;
    const auto failed_write = [&] {
        return stream_failed(Outcome::write_error, Stream::output, out.error);
    };
    if (!put(u, header.data(), header.size())) {
        return failed_write();
    }
    dw_reader reader;
    dw_reader_init(&reader, target.size);
    TargetWindow w{target, window};
    bool write_failed = false;
    const WalkEnd end = walk_records(
        patch, reader, [&](bool add, std::uint64_t at, const std::uint8_t* data, std::size_t n) {
            if (add || at >= limit) {
                return true;
            }
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - at));
            const std::uint8_t* held = window_at(w, at, n, r.reason);
            if (held == nullptr) {
                r.outcome = Outcome::read_error;
                r.stream = Stream::target;
                return false;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (held[i] == data[i]) {
                    continue;  // no difference, and the run it ends is cut below
                }
                const std::uint64_t p = at + i;
                if (u.length > 0 && u.offset + u.length != p && !end_record(u)) {
                    write_failed = true;
                    return false;
                }
                if (u.length == 0) {
                    if (p > MAX_RECORD_OFFSET) {
                        r = patch_invalid(DW_ERROR_OFFSET_LIMIT, p);
                        r.stream = Stream::output;
                        return false;
                    }
                    u.offset = p;
                }
                u.data[u.length++] = held[i];
                if (u.length == MAX_RECORD_DATA && !end_record(u)) {
                    write_failed = true;
                    return false;
                }
            }
            return true;
        });
    if (write_failed) {
        return failed_write();
    }
    if (end == WalkEnd::invalid) {
        return patch_invalid(static_cast<dw_error>(reader.error), reader.error_position);
    }
    if (end == WalkEnd::read_error) {
        return stream_failed(Outcome::read_error, Stream::patch, patch.error);
    }
    if (end == WalkEnd::stopped) {
        return r;
    }
    if (!end_record(u)) {
        return failed_write();
    }
    // The bytes the update cuts off, as the maker's appended tail.
    u.command = COMMAND_ADD;
    u.offset = 0;
    for (std::uint64_t at = limit; at < tail_end;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(MAX_RECORD_DATA, tail_end - at));
        const std::uint8_t* held = window_at(w, at, n, r.reason);
        if (held == nullptr) {
            r.outcome = Outcome::read_error;
            r.stream = Stream::target;
            return r;
        }
        std::memcpy(u.data.data(), held, n);
        u.length = n;
        if (!end_record(u)) {
            return failed_write();
        }
        at += n;
    }
    if (u.used > 0 && !write_bytes(out, u.block.first(u.used))) {
        return failed_write();
    }
    written.size = u.size;
    dw_sha256_final(&u.hash, written.sha256);
    return r;
}

namespace {

// An undo read byte by byte, in position order: its replace bytes.
struct UndoCursor {
    BlockInput& input;
    dw_reader reader{};
    dw_in_buffer in{};
    const std::uint8_t* data = nullptr;  // the piece of a record's data being read
    std::size_t left = 0;
    std::uint64_t at = 0;  // the position of its next byte
    std::uint64_t previous_end = NO_POSITION;
    std::size_t previous_length = 0;
    RunResult fault = {};  // done while it reads well
};

RunResult undo_differs(std::uint64_t at) {
    RunResult r;
    r.outcome = Outcome::differs;
    r.stream = Stream::undo;
    r.position = at;
    return r;
}

// The undo's next byte and its position; false at its end or on a fault.
bool next_undo_byte(UndoCursor& c, std::uint64_t& at, std::uint8_t& byte) {
    while (c.left == 0) {
        dw_read_event event = dw_reader_next(&c.reader, &c.in);
        if (event == DW_READ_MORE) {
            const std::size_t n = read_block(c.input);
            if (c.input.failed) {
                c.fault = stream_failed(Outcome::read_error, Stream::undo, c.input.error);
                return false;
            }
            c.in = {c.input.buffer.data(), n, 0};
            if (n > 0) {
                continue;
            }
            event = dw_reader_finish(&c.reader);
        }
        switch (event) {
            case DW_READ_REPLACE:
                // The maker joins adjacent differing bytes into one record
                // until it is full.
                if (c.reader.length == 0 ||
                    (c.reader.offset == c.previous_end && c.previous_length < MAX_RECORD_DATA)) {
                    c.fault = undo_differs(c.reader.offset);
                    return false;
                }
                c.at = c.reader.offset;
                c.previous_end = c.reader.offset + c.reader.length;
                c.previous_length = c.reader.length;
                break;
            case DW_READ_DATA:
                c.data = c.reader.data;
                c.left = c.reader.data_size;
                break;
            case DW_READ_ADD:  // an undo of replace records only adds nothing
                c.fault = undo_differs(c.previous_end == NO_POSITION ? 0 : c.previous_end);
                return false;
            case DW_READ_ERROR:
                c.fault =
                    patch_invalid(static_cast<dw_error>(c.reader.error), c.reader.error_position);
                c.fault.stream = Stream::undo;
                return false;
            case DW_READ_END:
                return false;
            case DW_READ_MORE:
                break;
        }
    }
    at = c.at++;
    byte = *c.data++;
    --c.left;
    return true;
}

}  // namespace

RunResult check_undo(BlockInput& patch, const TargetFile& target, std::span<std::uint8_t> window,
                     BlockInput& undo) {
    dw_reader reader;
    dw_reader_init(&reader, target.size);
    UndoCursor c{undo};
    dw_reader_init(&c.reader, target.size);
    c.in = {undo.buffer.data(), 0, 0};
    std::uint64_t undo_at = 0;
    std::uint8_t undo_byte = 0;
    bool have = next_undo_byte(c, undo_at, undo_byte);
    if (c.fault.outcome != Outcome::done) {
        return c.fault;
    }
    TargetWindow w{target, window};
    RunResult r;
    const WalkEnd end = walk_records(
        patch, reader, [&](bool add, std::uint64_t at, const std::uint8_t* data, std::size_t n) {
            if (add) {
                return true;
            }
            const std::uint8_t* held = window_at(w, at, n, r.reason);
            if (held == nullptr) {
                r.outcome = Outcome::read_error;
                r.stream = Stream::target;
                return false;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t p = at + i;
                if (have && undo_at < p) {
                    r = undo_differs(undo_at);  // where the patch replaces nothing
                    return false;
                }
                if (have && undo_at == p) {
                    if (undo_byte == data[i] || (held[i] != undo_byte && held[i] != data[i])) {
                        r = undo_differs(p);
                        return false;
                    }
                    have = next_undo_byte(c, undo_at, undo_byte);
                } else if (held[i] != data[i]) {
                    r = undo_differs(p);  // a byte to be overwritten that it lacks
                    return false;
                }
                if (!have && c.fault.outcome != Outcome::done) {
                    return false;
                }
            }
            return true;
        });
    if (end == WalkEnd::invalid) {
        return patch_invalid(static_cast<dw_error>(reader.error), reader.error_position);
    }
    if (end == WalkEnd::read_error) {
        return stream_failed(Outcome::read_error, Stream::patch, patch.error);
    }
    if (c.fault.outcome != Outcome::done) {
        return c.fault;
    }
    if (end == WalkEnd::stopped) {
        return r;
    }
    if (have) {
        return undo_differs(undo_at);  // beyond the patch's last replace byte
    }
    return r;
}
