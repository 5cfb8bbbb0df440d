// The generator must reproduce the C library's drand48 stream exactly, so
// that a seed gives the same run everywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "host/rand48.h"

// Compares the generator with the C library's functions, with known 48-bit states, and with its
// own output after reseeding, peeking and automatic seeding. The state persists between calls, so
// each check starts by seeding, and draws must be compared in the order they are made. Sequences
// are compared for exact equality, with no tolerance.
TEST(HostRand48, MatchesTheCLibraryForPositiveNegativeAndExtremeSeeds) {
    const int32_t seeds[] = {0, 1, 42, -1, -123456789, INT32_MAX, INT32_MIN};
    for (int32_t seed : seeds) {
        host_srand48(seed);
        srand48(seed);
        for (int i = 0; i < 1000; ++i) {
            const double expected = drand48();
            const double got = host_drand48();
            ASSERT_EQ(got, expected) << "seed " << seed << ", draw " << i;
        }
    }
}

TEST(HostRand48, FollowsTheRecurrenceBitForBit) {
    // States worked out by hand from x' = (0x5DEECE66D x + 0xB) mod 2^48 with
    // x0 = (seed << 16) | 0x330E; the draw is x' / 2^48 exactly.
    struct Case {
        int32_t seed;
        uint64_t states[3];
    };
    const Case cases[] = {
        {42, {0xbe9930be5101ULL, 0x57bb48bb6378ULL, 0x1c7015c72a23ULL}},
        {-1, {0x4cce7c6f5101ULL, 0x0b9989186378ULL, 0x5ba10b602a23ULL}},
    };
    for (const Case& c : cases) {
        host_srand48(c.seed);
        for (uint64_t state : c.states) {
            const double d = host_drand48();
            // A 48-bit state fits in the 53 significant bits of a double and ldexp changes only
            // the exponent, so the expected value is exact.
            EXPECT_EQ(d, std::ldexp(static_cast<double>(state), -48)) << "seed " << c.seed;
        }
    }
    host_srand48(42);
    EXPECT_EQ(host_drand48(), 0.74452500006100664);
}

TEST(HostRand48, ReseedingRestartsTheSequenceAndDrawsStayBelowOne) {
    host_srand48(7);
    double first[5];
    for (double& d : first) d = host_drand48();
    host_srand48(7);
    for (double d : first) EXPECT_EQ(host_drand48(), d);
    for (int i = 0; i < 100000; ++i) {
        double d = host_drand48();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

TEST(HostRand48, PeekingShowsTheNextDrawsWithoutDrawingThem) {
    host_srand48(11);
    double next[6];
    for (double& d : next) d = host_drand48();
    host_srand48(11);
    const uint64_t before = host_drand48_draws();
    host_drand48();
    double peeked[5];
    host_peek_drand48(peeked, 5);
    // Only the one real draw since before is counted, not the five peeked values. Differences are
    // compared, so the counter's starting value does not matter.
    EXPECT_EQ(host_drand48_draws(), before + 1);
    for (int k = 0; k < 5; k++) EXPECT_EQ(peeked[k], next[k + 1]) << k;
    for (int k = 1; k < 6; k++) EXPECT_EQ(host_drand48(), next[k]) << k;
    EXPECT_EQ(host_drand48_draws(), before + 6);
}

TEST(HostRand48, AutoSeedReturnsTheSeedItUsed) {
    const long seed = host_srand48_auto();
    EXPECT_GE(seed, 0);
    EXPECT_LE(seed, INT32_MAX);
    double drawn[3];
    for (double& d : drawn) d = host_drand48();
    // Seeding with the returned value must repeat the draws already made. The range checks above
    // show that it fits the cast.
    host_srand48(static_cast<int32_t>(seed));
    for (double d : drawn) EXPECT_EQ(host_drand48(), d);
}
