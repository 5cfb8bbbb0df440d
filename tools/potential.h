// The per-subregion logistic model of development, fitted on a stratified
// seeded sample of cells: development pressure and predictors against the
// development observed (change between two maps, or presence in one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/logistic.h"

// The cells that take part: not null in any input, and (for change)
// undeveloped at the first date. Parallel arrays.
struct PotentialCells {
    std::vector<std::string> predictor_names;
    std::vector<int32_t> subregion;
    std::vector<int8_t> outcome;  // 1 developed (by the second date), 0 not
    std::vector<float> pressure;
    std::vector<std::vector<float>> predictors;  // [predictor][cell]
};

// The cells of whole maps that take part: `end` empty fits presence in
// `start`. Cells null in any map (or, for change, developed at the start)
// are left out.
PotentialCells potential_cells(const std::vector<int8_t>& start, const std::vector<int8_t>& end,
                               const std::vector<int32_t>& subregions, const std::vector<float>& pressure,
                               const std::vector<std::vector<float>>& predictors,
                               const std::vector<std::string>& predictor_names);

struct PotentialSettings {
    long sample_size = 5000;  // cells drawn at most per subregion and outcome
    double holdout = 0.25;    // share of the drawn cells kept out of the fit for the AUC
    long min_events = 30;     // fewer developed (or undeveloped) cells: pooled
    uint64_t seed = 1;
    enum class Selection { none, aic, bic } selection = Selection::none;
};

// One fit: a subregion of its own, or pooled subregions.
struct GroupFit {
    std::vector<int32_t> subregions;  // ids whose coefficients it gives
    bool whole_area = false;          // fitted on every cell (too few events pooled)
    long events = 0, cells = 0;       // in the population of its cells
    long fit_rows = 0, holdout_rows = 0;
    LogisticFit fit;
    double holdout_auc = 0;
};

struct PotentialModelFit {
    std::vector<int> chosen;  // indices of the predictors in the model, ascending
    std::vector<GroupFit> groups;
    std::vector<std::string> notes;  // pooling and selection, for the user
};

// Ends the run naming the subregion or predictor at fault: no events at
// all, a constant predictor, predictors that are linear combinations.
PotentialModelFit fit_potential(const PotentialCells& cells, const PotentialSettings& settings);

// The potential file orvane reads (devpot_params=): header ID, intercept,
// devpressure and the chosen predictors' names, one line per subregion.
std::string potential_file(const PotentialModelFit& model, const PotentialCells& cells);
// Coefficients, standard errors, AIC, BIC and held-out AUC, one line per
// group and term.
std::string potential_report(const PotentialModelFit& model, const PotentialCells& cells);

// A portable seeded generator (splitmix64).
struct SplitMix64 {
    uint64_t state;
    uint64_t next();
    // Modulo bias is below n / 2^64: negligible for any count of cells.
    uint64_t below(uint64_t n) { return next() % n; }
};
