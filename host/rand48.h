// The 48-bit linear congruential generator of POSIX drand48, written out so
// that a seed gives the same sequence on every platform and C library.
#pragma once

#include <cstdint>

void host_srand48(int32_t seed);
// Seeds from a non-deterministic source; returns the seed used.
long host_srand48_auto();
// Uniform double in [0, 1).
double host_drand48();
