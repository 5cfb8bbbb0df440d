// Deterministic per-cell randomness for the benchmark scenarios: a 64-bit
// mixer (splitmix64's finaliser) and its mapping to [0, 1), so every value
// is a pure function of its cell and seed.
#pragma once

#include <cstdint>

inline uint64_t mix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline double unit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }
