// The in-place flash applier against the power-cut model of flash_sim.h:
// patches × geometries × a cut at every cut point (before each program and
// erase, and inside each of their units), each followed by a new start that
// runs to the end, some after a second cut: the image is the updated one,
// and no sector was erased beyond the bound. The scratch area starts with a
// live, complete mark of another patch. With an undo area (starting with
// another patch's complete, marked undo): the undo is the maker's patch from
// the updated image back to the original, and its revert, cut the same
// way, gives the original. Refusals erase and program nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "drivers.h"
#include "flash_sim.h"
#include "io/block_io.h"
#include "memory_files.h"
#include "random_cases.h"

// The cut points the table takes besides the first of each kind: every
// FLASH_CUT_STRIDE-th (every one in the exhaustive run).
#ifndef FLASH_CUT_STRIDE
#define FLASH_CUT_STRIDE 23
#endif

namespace {

struct Geometry {
    std::uint32_t sector, write, scratch_sectors, buffer;
};
const Geometry GEOMETRIES[] = {{256, 1, 2, 64},    {256, 4, 3, 32},    {256, 16, 2, 16},
                               {4096, 1, 2, 4096}, {4096, 4, 3, 4096}, {4096, 16, 2, 1024}};

std::uint32_t round_up(std::size_t n, std::uint32_t s) {
    return static_cast<std::uint32_t>((n + s - 1) / s * s);
}

// A flash holding an image at address 0, the scratch area after its
// capacity and the undo area (if any) after that, and the layout of an
// update of it.
struct Device {
    Geometry g;
    Bytes memory;
    Bytes patch;
    Bytes expected;  // the expected digest, if any
    Bytes buffer;
    std::vector<std::uint32_t> erases;    // per sector, over all runs
    std::uint32_t programs = 0;           // over all runs
    std::uint32_t first_image_erase = 0;  // the last run's (flash_sim.h)
    int error = 0;                        // the last run's
    dw_flash_layout layout{};

    Device(const Geometry& geometry, const Bytes& image, std::uint32_t capacity, Bytes p,
           std::uint32_t undo_sectors = 0)
        : g(geometry), patch(std::move(p)), buffer(geometry.buffer) {
        const std::uint32_t undo_at = capacity + g.scratch_sectors * g.sector;
        memory.assign(undo_at + undo_sectors * g.sector, 0xFF);
        std::copy(image.begin(), image.end(), memory.begin());
        erases.assign(memory.size() / g.sector, 0);
        layout = {g.sector,
                  g.write,
                  0,
                  capacity,
                  capacity,
                  g.scratch_sectors,
                  image.size(),
                  patch.size(),
                  nullptr,
                  buffer.data(),
                  g.buffer,
                  undo_at,
                  undo_sectors * g.sector};
    }
    // Runs an update from a new start: the final op, or -1 after a cut.
    int run(std::uint32_t cut_at, std::uint32_t* units = nullptr, int scatter = 0,
            std::uint32_t seed = 1, std::vector<std::uint8_t>* kinds = nullptr) {
        flash_sim sim{memory.data(),
                      static_cast<std::uint32_t>(memory.size()),
                      g.sector,
                      g.write,
                      patch.data(),
                      static_cast<std::uint32_t>(patch.size()),
                      erases.data(),
                      0,
                      0,
                      cut_at,
                      scatter,
                      layout.image_capacity,
                      UINT32_MAX,
                      seed,
                      kinds == nullptr ? nullptr : kinds->data(),
                      kinds == nullptr ? 0 : static_cast<std::uint32_t>(kinds->size()),
                      layout.undo_capacity == 0 ? 0 : layout.undo_address};
        layout.expected_sha256 = expected.empty() ? nullptr : expected.data();
        layout.buffer = buffer.data();
        dw_flash flash;
        dw_flash_init(&flash, &layout);
        const int op = flash_sim_run(&sim, &flash);
        if (units != nullptr) {
            *units = sim.units;
        }
        programs += sim.programs;
        first_image_erase = sim.first_image_erase;
        error = flash.error;
        undo_size = flash.undo_size;
        return op;
    }
    std::uint32_t undo_size = 0;  // the last run's
    Bytes scratch() const {
        return Bytes(memory.begin() + layout.image_capacity,
                     memory.begin() + layout.image_capacity + g.scratch_sectors * g.sector);
    }
    Bytes undo_area() const { return Bytes(memory.begin() + layout.undo_address, memory.end()); }
    Bytes undo() const {
        return Bytes(memory.begin() + layout.undo_address,
                     memory.begin() + layout.undo_address + undo_size);
    }
    // The device after this update, set to take it back with its undo.
    Device revert(std::size_t original_size, const Bytes& original_digest) const {
        Device d = *this;
        d.patch = undo();
        d.expected = original_digest;
        d.layout.original_size = original_size;
        d.layout.patch_size = d.patch.size();
        d.layout.undo_capacity = 0;
        d.erases.assign(erases.size(), 0);
        d.programs = 0;
        return d;
    }
};

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

void flip(Bytes& b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < b.size(); ++i) {
        b[i] ^= 0xA5;
    }
}

struct FlashCase {
    const char* name;
    void (*change)(Bytes& updated, std::uint32_t sector, std::mt19937_64& rng);
};
const FlashCase CASES[] = {
    {"scattered replaces",
     [](Bytes& u, std::uint32_t s, std::mt19937_64&) {
         for (const std::size_t at :
              {std::size_t{3}, std::size_t{s} + 100, 2 * std::size_t{s} + 7}) {
             flip(u, at, at + 1 + at % 5);
         }
     }},
    {"a run across a sector edge",
     [](Bytes& u, std::uint32_t s, std::mt19937_64&) { flip(u, s - 20, s + 20); }},
    {"a whole sector", [](Bytes& u, std::uint32_t s, std::mt19937_64&) { flip(u, s, 2 * s); }},
    {"add records growing the image",
     [](Bytes& u, std::uint32_t s, std::mt19937_64& rng) {
         flip(u, 5, 6);
         const Bytes more = random_bytes(rng, s + 50);
         u.insert(u.end(), more.begin(), more.end());
     }},
    {"the last sector",
     [](Bytes& u, std::uint32_t, std::mt19937_64&) { flip(u, u.size() - 1, u.size()); }},
    {"an identical image", [](Bytes&, std::uint32_t, std::mt19937_64&) {}},
};

// The image sectors an update must erase: those whose bytes differ.
std::vector<bool> sectors_to_update(const Bytes& before, const Bytes& after, std::uint32_t s,
                                    std::uint32_t capacity) {
    std::vector<bool> need(capacity / s, false);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::uint8_t was = i < before.size() ? before[i] : 0xFF;
        need[i / s] = need[i / s] || was != after[i];
    }
    return need;
}

// Runs `initial` with a cut at every point at the stride, and at the first
// point of each kind, then a new start to the end (every seventh after a
// second cut, anywhere, its erase scattering); `check` judges each end.
// The device uncut, run to its end, is left in `initial`.
void cut_table(Device& initial, std::uint32_t stride, std::mt19937_64& rng,
               const std::function<void(const Device&, std::uint32_t cuts)>& check) {
    std::uint32_t points = 0;
    Device whole = initial;
    ASSERT_EQ(whole.run(UINT32_MAX, &points), DW_FLASH_DONE) << whole.error;
    check(whole, 0);
    std::vector<std::uint8_t> kinds(points);
    Device traced = initial;
    ASSERT_EQ(traced.run(UINT32_MAX, nullptr, 0, 1, &kinds), DW_FLASH_DONE);
    bool seen[FLASH_CUT_KINDS] = {};
    for (std::uint32_t at = 0; at < points; ++at) {
        if (at % stride != 0 && seen[kinds[at]]) {
            continue;
        }
        seen[kinds[at]] = true;
        Device d = initial;
        ASSERT_EQ(d.run(at), -1) << "cut at " << at;
        std::uint32_t cuts = 1;
        if (at % 7 == 3) {
            const int op = d.run(static_cast<std::uint32_t>(rng() % points), nullptr, 1,
                                 static_cast<std::uint32_t>(rng()) | 1);
            ASSERT_TRUE(op == -1 || op == DW_FLASH_DONE) << op << " after cut at " << at;
            cuts += op == -1;
        }
        ASSERT_EQ(d.run(UINT32_MAX), DW_FLASH_DONE) << "cut at " << at << ": " << d.error;
        check(d, cuts);
        if (testing::Test::HasFailure()) {
            FAIL() << "cut at " << at << " of " << points;
        }
    }
    initial = whole;
}

TEST(Flash, EveryCutIsCompletedByTheNextStart) {
    const std::uint32_t stride = cut_stride(FLASH_CUT_STRIDE);
    std::mt19937_64 rng(25);
    for (const Geometry& g : GEOMETRIES) {
        // Every other geometry with an undo area, of two sectors or as
        // many as the largest undo needs and one for its mark.
        const bool with_undo = (&g - GEOMETRIES) % 2 == 1;
        const std::size_t size = g.sector == 256 ? 6 * g.sector - 37 : 2 * g.sector + 123;
        const std::uint32_t undo_sectors =
            with_undo ? round_up(size + size / 128 * 6 + 200, g.sector) / g.sector + 1 : 0;
        const Bytes original = random_bytes(rng, size);
        // The scratch area as an update of another patch left it, cut
        // after its first mark: a live, complete marked copy; the undo
        // area holding that update's undo, complete and marked.
        Bytes other_updated = original;
        flip(other_updated, 0, g.sector + 1);
        const std::uint32_t capacity = round_up(size + g.sector + 50, g.sector) + g.sector;
        Device other(g, original, capacity, make_in_memory(other_updated, original).patch,
                     undo_sectors);
        ASSERT_EQ(other.run(UINT32_MAX), DW_FLASH_DONE);
        Device stale(g, original, capacity, other.patch, undo_sectors);
        ASSERT_EQ(stale.run(other.first_image_erase), -1);
        const Bytes stale_scratch = stale.scratch();
        const Bytes stale_undo = stale.undo_area();

        for (const FlashCase& c : CASES) {
            SCOPED_TRACE(testing::Message()
                         << c.name << ", sector " << g.sector << ", write " << g.write
                         << ", scratch " << g.scratch_sectors << ", undo sectors " << undo_sectors);
            Bytes updated = original;
            c.change(updated, g.sector, rng);
            const Bytes patch = make_in_memory(updated, original).patch;
            Device initial(g, original, capacity, patch, undo_sectors);
            std::copy(stale_scratch.begin(), stale_scratch.end(),
                      initial.memory.begin() + capacity);
            std::copy(stale_undo.begin(), stale_undo.end(),
                      initial.memory.begin() + initial.layout.undo_address);
            const Bytes undo = make_in_memory(original, updated).patch;
            const std::vector<bool> need = sectors_to_update(original, updated, g.sector, capacity);
            const auto touched =
                static_cast<std::uint32_t>(std::count(need.begin(), need.end(), true));
            const std::uint32_t slots = g.sector / std::max<std::uint32_t>(16, g.write);
            const std::uint32_t scratch_bound = touched + (touched + slots - 1) / slots;
            const std::size_t scratch_end = need.size() + g.scratch_sectors;
            // Erases of the image, the scratch area and the undo area
            // (written again by each start while the image is the original).
            auto check_erases = [&](const Device& d, std::uint32_t cuts,
                                    const std::vector<bool>& sectors, std::uint32_t undo_writes) {
                std::uint32_t scratch_erases = 0, undo_erases = 0;
                for (std::size_t k = 0; k < d.erases.size(); ++k) {
                    if (k < sectors.size()) {
                        EXPECT_LE(d.erases[k], sectors[k] ? 1 + cuts : 0) << "image sector " << k;
                    } else if (k < scratch_end) {
                        scratch_erases += d.erases[k];
                    } else {
                        undo_erases += d.erases[k];
                    }
                }
                EXPECT_LE(scratch_erases, scratch_bound + 2 * cuts);
                EXPECT_LE(undo_erases, undo_sectors * undo_writes);
            };
            auto check = [&](const Device& d, std::uint32_t cuts) {
                EXPECT_TRUE(std::equal(updated.begin(), updated.end(), d.memory.begin()));
                check_erases(d, cuts, need, 1 + cuts);
                if (with_undo) {
                    EXPECT_EQ(d.undo(), undo);
                }
            };

            // Without a cut: each sector to update erased once, and a second
            // start finds the update done, writing nothing.
            Device whole = initial;
            ASSERT_EQ(whole.run(UINT32_MAX), DW_FLASH_DONE) << whole.error;
            check(whole, 0);
            for (std::size_t k = 0; k < need.size(); ++k) {
                EXPECT_EQ(whole.erases[k], need[k] ? 1u : 0u);
            }
            // (But for an undo of no records: an image its patch replaces
            // nothing in is the original to every start, which writes it.)
            const std::uint32_t programs = whole.programs;
            ASSERT_EQ(whole.run(UINT32_MAX), DW_FLASH_DONE);
            if (!with_undo || undo.size() > 60) {
                EXPECT_EQ(whole.programs, programs);
            }
            EXPECT_EQ(whole.undo_size, undo.size());

            cut_table(initial, stride, rng, check);
            if (!with_undo) {
                continue;
            }
            // The revert, with the original's digest: the original's bytes,
            // and what the update added beyond them as it was.
            Device back = initial.revert(original.size(), sha256_of(original));
            const std::vector<bool> back_need =
                sectors_to_update(updated, original, g.sector, capacity);
            cut_table(back, stride, rng, [&](const Device& d, std::uint32_t cuts) {
                EXPECT_TRUE(std::equal(original.begin(), original.end(), d.memory.begin()));
                EXPECT_TRUE(std::equal(
                    updated.begin() + static_cast<std::ptrdiff_t>(original.size()), updated.end(),
                    d.memory.begin() + static_cast<std::ptrdiff_t>(original.size())));
                check_erases(d, cuts, back_need, 0);
            });
        }
    }
}

// Refused before anything is erased or programmed.
TEST(Flash, RefusalsEraseAndProgramNothing) {
    std::mt19937_64 rng(26);
    const Geometry g{256, 4, 2, 64};
    const Bytes original = random_bytes(rng, 5 * g.sector);
    Bytes updated = original;
    flip(updated, g.sector, 2 * g.sector);
    flip(updated, 4 * g.sector + 3, 4 * g.sector + 9);
    const Bytes patch = make_in_memory(updated, original).patch;
    Bytes grown = original;
    const Bytes more = random_bytes(rng, 300);
    grown.insert(grown.end(), more.begin(), more.end());
    Bytes half_new = original;  // another version: half of a sector's records' bytes new
    std::copy(updated.begin() + g.sector, updated.begin() + g.sector + g.sector / 2,
              half_new.begin() + g.sector);
    Bytes unlike = original;  // every byte differs from the original and the updated image
    for (auto& b : unlike) {
        b ^= 0x3C;
    }
    Bytes later_sector_first = original;  // the last sector updated, the first not
    flip(later_sector_first, 4 * g.sector + 3, 4 * g.sector + 9);
    const Bytes other_original = random_bytes(rng, 5 * g.sector);
    Bytes other_updated = other_original;
    flip(other_updated, 0, 3 * g.sector);
    Bytes begun = original;  // the update's first sector done, its last not
    std::copy(updated.begin() + g.sector, updated.begin() + 2 * g.sector, begun.begin() + g.sector);
    // An undo area holding the complete, marked undo of another update of
    // this image.
    Bytes other_fix = original;
    flip(other_fix, 2 * g.sector + 5, 2 * g.sector + 9);
    Device fixing(g, original, 6 * g.sector, make_in_memory(other_fix, original).patch, 2);
    ASSERT_EQ(fixing.run(UINT32_MAX), DW_FLASH_DONE);
    const Bytes other_undo = fixing.undo_area();
    const std::uint32_t after_scratch = 8 * g.sector;  // 6 of the image, 2 of scratch

    struct Refusal {
        const char* name;
        Bytes image;
        Bytes patch;
        std::uint32_t capacity;
        Bytes expected;
        std::uint32_t scratch_sectors;
        dw_error error;
        std::uint32_t undo_sectors = 0;
        Bytes undo_area = {};                     // its content, if not erased
        std::uint32_t undo_address = UINT32_MAX;  // if not after the scratch area
    };
    const Refusal rows[] = {
        {"a wrong image", half_new, patch, 6 * g.sector, {}, 2, DW_ERROR_NOT_ORIGINAL},
        // Bytes that differ everywhere a record replaces them show an
        // original: only the digest tells this image from it.
        {"a wrong image, told by the digest", unlike, patch, 6 * g.sector, sha256_of(updated), 2,
         DW_ERROR_DIGEST},
        {"an update's later sector done, an earlier not",
         later_sector_first,
         patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_NOT_ORIGINAL},
        {"a patch for another image",
         original,
         make_in_memory(other_updated, other_original).patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_NOT_ORIGINAL},
        {"capacity too small",
         original,
         make_in_memory(grown, original).patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_CAPACITY},
        {"the digest of another result", original, patch, 6 * g.sector, sha256_of(original), 2,
         DW_ERROR_DIGEST},
        {"a scratch area of one sector",
         original,
         patch,
         6 * g.sector,
         {},
         1,
         DW_ERROR_FLASH_LAYOUT},
        {"a patch cut short",
         original,
         Bytes(patch.begin(), patch.end() - 1),
         6 * g.sector,
         {},
         2,
         DW_ERROR_TRUNCATED},
        // The undo (a sector and 66 bytes) and its mark's slot must fit.
        {"an undo area too small", original, patch, 6 * g.sector, {}, 2, DW_ERROR_UNDO_CAPACITY, 1},
        {"an undo area over the scratch area",
         original,
         patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_FLASH_LAYOUT,
         2,
         {},
         after_scratch - g.sector},
        {"an undo area over the image",
         original,
         patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_FLASH_LAYOUT,
         2,
         {},
         5 * g.sector},
        {"an undo area wrapping around the address space",
         original,
         patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_FLASH_LAYOUT,
         2,
         {},
         0u - g.sector},
        {"an update begun without its undo",
         begun,
         patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_NO_UNDO,
         2},
        {"an update begun, the undo of another patch",
         begun,
         patch,
         6 * g.sector,
         {},
         2,
         DW_ERROR_NO_UNDO,
         2,
         other_undo},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        Geometry rg = g;
        rg.scratch_sectors = row.scratch_sectors;
        Device d(rg, row.image, row.capacity, row.patch, row.undo_sectors);
        d.expected = row.expected;
        if (row.undo_sectors != 0 && row.undo_address != UINT32_MAX) {
            d.layout.undo_address = row.undo_address;
        }
        std::copy(row.undo_area.begin(), row.undo_area.end(),
                  d.memory.begin() + d.layout.undo_address);
        const Bytes before = d.memory;
        EXPECT_EQ(d.run(UINT32_MAX), DW_FLASH_ERROR);
        EXPECT_EQ(d.error, row.error);
        EXPECT_EQ(d.programs, 0u);
        EXPECT_EQ(std::count(d.erases.begin(), d.erases.end(), 0u),
                  static_cast<std::ptrdiff_t>(d.erases.size()));
        EXPECT_EQ(d.memory, before);
    }
    // And the right digest is taken; and the update begun, its undo there,
    // is completed.
    Device d(g, original, 6 * g.sector, patch);
    d.expected = sha256_of(updated);
    EXPECT_EQ(d.run(UINT32_MAX), DW_FLASH_DONE);
    Device with_undo(g, original, 6 * g.sector, patch, 2);
    ASSERT_EQ(with_undo.run(UINT32_MAX), DW_FLASH_DONE);
    Device resumed(g, begun, 6 * g.sector, patch, 2);
    std::copy(with_undo.memory.begin() + after_scratch, with_undo.memory.end(),
              resumed.memory.begin() + after_scratch);
    EXPECT_EQ(resumed.run(UINT32_MAX), DW_FLASH_DONE);
    EXPECT_TRUE(std::equal(resumed.memory.begin(), resumed.memory.begin() + 6 * g.sector,
                           with_undo.memory.begin()));
    EXPECT_EQ(resumed.undo_area(), with_undo.undo_area());
}

}  // namespace
