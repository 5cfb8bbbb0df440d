/*
 * Turns raster maps into logistic fits of development per subregion, and those fits into two CSV
 * texts. potential_cells flattens the maps into parallel arrays, and fit_potential works on those
 * arrays by index: it counts cells, groups subregions, draws one sample per group, checks the
 * columns for dependence and then fits one or many subsets of predictors. Groups and samples are
 * matched by position, so their order must not change between drawing and fitting. Fatal input
 * problems end the run through host_fatal_error, while milder ones are gathered as notes in the
 * model. potential_file and potential_report need the same cells the model was fitted on, because
 * the model holds predictor indices and not names.
 */
#include "tools/potential.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "host/messages.h"
#include "tools/maps.h"

// The state moves on by a fixed odd step and the shifts and multiplications only scramble a copy
// of it. The sequence therefore depends on the seed alone, and unsigned wraparound is part of the
// arithmetic.
uint64_t SplitMix64::next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// All maps must have the length of `start`, since one index addresses the same cell in each of
// them; `end` may instead be empty. The outcome is copied from the map value, and the later
// counting and fitting rely on it being 0 or 1.
PotentialCells potential_cells(const std::vector<int8_t>& start, const std::vector<int8_t>& end,
                               const std::vector<int32_t>& subregions, const std::vector<float>& pressure,
                               const std::vector<std::vector<float>>& predictors,
                               const std::vector<std::string>& predictor_names) {
    PotentialCells cells;
    cells.predictor_names = predictor_names;
    cells.predictors.resize(predictors.size());
    for (size_t i = 0; i < start.size(); ++i) {
        if (start[i] == CELL_EXCLUDED || subregions[i] == RASTER_INT_NULL || std::isnan(pressure[i]))
            continue;
        // With two maps only cells at 0 in `start` can become events: start 0 and end 1 gives
        // outcome 1, start 0 and end 0 gives outcome 0, and start 1 is skipped whatever `end`
        // holds.
        if (!end.empty() && (start[i] != 0 || end[i] == CELL_EXCLUDED)) continue;
        bool complete = true;
        for (const auto& p : predictors) complete = complete && !std::isnan(p[i]);
        // A cell missing a single predictor is dropped for all of them, so the arrays stay
        // parallel and every subset of predictors is later fitted on the same cells.
        if (!complete) continue;
        cells.subregion.push_back(subregions[i]);
        cells.outcome.push_back(end.empty() ? start[i] : end[i]);
        cells.pressure.push_back(pressure[i]);
        for (size_t k = 0; k < predictors.size(); ++k) cells.predictors[k].push_back(predictors[k][i]);
    }
    return cells;
}

namespace {

// Events are included in `cells`, so the undeveloped cells number cells - events.
struct Counts {
    long events = 0, cells = 0;
};

// The rows of one group's sample: cell indices and their offsets.
struct Sample {
    // Both lists index the arrays of PotentialCells. `fit_offset` runs parallel to `fit`; held-out
    // rows carry no offset.
    std::vector<size_t> fit, holdout;
    std::vector<double> fit_offset;
};

std::string id_list(const std::vector<int32_t>& ids) {
    std::string text;
    for (int32_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

// Splits the subregions into those with a fit of their own and one pooled rest. Both outcomes must
// reach `min_events`: with 30, a subregion of 1000 cells and 40 events stands alone, one with 12
// events is pooled, and so is one with 990 events, as only 10 undeveloped cells remain.
std::vector<GroupFit> plan_groups(const std::map<int32_t, Counts>& counts, long min_events,
                                  std::vector<std::string>& notes) {
    std::vector<GroupFit> groups;
    GroupFit pooled;
    Counts total;
    for (const auto& [id, c] : counts) {
        total.events += c.events;
        total.cells += c.cells;
        if (c.events == 0)
            notes.push_back("Subregion " + std::to_string(id) + " has no events (no developed cell)");
        if (c.events >= min_events && c.cells - c.events >= min_events) {
            GroupFit g;
            g.subregions = {id};
            g.events = c.events;
            g.cells = c.cells;
            groups.push_back(g);
        } else {
            pooled.subregions.push_back(id);
            pooled.events += c.events;
            pooled.cells += c.cells;
        }
    }
    // These two checks need the totals, so they follow the loop. Past them the area as a whole has
    // at least one cell of each outcome.
    if (total.events == 0)
        host_fatal_error("%s", _("No events: no cell of any subregion is developed, nothing to fit"));
    if (total.events == total.cells)
        host_fatal_error("%s", _("Every cell is developed: no undeveloped cell to fit against"));
    if (pooled.subregions.empty()) return groups;
    std::string note = "Subregions " + id_list(pooled.subregions) + " have fewer than " +
                       std::to_string(min_events) + " developed or undeveloped cells: ";
    // Pooling can be enough by itself: subregions with 12 and 20 events make 32, which passes a
    // minimum of 30 if the undeveloped cells do too.
    if (pooled.events >= min_events && pooled.cells - pooled.events >= min_events) {
        note += "fitted together";
    } else {
        // `subregions` keeps only the pooled ids, which are the ones that receive these
        // coefficients, while the counts become those of the whole area. draw_sample reads the
        // flag to sample from every stratum.
        pooled.whole_area = true;
        pooled.events = total.events;
        pooled.cells = total.cells;
        note += "too few together as well, so they take the fit of the whole area";
    }
    notes.push_back(note);
    groups.push_back(pooled);
    return groups;
}

// Draws up to `sample_size` cells of each subregion and outcome, holds a
// share out, and gives each fitted row the offset log(rate of events / rate
// of non-events) of its stratum, which makes the fit the population's.
Sample draw_sample(const GroupFit& group, const std::vector<std::vector<size_t>>& strata_events,
                   const std::vector<std::vector<size_t>>& strata_others,
                   const std::map<int32_t, int>& stratum_of, const PotentialSettings& settings,
                   SplitMix64& rng) {
    Sample sample;
    // The strata sampled differ from the ids served only for a whole-area fit, where the cells of
    // subregions with their own fit are drawn from as well.
    std::vector<int32_t> members = group.subregions;
    if (group.whole_area) {
        members.clear();
        for (const auto& [id, k] : stratum_of) members.push_back(id);
    }
    for (int32_t id : members) {
        const int k = stratum_of.at(id);
        double rate[2] = {0, 0};
        std::vector<size_t> taken[2];
        for (int outcome = 0; outcome < 2; ++outcome) {
            // A copy, because the shuffle reorders it and a later whole-area group may draw from
            // the same stratum again.
            std::vector<size_t> cells = outcome ? strata_events[k] : strata_others[k];
            // `take` never exceeds the stratum's size, so the shuffle below always asks for a
            // number below at least 1 and never divides by zero.
            const size_t take = std::min(cells.size(), size_t(settings.sample_size));
            // Partial Fisher-Yates: the first `take` cells are a uniform draw.
            for (size_t i = 0; i < take; ++i) std::swap(cells[i], cells[i + rng.below(cells.size() - i)]);
            // The shuffled order is random, so the leading cells serve as a random holdout.
            // Rounding down favours the fit: with a share of 0.25, 5000 drawn cells give 1250 held
            // out, but 3 drawn cells give none.
            const size_t held = size_t(std::floor(double(take) * settings.holdout));
            sample.holdout.insert(sample.holdout.end(), cells.begin(), cells.begin() + long(held));
            taken[outcome].assign(cells.begin() + long(held), cells.begin() + long(take));
            // The rate counts fitted rows only, after the holdout is removed, against all cells of
            // the stratum. An outcome without cells gets 1 to avoid dividing zero by zero.
            rate[outcome] = cells.empty() ? 1 : double(taken[outcome].size()) / double(cells.size());
        }
        // Example with a sample size of 5000 and a holdout of 0.25: of 400 events 300 are fitted,
        // rate 0.75; of 20000 other cells 3750 are fitted, rate 0.1875. The offset is log(4),
        // about 1.386, and it absorbs the fourfold overweight of events that would otherwise raise
        // the intercept.
        const double offset = rate[1] > 0 && rate[0] > 0 ? std::log(rate[1] / rate[0]) : 0;
        for (int outcome = 0; outcome < 2; ++outcome)
            for (size_t c : taken[outcome]) {
                sample.fit.push_back(c);
                sample.fit_offset.push_back(offset);
            }
    }
    return sample;
}

// Column 0 is the intercept, column 1 the development pressure and column k + 2 the predictor
// chosen[k]. column_name, potential_file and potential_report depend on this order. Pressure is in
// every model, even with no predictor chosen.
Eigen::MatrixXd design(const PotentialCells& cells, const std::vector<size_t>& rows,
                       const std::vector<int>& chosen) {
    Eigen::MatrixXd x(Eigen::Index(rows.size()), Eigen::Index(chosen.size()) + 2);
    for (size_t r = 0; r < rows.size(); ++r) {
        const Eigen::Index i = Eigen::Index(r);
        x(i, 0) = 1;
        x(i, 1) = cells.pressure[rows[r]];
        for (size_t k = 0; k < chosen.size(); ++k)
            x(i, Eigen::Index(k) + 2) = cells.predictors[size_t(chosen[k])][rows[r]];
    }
    return x;
}

// Takes a column number of the design matrix and must not be given 0, since the intercept has no
// entry here and would index before the start of `chosen`.
std::string column_name(const PotentialCells& cells, const std::vector<int>& chosen, int column) {
    return column == 1 ? std::string("development pressure")
                       : cells.predictor_names[size_t(chosen[size_t(column - 2)])];
}

std::string group_name(const GroupFit& g) {
    if (g.whole_area) return "the whole area (for subregions " + id_list(g.subregions) + ")";
    return (g.subregions.size() == 1 ? "subregion " : "subregions ") + id_list(g.subregions);
}

// Fills in the fit, the row counts and the holdout AUC of `group`, leaving its ids and population
// counts as planned. The rows come from the sample, so repeated calls with different predictors
// are compared on the same data.
void fit_group(GroupFit& group, const Sample& sample, const PotentialCells& cells,
               const std::vector<int>& chosen) {
    const Eigen::MatrixXd x = design(cells, sample.fit, chosen);
    Eigen::VectorXd y(x.rows());
    for (size_t r = 0; r < sample.fit.size(); ++r) y(Eigen::Index(r)) = cells.outcome[sample.fit[r]];
    const Eigen::VectorXd offset = Eigen::Map<const Eigen::VectorXd>(sample.fit_offset.data(), x.rows());
    group.fit = fit_logistic(x, y, offset);
    group.fit_rows = long(sample.fit.size());
    group.holdout_rows = long(sample.holdout.size());
    const Eigen::MatrixXd h = design(cells, sample.holdout, chosen);
    // The scores are linear predictors without an offset, as the coefficients already describe the
    // population. They need no logistic transform, because the AUC depends only on how the scores
    // rank.
    const Eigen::VectorXd scores = h * group.fit.coefficients;
    std::vector<double> s(scores.data(), scores.data() + scores.size());
    std::vector<int> labels;
    for (size_t c : sample.holdout) labels.push_back(cells.outcome[c]);
    group.holdout_auc = roc_auc(s, labels);
}

// Ends the run: every model tried separates the developed from the
// undeveloped cells of `group`, so no coefficients exist. Names the
// predictors that do so on their own when there are such.
[[noreturn]] void report_separation(const GroupFit& group, const Sample& sample, const PotentialCells& cells,
                                    const std::vector<int>& chosen, bool every_subset) {
    // Each predictor is refitted alone with the pressure on the same sample. If none separates the
    // outcomes by itself, the message blames the whole combination instead.
    std::string alone;
    for (int j : chosen) {
        GroupFit single = group;
        fit_group(single, sample, cells, {j});
        if (single.fit.separated)
            alone += (alone.empty() ? "<" : ", <") + cells.predictor_names[size_t(j)] + ">";
    }
    std::string names = "development pressure";
    for (int j : chosen) names += ", " + cells.predictor_names[size_t(j)];
    const std::string culprit =
        alone.empty() ? "the model (" + names + ")" : "predictor " + alone + " (with development pressure)";
    host_fatal_error(_("The fit for %s has no solution: %s separates the developed cells from the "
                       "undeveloped ones completely%s; leave out a predictor that follows from development "
                       "itself, such as a distance to developed land"),
                     group_name(group).c_str(), culprit.c_str(),
                     every_subset ? ", and so does every subset of predictors tried" : "");
}

// Ends the run when some predictors (or the development pressure) are
// constant or linear combinations of one another in the sample of `group`:
// their coefficients would be arbitrary.
void report_dependence(const GroupFit& group, const DependentColumns& dependent, const PotentialCells& cells,
                       const std::vector<int>& chosen) {
    // Constant columns are dealt with first and only the first one is named; the function returns
    // normally when there are neither constants nor combinations.
    if (!dependent.constant.empty())
        host_fatal_error(_("The fit for %s is singular: predictor <%s> is constant there; leave it out"),
                         group_name(group).c_str(),
                         column_name(cells, chosen, dependent.constant.front()).c_str());
    if (dependent.combinations.empty()) return;
    std::string sets;
    for (const std::vector<int>& set : dependent.combinations) {
        if (!sets.empty()) sets += "; ";
        // Joins the names of a set as "<a>, <b> and <c>".
        for (size_t i = 0; i < set.size(); ++i)
            sets += std::string(i == 0                ? ""
                                : i + 1 == set.size() ? " and "
                                                      : ", ") +
                    "<" + column_name(cells, chosen, set[i]) + ">";
    }
    host_fatal_error(_("The fit for %s is singular: %s are linear combinations of one another there (one "
                       "follows from the others within %g of its standard deviation); leave one of each "
                       "set out"),
                     group_name(group).c_str(), sets.c_str(), dependent.tolerance);
}

// The groups are fitted separately, so their criteria are added into one value for the whole
// model, and a subset is chosen for all groups together. Lower is better.
double criterion(const std::vector<GroupFit>& groups, PotentialSettings::Selection selection) {
    double sum = 0;
    for (const GroupFit& g : groups)
        sum += selection == PotentialSettings::Selection::bic ? g.fit.bic : g.fit.aic;
    return sum;
}

// Cells and events (developed cells) of each subregion.
std::map<int32_t, Counts> count_cells(const PotentialCells& cells) {
    std::map<int32_t, Counts> counts;
    for (size_t i = 0; i < cells.outcome.size(); ++i) {
        // Indexing creates a zeroed entry at the first cell of a subregion, so only subregions
        // with at least one usable cell appear, in ascending order of id.
        counts[cells.subregion[i]].cells++;
        counts[cells.subregion[i]].events += cells.outcome[i];
    }
    return counts;
}

// The sample of each group, drawn in the groups' order from one generator
// seeded with the settings' seed. Each subregion is a stratum, its cells
// split by outcome.
std::vector<Sample> draw_samples(const PotentialCells& cells, const std::map<int32_t, Counts>& counts,
                                 const std::vector<GroupFit>& groups, const PotentialSettings& settings) {
    std::map<int32_t, int> stratum_of;
    // Numbers the strata densely in id order: ids 3, 7 and 12 become 0, 1 and 2, so the vectors
    // need no room for gaps between ids.
    for (const auto& [id, c] : counts) stratum_of.emplace(id, int(stratum_of.size()));
    std::vector<std::vector<size_t>> events(stratum_of.size()), others(stratum_of.size());
    for (size_t i = 0; i < cells.outcome.size(); ++i)
        (cells.outcome[i] ? events : others)[size_t(stratum_of[cells.subregion[i]])].push_back(i);
    // One generator runs through all groups, so a change in what an earlier group draws also
    // changes the samples of the groups after it.
    SplitMix64 rng{settings.seed};
    std::vector<Sample> samples;
    for (const GroupFit& g : groups)
        samples.push_back(draw_sample(g, events, others, stratum_of, settings, rng));
    return samples;
}

// The best subset of predictors so far, and the separated ones met.
struct SubsetSearch {
    // `best` means nothing until `found` is true. The separated subset and group are those met
    // last, kept for the error message in case no subset succeeds.
    bool found = false;
    double best = 0;
    unsigned separated_subsets = 0;
    std::vector<int> separated_subset;
    size_t separated_group = 0;
};

// Fits every group with the predictors `chosen`; the model takes them when
// their criterion is the lowest yet.
void try_subset(PotentialModelFit& model, SubsetSearch& search, const std::vector<GroupFit>& groups,
                const std::vector<Sample>& samples, const PotentialCells& cells,
                const std::vector<int>& chosen, PotentialSettings::Selection selection) {
    // Works on a copy, so each subset starts from the groups as planned and a failed one leaves
    // the model untouched.
    std::vector<GroupFit> fitted = groups;
    bool separated = false;
    // One separated group rules out the subset for all, so the remaining groups are not fitted.
    for (size_t g = 0; g < groups.size() && !separated; ++g) {
        fit_group(fitted[g], samples[g], cells, chosen);
        if (fitted[g].fit.separated) {
            separated = true;
            search.separated_subset = chosen;
            search.separated_group = g;
        }
    }
    // A separated fit has no maximum: its criterion means nothing.
    if (separated) {
        ++search.separated_subsets;
        return;
    }
    const double value = criterion(fitted, selection);
    // The comparison is strict, so on a tie the subset tried first stays.
    if (!search.found || value < search.best) {
        search.found = true;
        search.best = value;
        model.chosen = chosen;
        model.groups = std::move(fitted);
    }
}

// The notes on the predictors chosen and on fits that did not converge.
void note_choice(PotentialModelFit& model, const PotentialCells& cells, const PotentialSettings& settings,
                 unsigned subsets) {
    // With a single subset nothing was selected, so no note on the choice is added.
    if (subsets > 1) {
        std::string names;
        for (int j : model.chosen) names += (names.empty() ? "" : ", ") + cells.predictor_names[size_t(j)];
        model.notes.push_back(
            "Predictors chosen by " +
            std::string(settings.selection == PotentialSettings::Selection::aic ? "AIC" : "BIC") + " among " +
            std::to_string(subsets) + " subsets: " + (names.empty() ? "none" : names));
    }
    // Unlike separation, a fit that merely failed to converge is kept and reported in a note.
    for (const GroupFit& g : model.groups)
        if (!g.fit.converged)
            model.notes.push_back("The fit for " + group_name(g) +
                                  " did not converge (the events may be separated by a predictor)");
}

}  // namespace

PotentialModelFit fit_potential(const PotentialCells& cells, const PotentialSettings& settings) {
    PotentialModelFit model;
    const std::map<int32_t, Counts> counts = count_cells(cells);
    if (counts.empty()) host_fatal_error("%s", _("No cell has values in every input map: nothing to fit"));
    std::vector<GroupFit> groups = plan_groups(counts, settings.min_events, model.notes);
    const std::vector<Sample> samples = draw_samples(cells, counts, groups, settings);

    std::vector<int> all(cells.predictor_names.size());
    for (size_t k = 0; k < all.size(); ++k) all[k] = int(k);
    // Dependence is checked on all candidates before any selection, so a constant or redundant
    // predictor ends the run even if selection might have dropped it.
    for (size_t g = 0; g < groups.size(); ++g)
        report_dependence(groups[g], find_dependent_columns(design(cells, samples[g].fit, all)), cells, all);
    const size_t k = all.size();
    // The number of fits doubles with each candidate: 12 give 4096 subsets, each fitted for every
    // group.
    if (settings.selection != PotentialSettings::Selection::none && k > 12)
        host_fatal_error(
            _("Option <predictors>: selection tries every subset, at most 12 candidates (%zu given)"), k);
    // Without selection the one subset is the full set of predictors. With selection the count
    // includes the empty set, a model of intercept and pressure only.
    const unsigned subsets = settings.selection == PotentialSettings::Selection::none ? 1 : (1u << k);
    SubsetSearch search;
    for (unsigned mask = 0; mask < subsets; ++mask) {
        host_percent(long(mask), long(subsets), 10);
        std::vector<int> chosen;
        // Bit j of the mask stands for predictor j: with three candidates, mask 5 (binary 101)
        // chooses predictors 0 and 2. Going upwards through j keeps `chosen` ascending.
        for (size_t j = 0; j < k; ++j)
            if (subsets == 1 || (mask >> j & 1u)) chosen.push_back(int(j));
        try_subset(model, search, groups, samples, cells, chosen, settings.selection);
    }
    // Any subset without separation sets `found`, so arriving here without it means that every one
    // was separated and the recorded subset and group are filled in.
    if (!search.found)
        report_separation(groups[search.separated_group], samples[search.separated_group], cells,
                          search.separated_subset, subsets > 1);
    // Reached only when some subset did succeed, so this note can appear only after a selection
    // among several.
    if (search.separated_subsets > 0)
        model.notes.push_back(
            std::to_string(search.separated_subsets) +
            " subsets of predictors left out: they separate developed from undeveloped cells "
            "completely, so their fit has no solution");
    host_percent(long(subsets), long(subsets), 10);
    note_choice(model, cells, settings, subsets);
    return model;
}

// Coefficients are written in design matrix order, which is what the header's column order relies
// on.
std::string potential_file(const PotentialModelFit& model, const PotentialCells& cells) {
    std::string text = "ID,intercept,devpressure";
    for (int j : model.chosen) text += "," + cells.predictor_names[size_t(j)];
    text += "\n";
    // Turns groups into one entry per subregion, sorted by id whatever the order of the groups.
    // Pooled subregions point to the same group and so get lines with identical coefficients. The
    // pointers refer into `model.groups`, which outlives the map.
    std::map<int32_t, const GroupFit*> of_id;
    for (const GroupFit& g : model.groups)
        for (int32_t id : g.subregions) of_id[id] = &g;
    for (const auto& [id, g] : of_id) {
        text += std::to_string(id);
        for (Eigen::Index c = 0; c < g->fit.coefficients.size(); ++c)
            text += "," + format_csv_number(g->fit.coefficients(c));
        text += "\n";
    }
    return text;
}

std::string potential_report(const PotentialModelFit& model, const PotentialCells& cells) {
    std::string text =
        "subregions,term,coefficient,standard_error,z,cells,events,fit_rows,holdout_rows,log_likelihood,aic,bic,"
        "holdout_auc\n";
    for (const GroupFit& g : model.groups) {
        std::string ids;
        // Ids are joined by spaces because a comma would start a new CSV field.
        for (int32_t id : g.subregions) ids += (ids.empty() ? "" : " ") + std::to_string(id);
        if (g.whole_area) ids += " (whole area)";
        for (Eigen::Index c = 0; c < g.fit.coefficients.size(); ++c) {
            // Undoes the column layout of the design matrix: coefficient 2 belongs to the first
            // chosen predictor, hence the shift by 2.
            const std::string term = c == 0   ? "intercept"
                                     : c == 1 ? "devpressure"
                                              : cells.predictor_names[size_t(model.chosen[size_t(c - 2)])];
            const double b = g.fit.coefficients(c), se = g.fit.standard_errors(c);
            text += ids + "," + term + "," + format_csv_number(b) + "," + format_csv_number(se) + "," +
                    format_csv_number(b / se);
            // These values belong to the group and not to the term, so they repeat on each of its
            // lines. Their order must match the header above, and counts are converted to double
            // to share one loop.
            for (double v : {double(g.cells), double(g.events), double(g.fit_rows), double(g.holdout_rows),
                             g.fit.log_likelihood, g.fit.aic, g.fit.bic, g.holdout_auc})
                text += "," + format_csv_number(v);
            text += "\n";
        }
    }
    return text;
}
