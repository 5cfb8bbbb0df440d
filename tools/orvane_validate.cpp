// orvane-validate: three-map comparison of a start map, a reference map and
// one or several simulations at several resolutions, against a null model of
// the same quantity.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "host/files.h"
#include "host/messages.h"
#include "host/options.h"
#include "tools/maps.h"
#include "tools/plot.h"
#include "tools/tool_options.h"
#include "tools/validation.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ValidateOptions {
    Option *start, *reference, *simulated, *format, *subregions, *factors, *output, *plot, *toc, *toc_plot;
};

ValidateOptions define_validate_options() {
    Module* module = host_define_module();
    module->description = _(
        "Compares a simulation with what really happened: new development between the start map and the "
        "reference map (observed change) against new development in the simulated map (simulated change). "
        "Cells developed at the start count as unchanged. At factor 1 the counts are whole cells; at factor "
        "f they are summed over blocks of f x f cells, each block contributing min(observed, simulated) "
        "hits. Each figure of merit is set beside a null model of the same quantity, computed exactly, not "
        "sampled (within each subregion for the subregion lines): for a step or 0/1 map the expected hits "
        "when the simulated quantity is allocated at random among the cells undeveloped at the start "
        "(random_allocation); for a probability map the uniform-share map, every cell undeveloped at the "
        "start holding the simulated quantity (the map's total share) divided by their number, scored as "
        "the map is (uniform_share). Several simulated maps (a list, or a directory of replicates) give "
        "one set of lines per map and their mean, standard deviation, minimum and maximum.");
    for (const char* k : {"raster", "validation", "figure of merit", "calibration"}) host_add_keyword(_(k));
    ValidateOptions o;
    o.start = define_raster_input("start", true, "Developed map at the start (1, 0, no data excluded)");
    o.reference = define_raster_input("reference", true, "Observed developed map at the end (1, 0, no data)");
    o.simulated = define_raster_inputs("simulated", true,
                                       "Simulated maps: orvane output maps, 0/1 maps or probability maps "
                                       "(see simulated_format); a directory stands for every .tif file in "
                                       "it (not those whose name starts with a dot), in order of name");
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
    o.toc_plot = define_output_file(
        "toc_plot", false, "PNG picture of the total operating characteristic (probability maps only)");
    return o;
}

// A simulated map: the name it is read by and its name in the CSV.
struct SimulatedMap {
    std::string name;
    std::string label;
};

// The maps of <simulated>: each answer a map, or a directory standing for
// every .tif file in it in order of name (hidden files, such as a map still
// being written, left out), labelled by file name without the extension.
std::vector<SimulatedMap> list_simulated_maps(const Option* option) {
    namespace fs = std::filesystem;
    std::vector<SimulatedMap> maps;
    for (const std::string& answer : option->answers) {
        if (answer.empty()) continue;
        if (!host_is_directory(answer)) {
            maps.push_back({answer, answer});
            continue;
        }
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::directory_iterator it(answer, error), end; !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            const std::string file = path.filename().string();
            std::error_code kind_error;
            if (file.empty() || file[0] == '.' || path.extension() != ".tif" ||
                !it->is_regular_file(kind_error))
                continue;
            files.push_back(path);
        }
        if (error)
            host_fatal_error(_("Option <%s>: cannot read directory <%s>: %s"), option->key.c_str(),
                             answer.c_str(), error.message().c_str());
        if (files.empty())
            host_fatal_error(_("Option <%s>: directory <%s> holds no map (no .tif file)"),
                             option->key.c_str(), answer.c_str());
        std::sort(files.begin(), files.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
        for (const fs::path& path : files) maps.push_back({path.string(), path.stem().string()});
        host_message(
            _("Option <%s>: directory <%s> gives %zu maps, its .tif files in order of name (%s to %s)"),
            option->key.c_str(), answer.c_str(), files.size(), files.front().filename().c_str(),
            files.back().filename().c_str());
    }
    if (maps.empty()) host_fatal_error(_("Option <%s>: no map given"), option->key.c_str());
    return maps;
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
void check_compared_cells(const ComparisonMaps& maps, const ValidateOptions& o,
                          const std::string& simulated_name) {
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
    std::string name;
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
        name = simulated_name;
        nothing = _("has no data in any of the cells compared");
    }
    if (at_fault)
        host_fatal_error(_("Option <%s>: raster map <%s> %s: nothing to compare"), at_fault->key.c_str(),
                         (name.empty() ? at_fault->answer : name).c_str(), nothing);
}

// What one simulated map scored: its lines and operating characteristics.
struct MapScore {
    std::vector<ComparisonLine> lines;
    std::vector<Toc> curves;  // probability maps only
};

// The numeric columns of a line after `factor` and `subregion`, in the
// order of the CSV; the reference's name sits before its figure.
constexpr const char* kNumericColumns[] = {"cells",
                                           "observed_change",
                                           "simulated_change",
                                           "hits",
                                           "misses",
                                           "false_alarms",
                                           "figure_of_merit",
                                           "producers_accuracy",
                                           "users_accuracy",
                                           "quantity_disagreement",
                                           "allocation_disagreement",
                                           "random_figure_of_merit",
                                           "reference_figure_of_merit",
                                           "skill",
                                           "auc"};
constexpr size_t kReferenceColumn = 12;  // "reference" goes before this column

double reference_of(const ComparisonLine& l, bool probability) {
    return probability ? l.uniform_figure_of_merit : l.random_figure_of_merit;
}

// Figure of merit over its reference; NA when the reference is 0 or NA.
double skill_of(const ComparisonLine& l, bool probability) {
    const double reference = reference_of(l, probability);
    return reference > 0 ? l.figure_of_merit / reference : kNaN;
}

std::vector<double> numeric_values(const ComparisonLine& l, bool probability,
                                   const std::vector<Toc>& curves) {
    std::vector<double> values = {l.cells,
                                  l.observed,
                                  l.simulated,
                                  l.hits,
                                  l.misses,
                                  l.false_alarms,
                                  l.figure_of_merit,
                                  l.producers_accuracy,
                                  l.users_accuracy,
                                  l.quantity_disagreement,
                                  l.allocation_disagreement,
                                  l.random_figure_of_merit,
                                  reference_of(l, probability),
                                  skill_of(l, probability)};
    if (probability)
        for (const Toc& c : curves)
            if (c.subregion == l.subregion) values.push_back(c.auc);
    return values;
}

// Statistics of one numeric column across the maps. A value missing (NA)
// in any map leaves the statistic NA: over fewer maps it would not be what
// the row claims. The standard deviation divides by n - 1 (NA for one map).
struct ColumnStats {
    double mean = kNaN, sd = kNaN, min = kNaN, max = kNaN;
};

ColumnStats column_stats(const std::vector<double>& values) {
    ColumnStats stats;
    if (values.empty() || std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
        return stats;
    const double n = double(values.size());
    double sum = 0;
    for (double v : values) sum += v;
    stats.mean = sum / n;
    if (values.size() > 1) {
        double squares = 0;
        for (double v : values) squares += (v - stats.mean) * (v - stats.mean);
        stats.sd = std::sqrt(squares / (n - 1));
    }
    stats.min = *std::min_element(values.begin(), values.end());
    stats.max = *std::max_element(values.begin(), values.end());
    return stats;
}

// A CSV field for a map's name: quoted when it holds a comma, a quote or a
// line end.
std::string csv_text(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string subregion_text(int32_t subregion) {
    return subregion == WHOLE_AREA ? std::string("all") : std::to_string(subregion);
}

// One CSV row: [map,]factor[,subregion], then the numeric columns with the
// reference's name before its figure.
std::string comparison_row(const std::string* map, const ComparisonLine& l, bool with_subregions,
                           const std::string& reference, const std::vector<double>& values) {
    std::string text = map ? csv_text(*map) + "," : std::string();
    text += std::to_string(l.factor);
    if (with_subregions) text += "," + subregion_text(l.subregion);
    for (size_t k = 0; k < values.size(); ++k) {
        if (k == kReferenceColumn) text += "," + reference;
        text += "," + format_csv_number(values[k]);
    }
    return text + "\n";
}

// One map: its lines as they are. Several: a `map` column, every map's
// lines in the order the maps were given, then the lines of each statistic
// across the maps (map = mean, sd, min, max) in the same order.
std::string comparison_csv(const std::vector<SimulatedMap>& names, const std::vector<MapScore>& scores,
                           bool with_subregions, bool probability) {
    const bool several = scores.size() > 1;
    std::string text = several ? "map," : "";
    text += "factor";
    if (with_subregions) text += ",subregion";
    const size_t columns = std::size(kNumericColumns) - (probability ? 0 : 1);
    for (size_t k = 0; k < columns; ++k) {
        if (k == kReferenceColumn) text += ",reference";
        text += std::string(",") + kNumericColumns[k];
    }
    text += "\n";
    const std::string reference = probability ? "uniform_share" : "random_allocation";
    std::vector<std::vector<std::vector<double>>> values(scores.size());  // map, line, column
    for (size_t m = 0; m < scores.size(); ++m) {
        for (const ComparisonLine& l : scores[m].lines) {
            values[m].push_back(numeric_values(l, probability, scores[m].curves));
            text += comparison_row(several ? &names[m].label : nullptr, l, with_subregions, reference,
                                   values[m].back());
        }
    }
    if (!several) return text;
    const std::vector<ComparisonLine>& lines = scores.front().lines;
    std::vector<std::vector<ColumnStats>> stats(lines.size());  // line, column
    for (size_t j = 0; j < lines.size(); ++j)
        for (size_t k = 0; k < columns; ++k) {
            std::vector<double> column;
            for (size_t m = 0; m < scores.size(); ++m) column.push_back(values[m][j][k]);
            stats[j].push_back(column_stats(column));
        }
    const std::pair<std::string, double ColumnStats::*> statistics[] = {{"mean", &ColumnStats::mean},
                                                                        {"sd", &ColumnStats::sd},
                                                                        {"min", &ColumnStats::min},
                                                                        {"max", &ColumnStats::max}};
    for (const auto& [name, member] : statistics)
        for (size_t j = 0; j < lines.size(); ++j) {
            std::vector<double> row;
            for (const ColumnStats& c : stats[j]) row.push_back(c.*member);
            text += comparison_row(&name, lines[j], with_subregions, reference, row);
        }
    return text;
}

// The operating characteristic has a point for every distinct value of the
// map among the cells compared, after the origin: `point` numbers them.
std::string toc_csv(const std::vector<SimulatedMap>& names, const std::vector<MapScore>& scores,
                    bool with_subregions) {
    const bool several = scores.size() > 1;
    std::string text = several ? "map," : "";
    if (with_subregions) text += "subregion,";
    text += "point,threshold,hits_plus_false_alarms,hits\n";
    for (size_t m = 0; m < scores.size(); ++m)
        for (const Toc& c : scores[m].curves)
            for (size_t k = 0; k < c.points.size(); ++k) {
                const TocPoint& p = c.points[k];
                if (several) text += csv_text(names[m].label) + ",";
                if (with_subregions) text += subregion_text(c.subregion) + ",";
                text +=
                    std::to_string(k) + "," +
                    (std::isinf(p.threshold) ? std::string("inf") : format_csv_float(float(p.threshold))) +
                    "," + format_csv_number(p.hits_plus_false_alarms) + "," + format_csv_number(p.hits) +
                    "\n";
            }
    return text;
}

// The lines the plot shows: the map's, or the mean across several maps.
std::vector<ComparisonLine> plotted_lines(const std::vector<MapScore>& scores) {
    std::vector<ComparisonLine> lines = scores.front().lines;
    if (scores.size() == 1) return lines;
    for (size_t j = 0; j < lines.size(); ++j) {
        std::vector<double> fom, random, uniform;
        for (const MapScore& s : scores) {
            fom.push_back(s.lines[j].figure_of_merit);
            random.push_back(s.lines[j].random_figure_of_merit);
            uniform.push_back(s.lines[j].uniform_figure_of_merit);
        }
        lines[j].figure_of_merit = column_stats(fom).mean;
        lines[j].random_figure_of_merit = column_stats(random).mean;
        lines[j].uniform_figure_of_merit = column_stats(uniform).mean;
    }
    return lines;
}

void write_plot(const std::string& path, const std::vector<ComparisonLine>& lines, bool probability) {
    LineChart chart;
    chart.title = "figure of merit against resolution";
    PlotSeries model{"simulated", {}, {}, {200, 40, 30}, false, true};
    PlotSeries random{"random allocation", {}, {}, {110, 110, 110}, true, true};
    PlotSeries uniform{"uniform share", {}, {}, {40, 90, 200}, true, true};
    double high = 0;
    for (const ComparisonLine& l : lines) {
        if (l.subregion != WHOLE_AREA) continue;
        model.x.push_back(l.factor);
        model.y.push_back(l.figure_of_merit);
        random.x.push_back(l.factor);
        random.y.push_back(l.random_figure_of_merit);
        uniform.x.push_back(l.factor);
        uniform.y.push_back(l.uniform_figure_of_merit);
        for (double v :
             {l.figure_of_merit, l.random_figure_of_merit, probability ? l.uniform_figure_of_merit : 0.0})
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
    // A probability map's reference is the uniform-share map.
    if (probability) chart.series.push_back(uniform);
    std::string error;
    if (!write_line_chart_png(path, chart, error))
        host_fatal_error(_("Option <plot>: cannot write <%s>: %s"), path.c_str(), error.c_str());
}

// The operating characteristic of the whole area of each map, with the
// maximum and random lines its AUC is read against. The note says how many
// points each curve has and why: a share of n replicates takes at most
// n + 1 values, which a reader counting replicates would not expect.
void write_toc_plot(const std::string& path, const std::vector<SimulatedMap>& names,
                    const std::vector<MapScore>& scores) {
    static const int colours[][3] = {
        {200, 40, 30}, {40, 90, 200}, {30, 150, 60}, {220, 130, 20}, {140, 60, 170}};
    LineChart chart;
    chart.title = "total operating characteristic";
    // Every map is read over the same cells: the totals are the first map's.
    const TocPoint& total = scores.front().curves.front().points.back();
    const double cells = total.hits_plus_false_alarms, observed = total.hits;
    const bool several = scores.size() > 1;
    for (size_t m = 0; m < scores.size(); ++m) {
        const Toc& curve = scores[m].curves.front();
        PlotSeries series{several ? names[m].label : "probability map", {}, {}};
        std::copy(std::begin(colours[m % std::size(colours)]), std::end(colours[m % std::size(colours)]),
                  series.rgb);
        // Thousands of points would bury the curve under markers.
        series.markers = curve.points.size() <= 40;
        for (const TocPoint& p : curve.points) {
            series.x.push_back(p.hits_plus_false_alarms);
            series.y.push_back(p.hits);
        }
        chart.series.push_back(series);
        // Three decimals are what a reader compares; the CSV keeps them all.
        char auc[32] = "NA";
        if (std::isfinite(curve.auc)) std::snprintf(auc, sizeof auc, "%.3f", curve.auc);
        const std::string counted = std::to_string(curve.points.size()) + " points, AUC " + auc;
        chart.note += (several ? names[m].label + ": " : std::string()) + counted + "\n";
    }
    chart.note +=
        "Points: the origin and one per distinct value of the map; n replicates give at most "
        "n + 1 values, e.g. 11 for 10 (0, 0.1, ..., 1), fewer when some share occurs nowhere";
    PlotSeries most{"maximum", {0, observed, cells}, {0, observed, observed}, {60, 60, 60}, true, false};
    PlotSeries random{"random", {0, cells}, {0, observed}, {110, 110, 110}, true, false};
    chart.series.push_back(most);
    chart.series.push_back(random);
    chart.x = linear_axis("hits + false alarms (cells)", cells);
    chart.y = linear_axis("hits (cells)", observed);
    std::string error;
    if (!write_line_chart_png(path, chart, error))
        host_fatal_error(_("Option <toc_plot>: cannot write <%s>: %s"), path.c_str(), error.c_str());
}

// The operating characteristic's points: the origin and one per distinct
// value of the map among the cells undeveloped at the start, so a share of
// n replicates gives at most n + 2.
void report_toc(const std::string& name, const Toc& curve) {
    const size_t values = curve.points.size() - 1;
    const double cells = curve.points.back().hits_plus_false_alarms;
    host_message(
        _("Total operating characteristic of <%s>: %zu points, the origin and one per distinct value "
          "(%zu) of the map on the %s cells undeveloped at the start; AUC %s"),
        name.c_str(), curve.points.size(), values, format_csv_number(cells).c_str(),
        format_csv_number(curve.auc).c_str());
}

// Options that need others, and every output file, refused before any map
// is read.
void check_validate_options(const ValidateOptions& o, bool probability) {
    for (const Option* option : {o.toc, o.toc_plot})
        if (option->has_answer && !probability)
            host_fatal_error(
                _("Option <%s>: the operating characteristic needs simulated_format=probability"),
                option->key.c_str());
    for (Option* out : {o.output, o.plot, o.toc, o.toc_plot})
        if (out->has_answer) check_output_file(out->key, out->answer);
}

// Every map checked against the grid of <start>; then the maps every
// simulated map is compared with.
ComparisonMaps read_compared_maps(const ValidateOptions& o, const std::vector<SimulatedMap>& simulated) {
    const GridCheck grid = start_grid_check(o.start->answer);
    for (Option* in : {o.reference, o.subregions})
        if (in->has_answer) check_same_grid(grid, in->key, in->answer);
    for (const SimulatedMap& map : simulated) check_same_grid(grid, o.simulated->key, map.name);
    ComparisonMaps maps;
    maps.rows = raster_window_rows();
    maps.cols = raster_window_cols();
    maps.start = read_developed_cells("start", o.start->answer);
    maps.reference = read_developed_cells("reference", o.reference->answer);
    if (o.subregions->has_answer) maps.subregions = read_int_cells(o.subregions->answer);
    return maps;
}

// One map at a time in memory; every map is read and scored before any
// output is written, so a fault in the last one leaves nothing behind.
std::vector<MapScore> score_maps(ComparisonMaps& maps, const std::vector<SimulatedMap>& simulated,
                                 const ValidateOptions& o, const std::vector<int>& factors,
                                 bool probability) {
    std::vector<MapScore> scores;
    for (const SimulatedMap& map : simulated) {
        if (simulated.size() > 1)
            host_verbose_message(_("Scoring <%s> (%zu of %zu)"), map.name.c_str(), scores.size() + 1,
                                 simulated.size());
        maps.simulated = read_simulated(map.name, o.format->answer, maps.start);
        check_compared_cells(maps, o, map.name);
        MapScore score;
        score.lines = compare_maps(maps, factors);
        if (probability) {
            score.curves = total_operating_characteristic(maps);
            report_toc(map.name, score.curves.front());
            // Only the CSV and the picture of the curves need their points,
            // and the picture only the whole area's.
            if (!o.toc->has_answer)
                for (size_t k = o.toc_plot->has_answer ? 1 : 0; k < score.curves.size(); ++k)
                    score.curves[k].points = {};
        }
        scores.push_back(std::move(score));
    }
    maps.simulated = {};
    return scores;
}

void warn_of_no_change(const std::vector<ComparisonLine>& lines, int first_factor) {
    for (const ComparisonLine& l : lines)
        if (l.factor == first_factor && l.observed == 0) {
            if (l.subregion == WHOLE_AREA)
                host_warning(
                    "%s",
                    _("No observed change: no cell undeveloped in <start> is developed in <reference>"));
            else
                host_warning(_("Subregion %d has no observed change; its figure of merit is NA"),
                             int(l.subregion));
        }
}

// The figure of merit at the first factor, against its reference.
void report_figure_of_merit(const ComparisonLine& first, size_t maps, bool probability) {
    const char* reference = probability ? _("uniform share") : _("random allocation");
    if (maps == 1)
        host_message(_("Figure of merit at factor %d: %s (%s %s, skill %s)"), first.factor,
                     format_csv_number(first.figure_of_merit).c_str(), reference,
                     format_csv_number(reference_of(first, probability)).c_str(),
                     format_csv_number(skill_of(first, probability)).c_str());
    else
        host_message(_("Figure of merit at factor %d, mean of %zu maps: %s (%s %s)"), first.factor, maps,
                     format_csv_number(first.figure_of_merit).c_str(), reference,
                     format_csv_number(reference_of(first, probability)).c_str());
}

int run(int argc, char** argv) {
    host_init("orvane-validate");
    const ValidateOptions o = define_validate_options();
    const int parsed = host_parser(argc, argv);
    if (parsed != 0) return host_parser_exit_status(parsed);

    const std::vector<int> factors = sorted_factors(o.factors);
    const bool probability = o.format->answer == "probability";
    check_validate_options(o, probability);
    const std::vector<SimulatedMap> simulated = list_simulated_maps(o.simulated);
    ComparisonMaps maps = read_compared_maps(o, simulated);
    const std::vector<MapScore> scores = score_maps(maps, simulated, o, factors, probability);

    warn_of_no_change(scores.front().lines, factors.front());
    const bool with_subregions = !maps.subregions.empty();
    write_output_file("output", o.output->answer,
                      comparison_csv(simulated, scores, with_subregions, probability));
    if (o.toc->has_answer)
        write_output_file("toc", o.toc->answer, toc_csv(simulated, scores, with_subregions));
    const std::vector<ComparisonLine> plotted = plotted_lines(scores);
    if (o.plot->has_answer) write_plot(o.plot->answer, plotted, probability);
    if (o.toc_plot->has_answer) write_toc_plot(o.toc_plot->answer, simulated, scores);
    report_figure_of_merit(plotted.front(), simulated.size(), probability);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
