// The random cases the tables draw: pairs biased toward the hard places,
// patches spoiled the ways a reader must notice, and how many cut points
// a table takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "memory_files.h"

// The tables that cut an update at every point take, by default, every
// `stride`-th point (and each kind of point, as the table says); with
// DELTAWRIGHT_EXHAUSTIVE=1 in the environment (CTest's `exhaustive` label)
// they take every one.
bool exhaustive();
std::uint32_t cut_stride(std::uint32_t stride);

// A random pair biased toward the hard places: lengths and runs near 255 and
// its multiples, empty and one-byte files, every density of difference.
struct RandomPair {
    Bytes updated;
    Bytes original;
};
RandomPair random_pair(std::mt19937_64& rng);

// A random number below n.
inline std::size_t pick(std::mt19937_64& rng, std::size_t n) {
    return static_cast<std::size_t>(rng() % n);
}

// A patch made by the maker from a random pair, and its original; with
// `spoiled`, corrupted as corrupt() does.
struct PatchCase {
    Bytes patch;
    Bytes original;
};
PatchCase random_patch_case(std::mt19937_64& rng, bool spoiled);

// Spoils a real patch the ways a reader must notice, one picked at random:
// a few bytes flipped, the patch cut, the original shortened, or one record
// of random fields appended.
void corrupt(std::mt19937_64& rng, Bytes& patch, Bytes& original);
