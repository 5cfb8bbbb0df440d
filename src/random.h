// Random helpers on top of the host's uniform generator.
#pragma once

// Polar method: two normal values from pairs of uniform draws.
void gauss_xy(double mean, double stddev, double* x, double* y);
