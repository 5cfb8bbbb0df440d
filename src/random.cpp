/*
 * Draws two normal values at once; rejecting s of 0 or above keeps the logarithm finite and the
 * root real.
 */
#include "src/random.h"

#include <cmath>

#include "host/rand48.h"

void gauss_xy(double mean, double stddev, double* x, double* y) {
    double u, v, s;
    do {
        u = 2.0 * host_drand48() - 1.0;
        v = 2.0 * host_drand48() - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    double f = std::sqrt(-2.0 * std::log(s) / s);
    *x = mean + stddev * v * f;
    *y = mean + stddev * u * f;
}
