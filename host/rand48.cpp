#include "host/rand48.h"

#include <cmath>
#include <random>

namespace {

constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kIncrement = 0xBULL;
constexpr uint64_t kMask = (1ULL << 48) - 1;

// Unseeded, the generator starts from an all-zero state like the C library's.
uint64_t state = 0;
uint64_t draws = 0;

uint64_t next_state(uint64_t s) { return (kMultiplier * s + kIncrement) & kMask; }

// The 48 bits are the fraction of a double in [0, 1); the scaling by 2^-48
// is exact, so this equals building 1.f from the bits minus 1.
double value_of(uint64_t s) { return std::ldexp(static_cast<double>(s), -48); }

}  // namespace

void host_srand48(int32_t seed) {
    // The seed's 32 bits (two's complement for negative seeds) become the
    // high bits of the state, followed by the fixed low word 0x330E.
    state = (static_cast<uint64_t>(static_cast<uint32_t>(seed)) << 16) | 0x330EULL;
}

long host_srand48_auto() {
    std::random_device device;
    // A non-negative 31-bit seed, so that it can be given back on the command
    // line to repeat the run.
    auto seed = static_cast<int32_t>(device() & 0x7FFFFFFFu);
    host_srand48(seed);
    return seed;
}

double host_drand48() {
    state = next_state(state);
    draws++;
    return value_of(state);
}

void host_peek_drand48(double* values, int count) {
    uint64_t s = state;
    for (int k = 0; k < count; k++) {
        s = next_state(s);
        values[k] = value_of(s);
    }
}

uint64_t host_drand48_draws() { return draws; }
