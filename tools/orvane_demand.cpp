// orvane-demand: orvane's demand file from developed maps observed at
// several dates, by a trend or by projected population.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/messages.h"
#include "tools/demand.h"
#include "tools/maps.h"
#include "tools/plot.h"
#include "tools/tool_options.h"

namespace {

// Counts the developed cells of each subregion on dated maps, projects those counts to later years
// and turns the projected totals into a demand per step. Control runs from the parsed options
// through the years and the start map to the counts, then through either a fitted trend or
// population growth to the totals, which are compared with the count at the start map. Tables are
// indexed [date or step][subregion], and the position k means the same subregion in all of them.
// The steps of a trend are known before the maps are read, while those of population arrive with
// its projection file.
struct DemandOptions {
    // These are pointers because the options are defined first and their answers are read through
    // the same pointers once host_parser has run.
    Option *observed, *years, *subregions, *method, *projection_years, *start_year, *population, *projection,
        *output, *plot;
};

DemandOptions define_demand_options() {
    Module* module = host_define_module();
    module->description = _(
        "Writes the demand file of orvane (demand=): the cells each subregion converts in each step. The "
        "developed cells of every subregion are counted on maps observed at two or more dates and projected "
        "by a trend (linear: a + b (year - first year); logarithmic: a + b ln(year - first year + 1); exponential: "
        "a exp(b (year - first year))), or, with method=population, by the cells each new inhabitant took "
        "between the first and the last observed date times the projected growth of population. A step's "
        "demand is the rounded projected total at its year minus the total before it; a negative demand "
        "becomes 0 with a warning. A replay of an observed period (start_year before the last observed "
        "year) fits the trend to the developed cells as a simulation from start_year sees them: cells "
        "developed then plus the new development since (undeveloped then, developed at the later date); "
        "cells that reverted to undeveloped are left out and counted in a message.");
    for (const char* k : {"raster", "demand", "calibration"}) host_add_keyword(_(k));
    DemandOptions o;
    o.observed = define_raster_inputs("observed", true, "Developed maps (1, 0, no data), oldest first");
    o.years = define_int_list("years", nullptr, nullptr, "Year of each observed map");
    o.years->required = true;
    o.subregions = define_raster_input("subregions", true, "Subregion ids");
    o.method =
        define_word_option("method", "linear,logarithmic,exponential,population", "linear",
                           "Trend of the developed cells, or population times land per new inhabitant");
    // Optional here, since method=population takes its steps from the projection file;
    // read_trend_years insists on it for the trends.
    o.projection_years = define_int_list("projection_years", nullptr, nullptr, "Year of each step (trends)");
    o.start_year = define_int_option(
        "start_year", false, nullptr, nullptr,
        "Observed year the first step counts from (trends; default the last): an earlier one replays an "
        "observed period, as a calibration run needs");
    o.population =
        define_input_file("population", false, "Population per subregion at the observed years (CSV)");
    o.projection = define_input_file("population_projection", false,
                                     "Projected population per subregion at the year of each step (CSV)");
    o.output = define_output_file("output", true, "Demand file (CSV)");
    o.plot = define_output_file("plot", false, "PNG picture of observed and projected developed cells");
    return o;
}

// Developed cells of every subregion on every observed map: [map][subregion];
// `with_data` the cells that have data there, developed or not.
std::vector<std::vector<double>> count_developed(const DemandOptions& o, std::vector<int32_t>& ids,
                                                 std::vector<std::vector<double>>& with_data) {
    // The first observed map sets the grid, and the subregions and all observed maps are checked
    // against it, because the loops below pair cells of different maps by their position alone.
    const GridCheck grid = start_grid_check(o.observed->answers.front());
    check_same_grid(grid, "subregions", o.subregions->answer);
    for (const std::string& name : o.observed->answers) check_same_grid(grid, "observed", name);
    const std::vector<int32_t> subregions = read_int_cells(o.subregions->answer);
    // The ids are collected in a sorted map first and numbered afterwards, so positions follow
    // ascending id and not the order of cells. Ids met as 7, 3, 12, 7 give 3 -> 0, 7 -> 1 and 12
    // -> 2; the repeated 7 adds nothing. Cells without a subregion never become an id.
    std::map<int32_t, size_t> index;
    for (int32_t id : subregions)
        if (id != RASTER_INT_NULL) index.emplace(id, 0);
    for (auto& [id, k] : index) {
        // The position is taken before the push, so it is the slot the id is about to fill; ids
        // and index must stay in step because the counts below are stored by this position.
        k = ids.size();
        ids.push_back(id);
    }
    std::vector<std::vector<double>> counts;
    for (const std::string& name : o.observed->answers) {
        const std::vector<int8_t> cells = read_developed_cells("observed", name);
        std::vector<double> c(ids.size(), 0), d(ids.size(), 0);
        for (size_t i = 0; i < cells.size(); ++i) {
            // A cell excluded on this map or outside the subregions enters neither count. The test
            // is made per map, so the cells with data can differ from one date to the next.
            if (cells[i] == CELL_EXCLUDED || subregions[i] == RASTER_INT_NULL) continue;
            const size_t k = index[subregions[i]];
            // Past the exclusion test a cell holds 1 or 0, so adding it counts the developed ones,
            // while d counts both kinds. Cells 1, 0, 0, 1 give c = 2 and d = 4.
            c[k] += cells[i];
            d[k] += 1;
        }
        counts.push_back(c);
        with_data.push_back(d);
    }
    return counts;
}

// The developed cells at every observed date as a replay from the date
// `start` sees them: the simulation never reverts development, so a later
// date counts the cells developed at `start` plus those new since (then
// developed, undeveloped at `start`) and an earlier one those developed at
// `start` less those new since it. Cells that reverted are left out, with a
// message saying how many.
std::vector<std::vector<double>> replay_counts(const DemandOptions& o, const std::vector<int>& years,
                                               size_t start, const std::vector<std::vector<double>>& counts) {
    // Results are written to the k that count_developed used, so index_subregions has to list the
    // ids in the same order as the ids vector there.
    const SubregionIndex index = index_subregions(read_int_cells(o.subregions->answer));
    const std::vector<int8_t> at_start = read_developed_cells("observed", o.observed->answers[start]);
    // Starting from a copy leaves the row of the start map as observed; the other rows are
    // overwritten below.
    std::vector<std::vector<double>> series = counts;
    for (size_t j = 0; j < years.size(); ++j) {
        if (j == start) continue;
        const std::vector<int8_t> other = read_developed_cells("observed", o.observed->answers[j]);
        const bool later = j > start;
        // The earlier map goes first in both calls, so new cells are those undeveloped at the
        // older date and developed at the newer one, whichever side of the start the other map
        // lies on.
        const ObservedChange change = later ? count_observed_change(index, at_start, other)
                                            : count_observed_change(index, other, at_start);
        // With 100 cells developed at the start, 30 new by a later date and 5 reverted, the later
        // map counts 125 but the series gets 100 + 30 = 130. For an earlier date with 20 new cells
        // up to the start, it gets 100 - 20 = 80.
        for (size_t k = 0; k < index.ids.size(); ++k)
            series[j][k] = counts[start][k] + (later ? change.new_cells[k] : -change.new_cells[k]);
        const int from = later ? years[start] : years[j], to = later ? years[j] : years[start];
        host_message(_("%d to %d: %.0f cells of new development; %.0f cells developed in %d and undeveloped "
                       "in %d reverted and are left out (the simulation never reverts development)"),
                     from, to, change.total_new, change.total_reverted, from, to);
    }
    return series;
}

// Empty answers are skipped, so an option left out gives an empty list, which the callers test
// for. Base 10 is fixed, so a leading zero does not switch to octal.
std::vector<int> int_list(const Option* o) {
    std::vector<int> values;
    for (const std::string& a : o->answers)
        if (!a.empty()) values.push_back(int(std::strtol(a.c_str(), nullptr, 10)));
    return values;
}

// Ends the run unless `years` increase, from after `after` when given.
void check_increasing(const std::vector<int>& years, const char* key, std::optional<int> after) {
    // Equal years are refused as well as falling ones. Comparing just the first year with `after`
    // is enough, because the others are larger than it: after 2010, the list 2011, 2015 passes and
    // 2010, 2015 ends the run. An empty list passes.
    for (size_t i = 0; i < years.size(); ++i) {
        if (i > 0 && years[i] <= years[i - 1])
            host_fatal_error(_("Option <%s>: years must increase (got %d after %d)"), key, years[i],
                             years[i - 1]);
        if (i == 0 && after && years[0] <= *after)
            host_fatal_error(_("Option <%s>: years must follow %d, the observed year the steps count from "
                               "(got %d)"),
                             key, *after, years[0]);
    }
}

// Population of every subregion id at `year`; ends the run naming the file.
std::vector<double> population_at(const YearTable& t, const std::vector<int32_t>& ids, int year,
                                  const char* key, const std::string& path) {
    // The file's lines and columns are looked up by year and id, so they may stand in any order
    // and hold more than is needed. The values come back in the order of ids, which lets callers
    // index them by k.
    const auto line = std::find(t.years.begin(), t.years.end(), year);
    if (line == t.years.end())
        host_fatal_error(_("Option <%s>: <%s> has no line for %d"), key, path.c_str(), year);
    std::vector<double> values;
    for (int32_t id : ids) {
        const auto col = std::find(t.ids.begin(), t.ids.end(), id);
        if (col == t.ids.end())
            host_fatal_error(_("Option <%s>: <%s> has no column for subregion %d"), key, path.c_str(),
                             int(id));
        // Both iterators are known to point at an entry here, since host_fatal_error ends the run
        // when the year or the id is not found.
        values.push_back(t.values[size_t(line - t.years.begin())][size_t(col - t.ids.begin())]);
    }
    return values;
}

// Extends the straight line through the first and last observed dates, with population in place of
// time; maps between those two dates have no influence on the totals. It also fills `steps` from
// the projection file, so the caller must not use steps before this returns.
std::vector<std::vector<double>> population_totals(const DemandOptions& o, const std::vector<int32_t>& ids,
                                                   const std::vector<int>& years,
                                                   const std::vector<std::vector<double>>& counts,
                                                   std::vector<int>& steps) {
    if (!o.population->has_answer || !o.projection->has_answer)
        host_fatal_error("%s", _("method=population needs population= and population_projection="));
    const YearTable observed = read_year_table(o.population->answer, "population");
    const YearTable projected = read_year_table(o.projection->answer, "population_projection");
    // The steps are the years of the projection file, and they must follow the last observed year
    // because the totals below grow from that date's count.
    steps = projected.years;
    check_increasing(steps, "population_projection", years.back());
    const std::vector<double> first =
        population_at(observed, ids, years.front(), "population", o.population->answer);
    const std::vector<double> last =
        population_at(observed, ids, years.back(), "population", o.population->answer);
    std::vector<double> per_inhabitant(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        // Equal populations would make the divisor below zero, so the run ends before the
        // division.
        if (last[k] == first[k])
            host_fatal_error(
                _("Option <population>: subregion %d has the same population in %d and %d; the land "
                  "per new inhabitant is undefined"),
                int(ids[k]), years.front(), years.back());
        // If a subregion grows from 1000 to 1200 cells while its population goes from 5000 to
        // 6000, this is 200 / 1000 = 0.2 cells per new inhabitant.
        per_inhabitant[k] = (counts.back()[k] - counts.front()[k]) / (last[k] - first[k]);
        host_verbose_message(_("Subregion %d: %g cells per new inhabitant"), int(ids[k]), per_inhabitant[k]);
    }
    std::vector<std::vector<double>> totals;
    for (int year : steps) {
        const std::vector<double> p =
            population_at(projected, ids, year, "population_projection", o.projection->answer);
        // Growth is measured from the last observed population, not from the step before, so each
        // total stands on its own. With 1200 cells, 0.2 cells per inhabitant and a population
        // going from 6000 to 6500, the total is 1200 + 0.2 * 500 = 1300.
        std::vector<double> t(ids.size());
        for (size_t k = 0; k < ids.size(); ++k)
            t[k] = counts.back()[k] + per_inhabitant[k] * (p[k] - last[k]);
        totals.push_back(t);
    }
    return totals;
}

// The developed cells counted on the observed maps and projected for the
// steps, which count from the observed map `start`.
void write_plot(const std::string& path, const std::vector<int>& years,
                const std::vector<std::vector<double>>& counts, size_t start, const std::vector<int>& steps,
                const std::vector<std::vector<double>>& totals) {
    LineChart chart;
    chart.title = "developed cells, observed and projected";
    PlotSeries observed{"observed", {}, {}, {30, 90, 200}, false, true};
    PlotSeries projected{"projected", {}, {}, {200, 40, 30}, true, true};
    auto sum = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s;
    };
    // The observed line shows the counts of the maps themselves, summed over the subregions, even
    // when a replay fitted its trend to adjusted ones.
    for (size_t i = 0; i < years.size(); ++i) {
        observed.x.push_back(years[i]);
        observed.y.push_back(sum(counts[i]));
    }
    // The projected series opens with the observed point of the start map, so that its line begins
    // on the observed one and not at the first step.
    projected.x.push_back(years[start]);
    projected.y.push_back(sum(counts[start]));
    for (size_t s = 0; s < steps.size(); ++s) {
        projected.x.push_back(steps[s]);
        projected.y.push_back(sum(totals[s]));
    }
    // The axis has to hold the highest point of either series; starting from 0 keeps the maximum
    // at zero or above.
    double high = 0;
    for (const auto* series : {&observed, &projected})
        for (double v : series->y) high = std::max(high, v);
    chart.y = linear_axis("developed area (cells)", high);
    chart.x.title = "year";
    chart.x.low = years.front();
    // In a replay the steps may end before the last observed year, so the axis runs to the later
    // of the two.
    chart.x.high = std::max(steps.back(), years.back());
    // Every observed and projected year; labels that would touch are left out.
    std::vector<int> ticks = years;
    // A replay can project to years that were also observed; sorting first brings such duplicates
    // together, which std::unique needs in order to drop them.
    ticks.insert(ticks.end(), steps.begin(), steps.end());
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    for (int y : ticks) {
        chart.x.ticks.push_back(y);
        chart.x.tick_labels.push_back(std::to_string(y));
    }
    chart.series = {observed, projected};
    std::string error;
    if (!write_line_chart_png(path, chart, error))
        host_fatal_error(_("Option <plot>: cannot write <%s>: %s"), path.c_str(), error.c_str());
}

// The years of the observed maps, one each, increasing.
std::vector<int> read_observed_years(const DemandOptions& o) {
    // Two dates are the least that define a change. The rising order checked here is what lets
    // other code take years.front() as the oldest date and years.back() as the latest.
    const std::vector<int> years = int_list(o.years);
    if (years.size() != o.observed->answers.size() || years.size() < 2)
        host_fatal_error(_("Option <years>: give one year for each of the %zu observed maps (at least two)"),
                         o.observed->answers.size());
    check_increasing(years, "years", std::nullopt);
    return years;
}

// The years a trend projects to; a projection of population takes its
// years from its file later.
std::vector<int> read_trend_years(const DemandOptions& o) {
    std::vector<int> steps;
    // For population the list is returned empty and filled later by population_totals. Refusing
    // start_year in that case means find_start then gives the last observed map, the date
    // population_totals projects from.
    if (o.method->answer != "population") {
        steps = int_list(o.projection_years);
        if (steps.empty()) host_fatal_error("%s", _("Option <projection_years>: needed for a trend"));
    } else if (o.start_year->has_answer) {
        host_fatal_error("%s", _("Option <start_year>: only with a trend (method=population counts from the "
                                 "last observed year)"));
    }
    return steps;
}

// The observed map the steps count from.
size_t find_start(const DemandOptions& o, const std::vector<int>& years) {
    // The result is a position in years, and equally in the observed maps and the rows of counts,
    // since read_observed_years has checked that there is one year per map.
    size_t start = years.size() - 1;
    if (o.start_year->has_answer) {
        const int year = int(std::strtol(o.start_year->answer.c_str(), nullptr, 10));
        const auto at = std::find(years.begin(), years.end(), year);
        if (at == years.end())
            host_fatal_error(_("Option <start_year>: %d is not one of the observed years"), year);
        start = size_t(at - years.begin());
    }
    return start;
}

// The developed cells of each subregion at each step, on the trend fitted
// to `fitted`.
std::vector<std::vector<double>> trend_totals(const std::string& method, const std::vector<int>& years,
                                              const std::vector<std::vector<double>>& fitted,
                                              const std::vector<int32_t>& ids,
                                              const std::vector<int>& steps) {
    // The option admits four words and population is handled elsewhere, so the last branch stands
    // for linear.
    const Trend trend = method == "logarithmic"   ? Trend::logarithmic
                        : method == "exponential" ? Trend::exponential
                                                  : Trend::linear;
    std::vector<std::vector<double>> totals(steps.size(), std::vector<double>(ids.size()));
    for (size_t k = 0; k < ids.size(); ++k) {
        // The tables are stored by date, while a fit needs one subregion through time, so column k
        // is gathered across the dates in the order of years.
        std::vector<double> series;
        for (const auto& c : fitted) series.push_back(c[k]);
        const TrendFit fit = fit_trend(trend, years, series, ids[k]);
        // The fit is evaluated at the calendar year of the step, not at its number, so steps may
        // be unevenly spaced.
        for (size_t s = 0; s < steps.size(); ++s) totals[s][k] = fit.at(steps[s]);
    }
    return totals;
}

int run(int argc, char** argv) {
    host_init("orvane-demand");
    const DemandOptions o = define_demand_options();
    const int parsed = host_parser(argc, argv);
    if (parsed != 0) return host_parser_exit_status(parsed);
    // The outputs are checked before any map is read, so that a refused file name does not cost
    // the counting first.
    for (Option* out : {o.output, o.plot})
        if (out->has_answer) check_output_file(out->key, out->answer);
    const std::vector<int> years = read_observed_years(o);
    const std::string& method = o.method->answer;
    // Not const, because with method=population the list is still empty here and population_totals
    // fills it.
    std::vector<int> steps = read_trend_years(o);
    const size_t start = find_start(o, years);
    // Trend steps must follow the start map, which may be earlier than the last observed one.
    // Population steps are checked when their file is read.
    if (method != "population") check_increasing(steps, "projection_years", years[start]);

    std::vector<int32_t> ids;
    std::vector<std::vector<double>> with_data;
    const std::vector<std::vector<double>> counts = count_developed(o, ids, with_data);
    // A replay of an observed period (steps counting from an earlier date)
    // gives the new development the simulation must make, not net change.
    const bool replay = method != "population" && start + 1 < years.size();
    // Only the fit uses the adjusted series. Its row for the start map equals the observed one, so
    // the base of the demand below is the same with or without a replay.
    const std::vector<std::vector<double>> fitted = replay ? replay_counts(o, years, start, counts) : counts;
    const std::vector<std::vector<double>> totals = method == "population"
                                                        ? population_totals(o, ids, years, counts, steps)
                                                        : trend_totals(method, years, fitted, ids, steps);
    // The count at the start map is the total before the first step. From 1000 observed cells,
    // totals of 1010 and 1030 give demands of 10 and 20.
    const DemandTable table = demand_from_totals(ids, steps, totals, counts[start]);
    // Cells with data at the start map that are not yet developed are what the steps can still
    // convert: 500 cells with data and 120 developed leave 380. The demand is compared with this,
    // and a shortfall gives a warning, not an end to the run.
    std::vector<double> undeveloped(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) undeveloped[k] = with_data[start][k] - counts[start][k];
    for (const std::string& w : table.warnings) host_warning("%s", w.c_str());
    for (const std::string& w : check_demand_capacity(table, undeveloped)) host_warning("%s", w.c_str());
    // The demand file comes before the picture, so a failure to draw ends the run after the demand
    // has been written.
    write_output_file("output", o.output->answer, demand_file(table));
    if (o.plot->has_answer) write_plot(o.plot->answer, years, counts, start, steps, totals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
