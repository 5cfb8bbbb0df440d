// Logistic regression by iteratively reweighted least squares (Eigen), with
// a per-row offset so that samples drawn at different rates per outcome give
// the coefficients of the whole population.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>

struct LogisticFit {
    Eigen::VectorXd coefficients;     // intercept first
    Eigen::VectorXd standard_errors;  // from the inverse information at the optimum
    double log_likelihood = 0;
    double aic = 0, bic = 0;
    int iterations = 0;
    bool converged = false;
    // Every event scores at least as high as every non-event: the likelihood
    // has no maximum (the coefficients grow without bound), so the fitted
    // values are an artefact of where the iterations stopped.
    bool separated = false;
};

// Columns of `x` other than the first (the intercept) that make the fit
// singular, found on the columns centred and scaled to unit standard
// deviation (so that the test does not depend on units) by QR with column
// pivoting. A column counts as a linear combination of others (and the
// intercept) when what it does not share with them has a standard deviation
// below `kDependenceTolerance` of its own, or below what the single
// precision of the maps can tell apart, whichever is larger.
constexpr double kDependenceTolerance = 1e-6;
struct DependentColumns {
    std::vector<int> constant;  // columns constant on their own
    // Each set: the columns of one linear combination, ascending; the
    // intercept is left out of the sets.
    std::vector<std::vector<int>> combinations;
    double tolerance = 0;  // the one applied
    bool any() const { return !constant.empty() || !combinations.empty(); }
};
DependentColumns find_dependent_columns(const Eigen::MatrixXd& x);

// `y` 0/1, `offset` added to every row's linear predictor. The caller checks
// find_dependent_columns first.
LogisticFit fit_logistic(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, const Eigen::VectorXd& offset);

// Area under the ROC curve of `scores` against 0/1 `labels` (ties count one
// half); NaN when either class is missing.
double roc_auc(const std::vector<double>& scores, const std::vector<int>& labels);
