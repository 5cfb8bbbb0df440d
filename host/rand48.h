// The 48-bit linear congruential generator of POSIX drand48, written out so
// that a seed gives the same sequence on every platform and C library.
#pragma once

#include <cstdint>

void host_srand48(int32_t seed);
// Seeds from a non-deterministic source; returns the seed used.
long host_srand48_auto();
// Uniform double in [0, 1).
double host_drand48();
// The next `count` values host_drand48 will return, without drawing them.
void host_peek_drand48(double* values, int count);
// How many values have been drawn so far: a place in the sequence.
uint64_t host_drand48_draws();
