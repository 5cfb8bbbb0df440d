#include "tools/logistic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

DependentColumns find_dependent_columns(const Eigen::MatrixXd& x) {
    DependentColumns found;
    found.tolerance = kDependenceTolerance;
    const Eigen::Index n = x.rows();
    std::vector<Eigen::Index> kept;  // columns of x in z
    Eigen::MatrixXd z(n, x.cols());
    // The maps hold single-precision values: a column derived from others
    // and stored again differs from the exact combination by up to half a
    // unit in the last place of its values.
    double precision = 0;
    for (Eigen::Index j = 1; j < x.cols(); ++j) {
        const double mean = x.col(j).mean();
        const double sd =
            std::sqrt((x.col(j).array() - mean).square().sum() / double(std::max<Eigen::Index>(n, 1)));
        const double largest = x.col(j).cwiseAbs().maxCoeff();
        if (!(sd > 1e-12 * std::max(1.0, largest))) {
            found.constant.push_back(int(j));
            continue;
        }
        z.col(Eigen::Index(kept.size())) = (x.col(j).array() - mean) / sd;
        kept.push_back(j);
        precision = std::max(precision, 0x1p-24 * largest / sd);
    }
    const Eigen::Index m = Eigen::Index(kept.size());
    if (m < 2) return found;
    // Every column of z has norm sqrt(n), the first pivot: a later pivot
    // over it is the spread, in its own standard deviations, of what a
    // column does not share with the columns pivoted before it.
    found.tolerance = std::max(kDependenceTolerance, 16 * precision);
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(z.leftCols(m));
    qr.setThreshold(found.tolerance);
    const Eigen::Index rank = qr.rank();
    const Eigen::MatrixXd r = qr.matrixR().topLeftCorner(std::min(n, m), m).triangularView<Eigen::Upper>();
    const auto& order = qr.colsPermutation().indices();
    for (Eigen::Index k = rank; k < m; ++k) {
        // The null-space vector of the k-th pivoted column: its weight 1,
        // the pivoted columns before the rank weighted to cancel it.
        const Eigen::VectorXd c =
            r.topLeftCorner(rank, rank).triangularView<Eigen::Upper>().solve(r.col(k).head(rank));
        Eigen::VectorXd w = Eigen::VectorXd::Zero(m);
        w(order(k)) = 1;
        for (Eigen::Index i = 0; i < rank; ++i) w(order(i)) = -c(i);
        const double largest = w.cwiseAbs().maxCoeff();
        std::vector<int> set;
        for (Eigen::Index i = 0; i < m; ++i)
            if (i == order(k) || std::abs(w(i)) > 1e-3 * largest) set.push_back(int(kept[size_t(i)]));
        if (std::find(found.combinations.begin(), found.combinations.end(), set) == found.combinations.end())
            found.combinations.push_back(set);
    }
    return found;
}

namespace {

double log_likelihood(const Eigen::MatrixXd& x, const Eigen::VectorXd& b, const Eigen::VectorXd& y,
                      const Eigen::VectorXd& offset) {
    const Eigen::ArrayXd e = (x * b + offset).array();
    // log(1 + exp(e)) without overflow.
    return (y.array() * e - (e.max(0) + (-e.abs()).exp().log1p())).sum();
}

Eigen::MatrixXd information_at(const Eigen::MatrixXd& x, const Eigen::VectorXd& b,
                               const Eigen::VectorXd& offset) {
    const Eigen::ArrayXd mu = 1.0 / (1.0 + (-(x * b + offset).array()).exp());
    const Eigen::ArrayXd w = (mu * (1 - mu)).max(1e-300);
    return x.transpose() * (x.array().colwise() * w).matrix();
}

bool separates(const Eigen::VectorXd& eta, const Eigen::VectorXd& y) {
    double lowest_event = std::numeric_limits<double>::infinity();
    double highest_other = -std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < eta.size(); ++i)
        (y(i) > 0.5 ? lowest_event : highest_other) =
            y(i) > 0.5 ? std::min(lowest_event, eta(i)) : std::max(highest_other, eta(i));
    // Equal scores everywhere order nothing.
    return std::isfinite(lowest_event) && std::isfinite(highest_other) && lowest_event >= highest_other &&
           eta.maxCoeff() > eta.minCoeff();
}

}  // namespace

LogisticFit fit_logistic(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, const Eigen::VectorXd& offset) {
    const Eigen::Index n = x.rows(), p = x.cols();
    // Newton steps on centred, scaled columns (b = t * b_scaled), halved
    // while they lower the likelihood: distances in metres next to shares
    // would otherwise overshoot.
    Eigen::MatrixXd t = Eigen::MatrixXd::Identity(p, p);
    Eigen::MatrixXd z = x;
    for (Eigen::Index j = 1; j < p; ++j) {
        const double mean = x.col(j).mean();
        const double sd =
            std::sqrt((x.col(j).array() - mean).square().sum() / double(std::max<Eigen::Index>(n, 1)));
        const double scale = sd > 0 ? sd : 1;
        z.col(j) = (x.col(j).array() - mean) / scale;
        t(j, j) = 1 / scale;
        t(0, j) = -mean / scale;
    }
    LogisticFit fit;
    Eigen::VectorXd b = Eigen::VectorXd::Zero(p);
    const double share = std::clamp(y.mean(), 1e-6, 1 - 1e-6);
    b(0) = std::log(share / (1 - share)) - offset.mean();
    double ll = log_likelihood(z, b, y, offset);
    for (fit.iterations = 1; fit.iterations <= 100; ++fit.iterations) {
        const Eigen::ArrayXd mu = 1.0 / (1.0 + (-(z * b + offset).array()).exp());
        const Eigen::VectorXd score = z.transpose() * (y.array() - mu).matrix();
        const Eigen::VectorXd step = information_at(z, b, offset).ldlt().solve(score);
        double next = log_likelihood(z, b + step, y, offset);
        double factor = 1;
        while (!(next >= ll) && factor > 1e-6) {
            factor /= 2;
            next = log_likelihood(z, b + factor * step, y, offset);
        }
        if (!(next >= ll)) break;
        b += factor * step;
        const bool small = std::abs(next - ll) < 1e-10 * (std::abs(next) + 1);
        ll = next;
        if (small) {
            fit.converged = true;
            break;
        }
    }
    fit.log_likelihood = ll;
    fit.separated = separates(z * b + offset, y);
    fit.coefficients = t * b;
    const Eigen::MatrixXd scaled_covariance =
        information_at(z, b, offset).ldlt().solve(Eigen::MatrixXd::Identity(p, p));
    const Eigen::MatrixXd covariance = t * scaled_covariance * t.transpose();
    fit.standard_errors = covariance.diagonal().array().max(0).sqrt();
    fit.aic = 2.0 * double(p) - 2 * fit.log_likelihood;
    fit.bic = double(p) * std::log(double(n)) - 2 * fit.log_likelihood;
    return fit;
}

double roc_auc(const std::vector<double>& scores, const std::vector<int>& labels) {
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
    // Sum of the ranks of the positives, ties sharing their mean rank.
    double rank_sum = 0, positives = 0;
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j < order.size() && scores[order[j]] == scores[order[i]]) ++j;
        const double mean_rank = (double(i + 1) + double(j)) / 2;
        for (size_t k = i; k < j; ++k)
            if (labels[order[k]]) {
                rank_sum += mean_rank;
                positives += 1;
            }
        i = j;
    }
    const double negatives = double(scores.size()) - positives;
    if (positives == 0 || negatives == 0) return std::numeric_limits<double>::quiet_NaN();
    return (rank_sum - positives * (positives + 1) / 2) / (positives * negatives);
}
