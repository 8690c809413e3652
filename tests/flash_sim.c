/*
 * Simulates a NOR flash under the flash applier's step loop. flash_sim_run takes each request from
 * dw_flash_step. It serves reads from the flash memory or the stored patch, and it hands erases
 * and writes to erase and program. Those two number their cut points through cut_point, which
 * advances the shared counter sim->units and compares it with sim->cut_at, so runs making the same
 * requests meet the same cut at the same point. A cut leaves partial state drawn from the xorshift
 * generator and ends the run with -1.
 */
#include "flash_sim.h"

#include <string.h>

/* A xorshift state of 0 maps to 0 forever, which is why the header requires random never to be 0. */
static uint32_t next_random(flash_sim* sim) {
    uint32_t x = sim->random; /* xorshift32 */
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sim->random = x;
    return x;
}

/* A byte an erase cut short may leave: unchanged, erased or anything. */
static uint8_t erase_debris(flash_sim* sim, uint8_t old) {
    const uint32_t r = next_random(sim);
    return r % 3 == 0 ? old : r % 3 == 1 ? 0xFF : (uint8_t)(r >> 8);
}

/* The cut points of an operation of `count` units: before it, then inside
 * each unit. NONE when the power holds, BEFORE when it fails before the
 * operation, INSIDE when it fails after `*whole` units, inside the next. */
enum { NONE, BEFORE, INSIDE };
/* Takes count+1 points from start. For example, with start 10 and count 4, point 10 is BEFORE, 11
   is FIRST_UNIT, 12 and 13 are MIDDLE_UNIT and 14 is LAST_UNIT; with cut_at 12, one unit is whole
   and the cut falls inside the second, so *whole is 1. */
static int cut_point(flash_sim* sim, uint32_t count, uint32_t* whole, int kind) {
    const uint32_t start = sim->units;
    sim->units += count + 1;
    for (uint32_t i = 0; sim->kinds != NULL && i <= count && start + i < sim->kinds_size; ++i) {
        const int at = i == 0       ? FLASH_CUT_BEFORE
                       : i == count ? FLASH_CUT_LAST_UNIT
                       : i == 1     ? FLASH_CUT_FIRST_UNIT
                                    : FLASH_CUT_MIDDLE_UNIT;
        sim->kinds[start + i] = (uint8_t)(kind | at);
    }
    *whole = count;
    /* The first test keeps the unsigned subtraction cut_at - start from wrapping. */
    if (sim->cut_at < start || sim->cut_at - start > count) {
        return NONE;
    }
    if (sim->cut_at == start) {
        return BEFORE;
    }
    *whole = sim->cut_at - start - 1;
    return INSIDE;
}

/* Where an operation at `address` is, as a cut kind. */
static int area(const flash_sim* sim, uint32_t address) {
    return address < sim->image_end                             ? FLASH_CUT_IMAGE
           : sim->undo_start != 0 && address >= sim->undo_start ? FLASH_CUT_UNDO
                                                                : 0;
}

static int erase(flash_sim* sim, uint32_t address) {
    uint8_t* sector = sim->memory + address;
    const uint32_t unit = sim->write_size;
    uint32_t whole;
    if (address < sim->image_end && sim->first_image_erase == UINT32_MAX) {
        /* Read before cut_point advances units, so this is the point just before this erase, where
           a cut leaves the image as it was. */
        sim->first_image_erase = sim->units;
    }
    const int cut = cut_point(sim, sim->sector_size / unit, &whole, area(sim, address));
    if (cut == BEFORE) {
        return 1;
    }
    /* Counted once the erase has begun, whether it is cut inside or not; a cut before it counts
       nothing. */
    ++sim->erases[address / sim->sector_size];
    if (cut == NONE) {
        memset(sector, 0xFF, sim->sector_size);
    } else if (sim->scatter) {
        for (uint32_t i = 0; i < sim->sector_size; ++i) {
            sector[i] = erase_debris(sim, sector[i]);
        }
    } else {
        /* Without scatter, the whole units are fully erased, the unit under way gets debris, and
           the bytes after it stay unchanged. */
        memset(sector, 0xFF, whole * unit);
        for (uint32_t i = whole * unit; i < (whole + 1) * unit; ++i) {
            sector[i] = erase_debris(sim, sector[i]);
        }
    }
    return cut != NONE;
}

static int program(flash_sim* sim, uint32_t address, const uint8_t* data, uint32_t size) {
    uint8_t* to = sim->memory + address;
    const uint32_t unit = sim->write_size;
    uint32_t whole;
    const int cut = cut_point(sim, size / unit, &whole, FLASH_CUT_PROGRAM | area(sim, address));
    if (cut == BEFORE) {
        return 1;
    }
    ++sim->programs;
    for (uint32_t i = 0; i < whole * unit; ++i) {
        to[i] &= data[i];
    }
    if (cut == INSIDE) { /* the unit under way: some of the bits it clears */
        for (uint32_t i = whole * unit; i < (whole + 1) * unit; ++i) {
            /* ORing random bits into data keeps every bit that data leaves set, so only a random
               subset of the bits it clears gets cleared. */
            to[i] &= (uint8_t)(data[i] | next_random(sim));
        }
    }
    return cut != NONE;
}

int flash_sim_run(flash_sim* sim, dw_flash* flash) {
    dw_flash_request r;
    for (;;) {
        const dw_flash_op op = dw_flash_step(flash, &r);
        int cut = 0;
        /* Computed in 64 bits so that address + size cannot wrap past the bounds checks below. */
        const uint64_t end = (uint64_t)r.address + r.size;
        switch (op) {
            case DW_FLASH_DONE:
            case DW_FLASH_ERROR:
                return op;
            case DW_FLASH_READ:
                if (end > sim->size) {
                    return -2;
                }
                memcpy(r.data, sim->memory + r.address, r.size);
                break;
            case DW_FLASH_READ_PATCH:
                if (end > sim->patch_size) {
                    return -2;
                }
                memcpy(r.data, sim->patch + r.address, r.size);
                break;
            case DW_FLASH_ERASE:
                if (r.address % sim->sector_size != 0 || r.address >= sim->size) {
                    return -2;
                }
                cut = erase(sim, r.address);
                break;
            case DW_FLASH_WRITE:
                if (end > sim->size || r.address % sim->write_size != 0 ||
                    r.size % sim->write_size != 0) {
                    return -2;
                }
                cut = program(sim, r.address, r.data, r.size);
                break;
        }
        /* A cut before or inside an operation ends the run here; a new start can then run on the
           same memory. */
        if (cut) {
            return -1;
        }
    }
}
