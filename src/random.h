// Random helpers on top of the host's uniform generator.
#pragma once

// Polar method: two normal values from pairs of uniform draws. Every call
// draws afresh (nothing carries over); a pair outside the unit circle, or at
// its centre, is discarded and two new draws are made. x comes from the
// second draw of the accepted pair, y from the first.
void gauss_xy(double mean, double stddev, double* x, double* y);
