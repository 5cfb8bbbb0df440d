#include "src/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "host/rand48.h"

namespace {

// The C library's generator is the reference sequence for a seed.
struct Reference {
    explicit Reference(long seed) { ::srand48(seed); }
    double next() { return ::drand48(); }
};

}  // namespace

TEST(GaussXY, PairFromTheFirstTwoDraws) {
    // Seed 1: U1 = 0.04163..., U2 = 0.45449..., s = 0.8487 (accepted).
    Reference ref(1);
    ref.next();
    ref.next();
    const double d3 = ref.next();
    host_srand48(1);
    double x = 0, y = 0;
    gauss_xy(10.0, 2.0, &x, &y);
    // 10 + 2 v f and 10 + 2 u f with u = 2 U1 - 1, v = 2 U2 - 1, f = sqrt(-2 ln s / s).
    EXPECT_EQ(x, 9.886817713853295);
    EXPECT_EQ(y, 8.859984343926437);
    EXPECT_EQ(host_drand48(), d3);  // exactly two draws used
}

TEST(GaussXY, PairOutsideTheCircleIsDiscarded) {
    // Seed 2: the first pair has s = 1.145, the second s = 0.385.
    Reference ref(2);
    double d1 = ref.next(), d2 = ref.next();
    double u = 2.0 * d1 - 1.0, v = 2.0 * d2 - 1.0;
    ASSERT_GE(u * u + v * v, 1.0);
    ref.next();
    ref.next();
    const double d5 = ref.next();
    host_srand48(2);
    double x = 0, y = 0;
    gauss_xy(0.0, 1.0, &x, &y);
    // The pair of the third and fourth draws.
    EXPECT_EQ(x, 1.3424326442874959);
    EXPECT_EQ(y, 0.32619608442120096);
    EXPECT_EQ(host_drand48(), d5);
}

TEST(GaussXY, SameSeedSamePairsAndNothingCarriesOver) {
    double a[6], b[6];
    host_srand48(42);
    for (int i = 0; i < 3; i++) gauss_xy(0.0, 0.5, &a[2 * i], &a[2 * i + 1]);
    host_srand48(42);
    for (int i = 0; i < 3; i++) gauss_xy(0.0, 0.5, &b[2 * i], &b[2 * i + 1]);
    for (int i = 0; i < 6; i++) EXPECT_EQ(a[i], b[i]);
    EXPECT_NE(a[0], a[2]);  // each call draws a new pair
}

TEST(GaussXY, ZeroDeviationGivesTheMean) {
    host_srand48(7);
    double x = 0, y = 0;
    gauss_xy(3.25, 0.0, &x, &y);
    EXPECT_EQ(x, 3.25);
    EXPECT_EQ(y, 3.25);
}
