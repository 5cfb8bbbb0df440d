// orvane-validate: three-map comparison of a start map, a reference map and
// a simulation at several resolutions, against random allocation.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/options.h"
#include "tools/maps.h"
#include "tools/plot.h"
#include "tools/tool_options.h"
#include "tools/validation.h"

namespace {

struct ValidateOptions {
    Option *start, *reference, *simulated, *format, *subregions, *factors, *output, *plot, *toc;
};

ValidateOptions define_validate_options() {
    Module* module = host_define_module();
    module->description = _(
        "Compares a simulation with what really happened: new development between the start map and the "
        "reference map (observed change) against new development in the simulated map (simulated change). "
        "Cells developed at the start count as unchanged. At factor 1 the counts are whole cells; at factor "
        "f they are summed over blocks of f x f cells, each block contributing min(observed, simulated) "
        "hits. The random reference is computed exactly, not sampled: the figure of merit of the expected "
        "hits when the simulated quantity is allocated at random among the cells undeveloped at the start "
        "(within each subregion for the subregion lines).");
    for (const char* k : {"raster", "validation", "figure of merit", "calibration"}) host_add_keyword(_(k));
    ValidateOptions o;
    o.start = define_raster_input("start", true, "Developed map at the start (1, 0, no data excluded)");
    o.reference = define_raster_input("reference", true, "Observed developed map at the end (1, 0, no data)");
    o.simulated = define_raster_input("simulated", true,
                                      "Simulated map: an orvane output map, a 0/1 map or "
                                      "a probability map (see simulated_format)");
    o.format = define_word_option("simulated_format", "step,binary,probability", "step",
                                  "Form of the simulated map: step (orvane output: -1 undeveloped, 0 or a "
                                  "step developed), binary (1 developed, 0 not), probability (0 to 1)");
    o.subregions =
        define_raster_input("subregions", false, "Subregion ids: one line per factor and subregion");
    o.factors = define_int_list("factors", "1,2,4,8,16,32,64,128,256", "1-",
                                "Aggregation factors: blocks of factor x factor cells");
    o.output = define_output_file("output", true, "CSV file of the comparison");
    o.plot = define_output_file("plot", false, "PNG picture of the figure of merit against resolution");
    o.toc = define_output_file("toc", false,
                               "CSV file of the total operating characteristic (probability maps only)");
    return o;
}

std::vector<double> read_double_cells(const std::string& name) {
    InputRaster map(name);
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    std::vector<double> cells(size_t(rows) * size_t(cols));
    for (int row = 0; row < rows; ++row) raster_get_row(map.fd, &cells[size_t(row) * cols], row, CELL_DOUBLE);
    return cells;
}

// Simulated development at the end as 1, 0 or a share; NaN where the map
// has no data, which counts as undeveloped: a flood run shows its
// undeveloped cells as no data.
std::vector<float> read_simulated(const std::string& name, const std::string& format,
                                  const std::vector<int8_t>& start) {
    const size_t cols = size_t(raster_window_cols());
    std::vector<float> shares;
    if (format == "probability") {
        shares = read_float_cells(name);
        for (size_t i = 0; i < shares.size(); ++i)
            if (!std::isnan(shares[i]) && !(shares[i] >= 0 && shares[i] <= 1))
                host_fatal_error(_("Option <simulated>: raster map <%s> holds %g at row %zu, column %zu; a "
                                   "probability map holds values from 0 to 1"),
                                 name.c_str(), double(shares[i]), i / cols + 1, i % cols + 1);
        return shares;
    }
    // Read exactly: a share or a fraction read as a whole number would be
    // truncated to 0, which a step map reads as developed before the run.
    const std::vector<double> values = read_double_cells(name);
    const bool binary = format == "binary";
    long undeveloped = 0, zeros = 0;  // cells undeveloped at the start; those holding 0
    shares.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v) || v == double(RASTER_INT_NULL)) {
            shares[i] = std::numeric_limits<float>::quiet_NaN();
        } else if (v != std::trunc(v)) {
            host_fatal_error(_("Option <simulated>: raster map <%s> holds %.9g at row %zu, column %zu; a "
                               "%s map holds whole numbers only (a map of shares needs "
                               "simulated_format=probability)"),
                             name.c_str(), v, i / cols + 1, i % cols + 1, format.c_str());
        } else if (binary && v != 0 && v != 1) {
            host_fatal_error(_("Option <simulated>: raster map <%s> holds %.9g at row %zu, column %zu; a "
                               "binary map holds only 1 (developed), 0 (undeveloped) and no data"),
                             name.c_str(), v, i / cols + 1, i % cols + 1);
        } else {
            // Abandoned cells (below -1) are undeveloped at the end.
            shares[i] = (binary ? v == 1 : v >= 0) ? 1.0f : 0.0f;
        }
        if (start[i] == 0) {
            ++undeveloped;
            zeros += v == 0;
        }
    }
    // In a step map 0 means developed before the run, which a run from
    // <start> never writes on a cell undeveloped there; a 0/1 map read as a
    // step map would count every such cell as simulated change.
    if (!binary && zeros > 0)
        host_warning(_("Option <simulated>: raster map <%s> holds 0 (developed before the run) on %ld of the "
                       "%ld cells undeveloped in <start>, which count as simulated change; a 0/1 map needs "
                       "simulated_format=binary"),
                     name.c_str(), zeros, undeveloped);
    return shares;
}

// Ends the run naming the map that leaves no cell to compare: a map with no
// data wherever the maps before it have data.
void check_compared_cells(const ComparisonMaps& maps, const ValidateOptions& o) {
    long start = 0, reference = 0, regions = 0, simulated = 0;
    for (size_t i = 0; i < maps.start.size(); ++i) {
        if (maps.start[i] == CELL_EXCLUDED) continue;
        ++start;
        if (maps.reference[i] == CELL_EXCLUDED) continue;
        ++reference;
        if (!maps.subregions.empty() && maps.subregions[i] == RASTER_INT_NULL) continue;
        ++regions;
        if (!std::isnan(maps.simulated[i])) ++simulated;
    }
    const char* nothing = nullptr;
    const Option* at_fault = nullptr;
    if (start == 0) {
        at_fault = o.start;
        nothing = _("has no data in any cell");
    } else if (reference == 0) {
        at_fault = o.reference;
        nothing = _("has no data in any cell where <start> has data");
    } else if (regions == 0) {
        at_fault = o.subregions;
        nothing = _("has no data in any cell where <start> and <reference> have data");
    } else if (simulated == 0) {
        at_fault = o.simulated;
        nothing = _("has no data in any of the cells compared");
    }
    if (at_fault)
        host_fatal_error(_("Option <%s>: raster map <%s> %s: nothing to compare"), at_fault->key.c_str(),
                         at_fault->answer.c_str(), nothing);
}

std::string comparison_csv(const std::vector<ComparisonLine>& lines, bool with_subregions,
                           const std::vector<Toc>& curves) {
    std::string text = "factor";
    if (with_subregions) text += ",subregion";
    text +=
        ",cells,observed_change,simulated_change,hits,misses,false_alarms,figure_of_merit,"
        "producers_accuracy,users_accuracy,quantity_disagreement,allocation_disagreement,"
        "random_figure_of_merit";
    if (!curves.empty()) text += ",auc";
    text += "\n";
    for (const ComparisonLine& l : lines) {
        text += std::to_string(l.factor);
        if (with_subregions)
            text += "," + (l.subregion == WHOLE_AREA ? std::string("all") : std::to_string(l.subregion));
        for (double v : {l.cells, l.observed, l.simulated, l.hits, l.misses, l.false_alarms,
                         l.figure_of_merit, l.producers_accuracy, l.users_accuracy, l.quantity_disagreement,
                         l.allocation_disagreement, l.random_figure_of_merit})
            text += "," + format_csv_number(v);
        for (const Toc& c : curves)
            if (c.subregion == l.subregion) text += "," + format_csv_number(c.auc);
        text += "\n";
    }
    return text;
}

std::string toc_csv(const std::vector<Toc>& curves, bool with_subregions) {
    std::string text = with_subregions ? "subregion," : "";
    text += "threshold,hits_plus_false_alarms,hits\n";
    for (const Toc& c : curves)
        for (const TocPoint& p : c.points) {
            if (with_subregions)
                text += (c.subregion == WHOLE_AREA ? std::string("all") : std::to_string(c.subregion)) + ",";
            text += (std::isinf(p.threshold) ? std::string("inf") : format_csv_float(float(p.threshold))) +
                    "," + format_csv_number(p.hits_plus_false_alarms) + "," + format_csv_number(p.hits) +
                    "\n";
        }
    return text;
}

void write_plot(const std::string& path, const std::vector<ComparisonLine>& lines) {
    LineChart chart;
    chart.title = "figure of merit against resolution";
    PlotSeries model{"simulated", {}, {}, {200, 40, 30}, false, true};
    PlotSeries random{"random allocation", {}, {}, {110, 110, 110}, true, true};
    double high = 0;
    for (const ComparisonLine& l : lines) {
        if (l.subregion != WHOLE_AREA) continue;
        model.x.push_back(l.factor);
        model.y.push_back(l.figure_of_merit);
        random.x.push_back(l.factor);
        random.y.push_back(l.random_figure_of_merit);
        for (double v : {l.figure_of_merit, l.random_figure_of_merit})
            if (std::isfinite(v)) high = std::max(high, v);
    }
    chart.y = linear_axis("figure of merit", high);
    chart.x.title = "resolution (block side, cells)";
    chart.x.log2 = true;
    chart.x.low = model.x.front();
    chart.x.high = model.x.back() > model.x.front() ? model.x.back() : model.x.front() * 2;
    for (double f : model.x) {
        chart.x.ticks.push_back(f);
        chart.x.tick_labels.push_back(std::to_string(int(f)));
    }
    chart.series = {model, random};
    std::string error;
    if (!write_line_chart_png(path, chart, error))
        host_fatal_error(_("Option <plot>: cannot write <%s>: %s"), path.c_str(), error.c_str());
}

int run(int argc, char** argv) {
    host_init("orvane-validate", "");
    const ValidateOptions o = define_validate_options();
    const int parsed = host_parser(argc, argv);
    if (parsed == 2) return 0;
    if (parsed != 0) return 1;

    const std::vector<int> factors = sorted_factors(o.factors);
    const bool probability = o.format->answer == "probability";
    if (o.toc->has_answer && !probability)
        host_fatal_error("%s",
                         _("Option <toc>: the operating characteristic needs simulated_format=probability"));
    for (Option* out : {o.output, o.plot, o.toc})
        if (out->has_answer) check_output_file(out->key, out->answer);

    const GridCheck grid = start_grid_check(o.start->answer);
    for (Option* in : {o.reference, o.simulated, o.subregions})
        if (in->has_answer) check_same_grid(grid, in->key, in->answer);
    ComparisonMaps maps;
    maps.rows = raster_window_rows();
    maps.cols = raster_window_cols();
    maps.start = read_developed_cells("start", o.start->answer);
    maps.reference = read_developed_cells("reference", o.reference->answer);
    maps.simulated = read_simulated(o.simulated->answer, o.format->answer, maps.start);
    if (o.subregions->has_answer) maps.subregions = read_int_cells(o.subregions->answer);
    check_compared_cells(maps, o);

    const std::vector<ComparisonLine> lines = compare_maps(maps, factors);
    for (const ComparisonLine& l : lines)
        if (l.factor == factors.front() && l.observed == 0) {
            if (l.subregion == WHOLE_AREA)
                host_warning(
                    "%s",
                    _("No observed change: no cell undeveloped in <start> is developed in <reference>"));
            else
                host_warning(_("Subregion %d has no observed change; its figure of merit is NA"),
                             int(l.subregion));
        }
    std::vector<Toc> curves;
    if (probability) curves = total_operating_characteristic(maps);
    write_output_file("output", o.output->answer, comparison_csv(lines, !maps.subregions.empty(), curves));
    if (o.toc->has_answer) write_output_file("toc", o.toc->answer, toc_csv(curves, !maps.subregions.empty()));
    if (o.plot->has_answer) write_plot(o.plot->answer, lines);
    const ComparisonLine& first = lines.front();
    host_message(_("Figure of merit at factor %d: %s (random allocation %s)"), first.factor,
                 format_csv_number(first.figure_of_merit).c_str(),
                 format_csv_number(first.random_figure_of_merit).c_str());
    if (probability)
        host_message(_("Total operating characteristic AUC: %s"), format_csv_number(curves[0].auc).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
