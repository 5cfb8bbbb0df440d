// orvane-patches: the patch-size library of the new development between two
// developed maps, and shape metrics of the observed new patches.
#include <algorithm>
#include <string>
#include <vector>

#include "host/messages.h"
#include "tools/maps.h"
#include "tools/patches.h"
#include "tools/tool_options.h"

namespace {

// Compares two developed maps, groups the newly developed cells into patches, and writes their
// sizes and, on request, a table of their shapes. The run parses the options, then checks the
// output files and the grids before it reads cells. The maps travel as flat vectors where one
// index means the same cell in each of them. The patch list then feeds a summary message, the size
// file and the shape table. The max_size limit applies to the size file alone; the summary and the
// table keep the full list.
struct PatchOptions {
    Option *start, *end, *subregions, *neighbours, *max_size, *output, *metrics;
};

// Has to run after host_init and before host_parser, because the parser fills in the Option
// objects that the returned pointers refer to.
PatchOptions define_patch_options() {
    Module* module = host_define_module();
    module->description =
        _("Finds the patches of new development between two developed maps (cells undeveloped in <start> "
          "and developed in <end>) and writes their sizes as the patch-size file of orvane (patch_sizes=): "
          "one column per subregion, each patch listed under the subregion holding most of its cells. "
          "Patches above max_size cells are left out. Cells touch across edges by default (4-connected), as "
          "orvane grows its patches with its default num_neighbors=4; give num_neighbors=8 for a run with "
          "num_neighbors=8.");
    for (const char* k : {"raster", "patches", "calibration"}) host_add_keyword(_(k));
    PatchOptions o;
    o.start = define_raster_input("start", true, "Developed map at the first date (1, 0, no data)");
    o.end = define_raster_input("end", true, "Developed map at the second date (1, 0, no data)");
    o.subregions =
        define_raster_input("subregions", false, "Subregion ids: one column of sizes per subregion");
    // The default follows orvane's, so that sizes counted here are those of
    // the patches a default run grows.
    o.neighbours = define_word_option("num_neighbors", "4,8", "4",
                                      "Cells of one patch touch across edges (4, as orvane's default) or "
                                      "also corners (8); use the run's num_neighbors");
    // There is no default here, so has_answer stays false unless the user gives a limit, and run
    // then skips the filter.
    o.max_size = define_int_option("max_size", false, nullptr, "1-", "Leave out patches of more cells");
    o.output = define_output_file("output", true, "Patch-size file (CSV)");
    o.metrics = define_output_file("metrics", false, "CSV file of every new patch and its shape");
    return o;
}

// Gives the distinct subregion ids in ascending order, leaving out an id that occurs only on cells
// excluded in start. With ids 3, 1, 3, 2 and the last cell excluded in start, the result is 1, 3.
// An empty subregions vector gives an empty list; otherwise start must cover the same cells in the
// same order.
std::vector<int32_t> subregion_ids(const std::vector<int32_t>& subregions, const std::vector<int8_t>& start) {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < subregions.size(); ++i)
        if (subregions[i] != RASTER_INT_NULL && start[i] != CELL_EXCLUDED) ids.push_back(subregions[i]);
    std::sort(ids.begin(), ids.end());
    // std::unique drops only adjacent repeats, so the sort above has to come first.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Builds one row per patch in list order. The with_subregions flag must switch the heading and the
// value together, otherwise the columns after it shift against their names.
std::string metrics_csv(const std::vector<NewPatch>& patches, bool with_subregions) {
    std::string text = "patch,";
    if (with_subregions) text += "subregion,";
    text += "cells,perimeter,shape_index,row,col\n";
    for (size_t k = 0; k < patches.size(); ++k) {
        const NewPatch& p = patches[k];
        // Patch numbers count from 1, and so do the row and col written below: a first cell at row
        // 0, column 4 is listed as 1,5.
        text += std::to_string(k + 1) + ",";
        if (with_subregions) text += std::to_string(p.subregion) + ",";
        text += std::to_string(p.cells) + "," + std::to_string(p.perimeter) + "," +
                format_csv_number(p.shape_index) + "," + std::to_string(p.first_row + 1) + "," +
                std::to_string(p.first_col + 1) + "\n";
    }
    return text;
}

void report_patches(const std::vector<NewPatch>& patches, int neighbours) {
    // With no patches, the median index, sizes.back() and the division by n below would all be
    // invalid.
    if (patches.empty()) return;
    std::vector<long> sizes;
    double shape = 0;
    for (const NewPatch& p : patches) {
        sizes.push_back(p.cells);
        shape += p.shape_index;
    }
    // Both the median and the largest size, taken as the last element, rely on this ascending
    // order.
    std::sort(sizes.begin(), sizes.end());
    const size_t n = sizes.size();
    // Sizes 1, 4, 7 give the middle one, 4. Sizes 2, 3, 6, 9 give (3 + 6) / 2.0 = 4.5, where
    // dividing by 2.0 rather than 2 keeps the half.
    const double median = n % 2 ? double(sizes[n / 2]) : (sizes[n / 2 - 1] + sizes[n / 2]) / 2.0;
    host_message(_("%zu new patches (%d-connected): median %g cells, largest %ld, mean shape index %.3f"), n,
                 neighbours, median, sizes.back(), shape / double(n));
}

int run(int argc, char** argv) {
    host_init("orvane-patches");
    const PatchOptions o = define_patch_options();
    const int parsed = host_parser(argc, argv);
    if (parsed != 0) return host_parser_exit_status(parsed);
    // Output files are checked before any map is read, so a problem with them shows up ahead of
    // the long work. The metrics file is optional, hence the has_answer test.
    for (Option* out : {o.output, o.metrics})
        if (out->has_answer) check_output_file(out->key, out->answer);
    // The start map sets the reference grid. The other maps must match it because the cells are
    // later paired by index alone.
    const GridCheck grid = start_grid_check(o.start->answer);
    for (Option* in : {o.end, o.subregions})
        if (in->has_answer) check_same_grid(grid, in->key, in->answer);

    const std::vector<int8_t> start = read_developed_cells("start", o.start->answer);
    const std::vector<int8_t> end = read_developed_cells("end", o.end->answer);
    // Stays empty when the option is not given; the later !subregions.empty() tests use that to
    // decide whether subregions appear in the output.
    std::vector<int32_t> subregions;
    if (o.subregions->has_answer) subregions = read_int_cells(o.subregions->answer);
    const int neighbours = host_answer_int(o.neighbours);
    std::vector<NewPatch> patches =
        find_new_patches(raster_window_rows(), raster_window_cols(), start, end, subregions, neighbours);
    if (patches.empty())
        host_fatal_error(_("No new development between <%s> and <%s>: no patch to list"),
                         o.start->answer.c_str(), o.end->answer.c_str());
    report_patches(patches, neighbours);
    // A copy, because the full list is still needed for the count of patches left out and for the
    // metrics file.
    std::vector<NewPatch> kept = patches;
    if (o.max_size->has_answer) {
        const long cap = host_answer_int(o.max_size);
        // The limit itself is kept: with max_size=50 a patch of 50 cells stays and one of 51 goes.
        std::erase_if(kept, [cap](const NewPatch& p) { return p.cells > cap; });
        host_message(_("%zu patches above %ld cells left out"), patches.size() - kept.size(), cap);
    }
    // The ids come from the map and not from the patches, so a subregion without any patch is
    // still in the list and can be reported below.
    const std::vector<int32_t> ids = subregion_ids(subregions, start);
    // The search covers kept, so a subregion whose patches were all above max_size gets the
    // warning too.
    for (int32_t id : ids)
        if (std::none_of(kept.begin(), kept.end(), [id](const NewPatch& p) { return p.subregion == id; }))
            host_warning(_("Subregion %d has no new patch; orvane grows patches of one cell there"), int(id));
    // The unfiltered list was found non-empty earlier, so only the max_size filter can bring the
    // run here.
    if (kept.empty())
        host_fatal_error("%s", _("Option <max_size>: every patch is above it; nothing to list"));
    write_output_file("output", o.output->answer, patch_size_file(kept, ids, !subregions.empty()));
    // Takes the full list, so the table can hold patches that the size file leaves out.
    if (o.metrics->has_answer)
        write_output_file("metrics", o.metrics->answer, metrics_csv(patches, !subregions.empty()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
