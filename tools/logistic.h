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
// singular: -1 when it is not, else the index of the first column that is
// constant or a linear combination of the ones before it.
int first_dependent_column(const Eigen::MatrixXd& x);

// `y` 0/1, `offset` added to every row's linear predictor. The caller checks
// first_dependent_column first.
LogisticFit fit_logistic(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, const Eigen::VectorXd& offset);

// Area under the ROC curve of `scores` against 0/1 `labels` (ties count one
// half); NaN when either class is missing.
double roc_auc(const std::vector<double>& scores, const std::vector<int>& labels);
