// orvane-potential: fits orvane's per-subregion logistic model of
// development potential from observed maps.
#include <cmath>
#include <string>
#include <vector>

#include "host/messages.h"
#include "tools/maps.h"
#include "tools/potential.h"
#include "tools/tool_options.h"

namespace {

// Fits logistic models of development to cells drawn from the input maps and writes their
// coefficients, with an optional report. The run turns the parsed answers into one settings object
// and, separately, loads the maps into one set of cells. The fit takes both and returns a model
// made of groups, each covering one or more subregions. The potential file and the report are then
// built from that same model and those same cells, so they describe the same fit.
struct PotentialOptions {
    Option *start, *end, *subregions, *pressure, *predictors, *selection, *sample_size, *holdout, *min_events,
        *seed, *output, *report;
};

// The returned pointers stay owned by the host library's option list; their answers can be read
// only once host_parser has run.
PotentialOptions define_potential_options() {
    Module* module = host_define_module();
    module->description = _(
        "Fits the logistic model of development of every subregion on development pressure and predictor "
        "maps, and writes it as the potential file of orvane (devpot_params=). With start= and end= the "
        "events are the cells undeveloped in <start> and developed in <end> (the other cells undeveloped in "
        "<start> are the non-events); with start= alone, developed cells against undeveloped ones. Up to "
        "sample_size cells of each subregion and outcome are drawn with the seed; the intercept is corrected "
        "for the different sampling rates. Subregions with fewer than min_events events (or non-events) are "
        "fitted together, or take the whole area's fit when still too few.");
    for (const char* k : {"raster", "logistic regression", "calibration"}) host_add_keyword(_(k));
    PotentialOptions o;
    o.start = define_raster_input("start", true, "Developed map at the first date (1, 0, no data)");
    o.end = define_raster_input("end", false, "Developed map at the second date: fit the change");
    o.subregions = define_raster_input("subregions", true, "Subregion ids: one model per subregion");
    o.pressure = define_raster_input("development_pressure", true, "Development pressure at the first date");
    // Takes several maps, so its names are read from the answers list and not from the single
    // answer the other inputs use.
    o.predictors = define_raster_inputs("predictors", true, "Predictor maps (candidates with selection=)");
    o.selection = define_word_option("selection", "none,aic,bic", "none",
                                     "Keep every predictor, or the subset of least summed AIC or BIC");
    // This option, holdout and min_events carry defaults, so run reads them without testing
    // has_answer. The end and report options have none and are tested first.
    o.sample_size = define_int_option("sample_size", false, "5000", "10-",
                                      "Cells drawn at most per subregion and outcome");
    o.holdout = define_double_option("holdout", false, "0.25", "0-0.9",
                                     "Share of the drawn cells kept out of the fit for the AUC");
    o.min_events = define_int_option("min_events", false, "30", "1-",
                                     "Subregions with fewer events or non-events are pooled");
    // Required and without a default, so the seed behind a given sample is always stated on the
    // command line.
    o.seed = define_int_option("random_seed", true, nullptr, nullptr, "Seed of the sampling");
    o.output = define_output_file("output", true, "Potential file (CSV) for orvane's devpot_params=");
    o.report =
        define_output_file("report", false, "CSV report: coefficients, standard errors, AIC, BIC, AUC");
    return o;
}

// Checks every input against the grid of the start map before it reads any cells, so a mismatch
// stops the run early. The vectors handed on carry no coordinates: a cell is known only by its
// index, which must mean the same place in each map.
PotentialCells read_cells(const PotentialOptions& o) {
    const GridCheck grid = start_grid_check(o.start->answer);
    for (Option* in : {o.end, o.subregions, o.pressure})
        if (in->has_answer) check_same_grid(grid, in->key, in->answer);
    // The predictors need a loop of their own because one option holds many maps; the fixed key
    // says which option a failing map came from.
    for (const std::string& name : o.predictors->answers) check_same_grid(grid, "predictors", name);
    const std::vector<int8_t> start = read_developed_cells("start", o.start->answer);
    // Left empty when no second map is given. That empty vector is how potential_cells is told to
    // set developed cells against undeveloped ones instead of fitting the change.
    std::vector<int8_t> end;
    if (o.end->has_answer) end = read_developed_cells("end", o.end->answer);
    const std::vector<int32_t> subregions = read_int_cells(o.subregions->answer);
    const std::vector<float> pressure = read_float_cells(o.pressure->answer);
    // Filled in the order of the answers list, so the vector at position k belongs to the name at
    // position k. Both are passed on together and must keep the same order.
    std::vector<std::vector<float>> predictors;
    for (const std::string& name : o.predictors->answers) predictors.push_back(read_float_cells(name));
    return potential_cells(start, end, subregions, pressure, predictors, o.predictors->answers);
}

int run(int argc, char** argv) {
    host_init("orvane-potential");
    const PotentialOptions o = define_potential_options();
    const int parsed = host_parser(argc, argv);
    if (parsed != 0) return host_parser_exit_status(parsed);
    // Done before the maps are read and the models fitted, so an output problem does not surface
    // only after that work.
    for (Option* out : {o.output, o.report})
        if (out->has_answer) check_output_file(out->key, out->answer);

    PotentialSettings settings;
    settings.sample_size = host_answer_int(o.sample_size);
    settings.holdout = host_answer_double(o.holdout);
    settings.min_events = host_answer_int(o.min_events);
    // Going through int64_t keeps the sign before the wrap to unsigned, which is well defined: 7
    // stays 7 and -1 becomes 18446744073709551615. Different seeds therefore stay different.
    settings.seed = uint64_t(int64_t(host_answer_int(o.seed)));
    const std::string& selection = o.selection->answer;
    // The option accepts only none, aic and bic, so the last branch stands for none. A word added
    // to that list needs a branch here, or it would silently mean none.
    settings.selection = selection == "aic"   ? PotentialSettings::Selection::aic
                         : selection == "bic" ? PotentialSettings::Selection::bic
                                              : PotentialSettings::Selection::none;
    const PotentialCells cells = read_cells(o);
    const PotentialModelFit model = fit_potential(cells, settings);
    // Each note is passed as an argument and not as the format, so a percent sign in it prints as
    // it is.
    for (const std::string& note : model.notes) host_message("%s", note.c_str());
    // A group holding more than one subregion is a pooled fit, so this can print fewer lines than
    // there are subregions.
    for (const GroupFit& g : model.groups)
        host_verbose_message(_("Fit of %zu subregion(s): %ld events, AIC %.1f, BIC %.1f, held-out AUC %.3f"),
                             g.subregions.size(), g.events, g.fit.aic, g.fit.bic, g.holdout_auc);
    write_output_file("output", o.output->answer, potential_file(model, cells));
    if (o.report->has_answer) write_output_file("report", o.report->answer, potential_report(model, cells));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
