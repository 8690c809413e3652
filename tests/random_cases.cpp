/*
 * Makes random test inputs: pairs of original and updated files whose sizes sit at the 255-byte
 * record edges and whose differences range from none to every byte, patches made from them, and
 * patches spoiled on purpose. The DELTAWRIGHT_EXHAUSTIVE variable switches the slower, complete
 * runs on.
 */
#include "random_cases.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "drivers.h"
#include "references.h"

bool exhaustive() {
    const char* value = std::getenv("DELTAWRIGHT_EXHAUSTIVE");
    // Only the exact value "1" counts; any other value, or none, keeps the default run.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::uint32_t cut_stride(std::uint32_t stride) {
    // A stride of 1 makes the caller try every cut.
    return exhaustive() ? 1 : stride;
}

RandomPair random_pair(std::mt19937_64& rng) {
    // Sizes on both sides of 255 and 510, where records are cut apart.
    const std::size_t sizes[] = {0, 1, 2, 254, 255, 256, 509, 510, 511, 1000, 4099};
    // Half the time a listed size, otherwise any size below 3000.
    const std::size_t o_size = pick(rng, 2) ? sizes[pick(rng, std::size(sizes))] : pick(rng, 3000);
    const std::size_t u_size =
        pick(rng, 3) == 0 ? o_size : sizes[pick(rng, std::size(sizes))] + pick(rng, 3);
    RandomPair pair{Bytes(u_size), Bytes(o_size)};
    for (auto& b : pair.original) {
        b = static_cast<std::uint8_t>(pick(rng, 4));  // few values: chance equal bytes
    }
    // For densities 1 to 3 a byte differs with chance density / 4; with density 2, half the bytes
    // differ.
    const std::size_t density = pick(rng, 5);  // 0: identical .. 4: all differ
    for (std::size_t i = 0; i < u_size; ++i) {
        const std::uint8_t same =
            i < o_size ? pair.original[i] : static_cast<std::uint8_t>(pick(rng, 256));
        const bool differ = density == 4 || (density > 0 && pick(rng, 4) < density);
        // XOR with 1 to 255 is never zero, so a byte meant to differ always does; past the
        // original's end `same` is random anyway.
        pair.updated[i] = differ ? static_cast<std::uint8_t>(same ^ (1 + pick(rng, 255))) : same;
    }
    // Long differing runs of chosen lengths at random places.
    if (pick(rng, 2) && u_size > 0) {
        const std::size_t start = pick(rng, u_size);
        const std::size_t len = std::min(u_size - start, sizes[pick(rng, std::size(sizes))]);
        for (std::size_t i = start; i < start + len && i < o_size; ++i) {
            pair.updated[i] = static_cast<std::uint8_t>(pair.original[i] ^ 0x80);
        }
    }
    return pair;
}

void corrupt(std::mt19937_64& rng, Bytes& patch, Bytes& original) {
    // Exactly one of four spoilings per call.
    switch (pick(rng, 4)) {
        case 0:  // flip a few bytes anywhere
            // One to three bytes, each XORed with a nonzero value, so every flip changes the byte
            // it hits.
            for (std::size_t k = 1 + pick(rng, 3); k > 0 && !patch.empty(); --k) {
                patch[pick(rng, patch.size())] ^= static_cast<std::uint8_t>(1 + pick(rng, 255));
            }
            break;
        case 1:  // cut anywhere
            // Any length from 0 to the full size, so the header itself may be cut.
            patch.resize(pick(rng, patch.size() + 1));
            break;
        case 2:  // a shorter original: replace records may reach past its end
            original.resize(pick(rng, original.size() + 1));
            break;
        default:  // one record with random fields appended
            append_expected_record(patch, static_cast<std::uint8_t>(pick(rng, 3)),
                                   static_cast<std::uint32_t>(pick(rng, original.size() + 300)),
                                   Bytes(pick(rng, 256), 'r'));
            break;
    }
}

// Without `spoiled`, the patch is the one the maker writes for the original it comes with.
PatchCase random_patch_case(std::mt19937_64& rng, bool spoiled) {
    auto [updated, original] = random_pair(rng);
    PatchCase c{make_in_memory(updated, original).patch, std::move(original)};
    if (spoiled) {
        corrupt(rng, c.patch, c.original);
    }
    return c;
}
