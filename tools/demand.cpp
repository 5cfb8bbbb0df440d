/*
 * Turns counts of developed cells into whole-cell demand per subregion and step, and converts
 * year-by-subregion tables to and from CSV text. Step demand is produced by demand_from_totals,
 * which differences cumulative totals; even_demand builds evenly growing totals and passes them to
 * it. Subregions are handled by position: index k into ids also selects the column of totals,
 * base, cells and new_cells, so these vectors must share one order. Unusable input ends the run
 * through host_fatal_error, while demand that can still be used is reported as warnings.
 */
#include "tools/demand.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include <Eigen/Dense>

#include "host/csv.h"
#include "host/messages.h"
#include "tools/maps.h"

// In all three forms the value at first_year is a, since the elapsed time is 0 and ln(1) is 0. The
// logarithmic form needs a year later than first_year - 1.
double TrendFit::at(double year) const {
    switch (trend) {
    case Trend::logarithmic:
        return a + b * std::log(year - first_year + 1);
    case Trend::exponential:
        return a * std::exp(b * (year - first_year));
    default:
        return a + b * (year - first_year);
    }
}

// Needs at least one year and a count for each year. The transforms of year and count must mirror
// TrendFit::at, or the coefficients would not fit the curve evaluated there.
TrendFit fit_trend(Trend trend, const std::vector<int>& years, const std::vector<double>& counts,
                   int32_t subregion) {
    TrendFit fit;
    fit.trend = trend;
    fit.first_year = years.front();
    const Eigen::Index n = Eigen::Index(years.size());
    Eigen::MatrixXd x(n, 2);
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double t = years[size_t(i)];
        x(i, 0) = 1;
        x(i, 1) = trend == Trend::logarithmic ? std::log(t - fit.first_year + 1) : t - fit.first_year;
        if (trend == Trend::exponential && !(counts[size_t(i)] > 0))
            host_fatal_error(
                _("Subregion %d has no developed cell in %d: an exponential trend needs counts above 0"),
                int(subregion), years[size_t(i)]);
        // Taking logarithms turns a * exp(b * t) into the straight line ln(a) + b * t, so one
        // linear solver serves every trend. The exponential fit therefore minimises errors of the
        // logarithms, not of the counts, and its intercept has to go back through exp below.
        y(i) = trend == Trend::exponential ? std::log(counts[size_t(i)]) : counts[size_t(i)];
    }
    const Eigen::Vector2d c = x.colPivHouseholderQr().solve(y);
    fit.a = trend == Trend::exponential ? std::exp(c(0)) : c(0);
    fit.b = c(1);
    return fit;
}

DemandTable demand_from_totals(const std::vector<int32_t>& ids, const std::vector<int>& years,
                               const std::vector<std::vector<double>>& totals,
                               const std::vector<double>& base) {
    DemandTable table;
    table.ids = ids;
    table.years = years;
    // Holds the last total that demand was measured from, per subregion.
    std::vector<double> before = base;
    for (size_t s = 0; s < years.size(); ++s) {
        std::vector<double> step(ids.size());
        for (size_t k = 0; k < ids.size(); ++k) {
            const double d = std::round(totals[s][k]) - std::round(before[k]);
            // The negated comparison also catches NaN, for which d <= kMaxStepDemand is false.
            if (!(d <= kMaxStepDemand))
                host_fatal_error(_("Subregion %d, %d (step %zu): a demand of %s cells is more than the "
                                   "simulation can read in one step (at most %.0f)"),
                                 int(ids[k]), years[s], s + 1, format_csv_number(d).c_str(), kMaxStepDemand);
            if (d < 0) {
                table.warnings.push_back("Subregion " + std::to_string(ids[k]) + ", " +
                                         std::to_string(years[s]) + ": negative demand (" +
                                         format_csv_number(d) + " cells) set to 0");
                // before[k] stays at the higher total, so a later rise counts only beyond it. With
                // a base of 100 and totals of 90 and 105, the steps get 0 and 5 cells, not 0 and
                // 15.
                step[k] = 0;
            } else {
                step[k] = d;
                before[k] = totals[s][k];
            }
        }
        table.cells.push_back(step);
    }
    return table;
}

std::vector<std::string> check_demand_capacity(const DemandTable& table,
                                               const std::vector<double>& undeveloped) {
    std::vector<std::string> warnings;
    for (size_t k = 0; k < table.ids.size(); ++k) {
        double sum = 0;
        for (size_t s = 0; s < table.years.size(); ++s) {
            sum += table.cells[s][k];
            // The sum is cumulative: with 10 undeveloped cells and steps of 4, 4 and 4, the
            // warning comes at step 3 with a sum of 12. The table itself is left unchanged.
            if (sum <= undeveloped[k]) continue;
            warnings.push_back("Subregion " + std::to_string(table.ids[k]) + ", " +
                               std::to_string(table.years[s]) + " (step " + std::to_string(s + 1) +
                               "): the demand adds up to " + format_csv_number(sum) +
                               " cells, more than the " + format_csv_number(undeveloped[k]) +
                               " undeveloped cells of the subregion; the run converts at most those");
            break;
        }
    }
    return warnings;
}

// Writes the layout read_year_table expects: a header line, then the year followed by one value
// per id.
std::string demand_file(const DemandTable& table) {
    std::string text = "year";
    for (int32_t id : table.ids) text += "," + std::to_string(id);
    text += "\n";
    for (size_t s = 0; s < table.years.size(); ++s) {
        text += std::to_string(table.years[s]);
        for (double v : table.cells[s]) text += "," + format_csv_number(v);
        text += "\n";
    }
    return text;
}

SubregionIndex index_subregions(const std::vector<int32_t>& subregions) {
    SubregionIndex index;
    std::map<int32_t, size_t> position;
    for (int32_t id : subregions)
        if (id != RASTER_INT_NULL) position.emplace(id, 0);
    // The map iterates in ascending id order and holds each id once, so the placeholder 0 is
    // replaced by the id's final position. Cells {7, null, 3, 7} give ids {3, 7} and of_cell {1,
    // kNoSubregion, 0, 1}.
    for (auto& [id, k] : position) {
        k = index.ids.size();
        index.ids.push_back(id);
    }
    index.of_cell.resize(subregions.size(), kNoSubregion);
    for (size_t i = 0; i < subregions.size(); ++i)
        if (subregions[i] != RASTER_INT_NULL) index.of_cell[i] = position[subregions[i]];
    return index;
}

ObservedChange count_observed_change(const SubregionIndex& index, const std::vector<int8_t>& from,
                                     const std::vector<int8_t>& to) {
    ObservedChange change;
    change.new_cells.assign(index.ids.size(), 0);
    change.reverted.assign(index.ids.size(), 0);
    // Both maps and index.of_cell must cover the same cells in the same order.
    for (size_t i = 0; i < from.size(); ++i) {
        const size_t k = index.of_cell[i];
        if (k == kNoSubregion || from[i] == CELL_EXCLUDED || to[i] == CELL_EXCLUDED || from[i] == to[i])
            continue;
        // Equal and excluded cells are already skipped, so a 1 here means the cell was undeveloped
        // before, and a 0 that it was developed.
        if (to[i] == 1) {
            change.new_cells[k] += 1;
            change.total_new += 1;
        } else {
            change.reverted[k] += 1;
            change.total_reverted += 1;
        }
    }
    return change;
}

DemandTable even_demand(const std::vector<int32_t>& ids, int first_year, int steps,
                        const std::vector<double>& new_cells) {
    std::vector<int> years;
    std::vector<std::vector<double>> totals;
    for (int s = 1; s <= steps; ++s) {
        years.push_back(first_year + s);
        std::vector<double> upto;
        // The shares stay fractional and are rounded only as cumulative totals, so rounding errors
        // do not build up. For 10 cells in 4 steps the totals 2.5, 5, 7.5 and 10 round to 3, 5, 8
        // and 10, giving steps of 3, 2, 3 and 2.
        for (double n : new_cells) upto.push_back(n * s / steps);
        totals.push_back(upto);
    }
    return demand_from_totals(ids, years, totals, std::vector<double>(ids.size(), 0));
}

namespace {

bool parse_number(const std::string& field, double& value) {
    char* end = nullptr;
    value = std::strtod(field.c_str(), &end);
    // The whole field must be consumed, so "12x" fails. An empty field needs its own test because
    // strtod stops at its terminator, and isfinite rejects the "inf" and "nan" that strtod
    // accepts.
    return !field.empty() && *end == '\0' && std::isfinite(value);
}

}  // namespace

// The key serves only to name the option in error messages.
YearTable read_year_table(const std::string& path, const std::string& key) {
    CsvReader file = host_csv_open(path, ",", 65536);
    if (!file) host_fatal_error(_("Option <%s>: cannot open <%s>"), key.c_str(), path.c_str());
    YearTable table;
    CsvRecord record;
    if (!host_csv_read(file, record) || record.fields.size() < 2)
        host_fatal_error(_("Option <%s>: <%s>, line 1: expected a header of year and subregion ids"),
                         key.c_str(), path.c_str());
    // Column 0 is the heading of the year column, whose text is not checked.
    for (size_t k = 1; k < record.fields.size(); ++k) {
        double id = 0;
        if (!parse_number(record.fields[k], id) || id != std::trunc(id))
            host_fatal_error(_("Option <%s>: <%s>, line 1: '%s' is not a subregion id"), key.c_str(),
                             path.c_str(), record.fields[k].c_str());
        table.ids.push_back(int32_t(id));
    }
    while (host_csv_read(file, record)) {
        if (record.is_empty()) continue;
        if (record.fields.size() != table.ids.size() + 1)
            host_fatal_error(_("Option <%s>: <%s>, line %ld: %zu fields, the header has %zu"), key.c_str(),
                             path.c_str(), record.line_number, record.fields.size(), table.ids.size() + 1);
        std::vector<double> values;
        for (const std::string& field : record.fields) {
            double v = 0;
            if (!parse_number(field, v))
                host_fatal_error(_("Option <%s>: <%s>, line %ld: '%s' is not a number"), key.c_str(),
                                 path.c_str(), record.line_number, field.c_str());
            values.push_back(v);
        }
        if (!table.years.empty() && !(values[0] > table.years.back()))
            host_fatal_error(_("Option <%s>: <%s>, line %ld: years must increase"), key.c_str(), path.c_str(),
                             record.line_number);
        table.years.push_back(int(values[0]));
        // Drops the year, so that position k in a row belongs to ids[k].
        table.values.emplace_back(values.begin() + 1, values.end());
    }
    if (table.years.empty())
        host_fatal_error(_("Option <%s>: <%s> has no line of values"), key.c_str(), path.c_str());
    return table;
}
