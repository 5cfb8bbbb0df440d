// orvane-region: prints the current region of the current mapset, or sets
// it from a raster map's grid or from bounds and a cell size.
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/raster.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct RegionOptions {
    Option* raster = nullptr;
    Option* north = nullptr;
    Option* south = nullptr;
    Option* east = nullptr;
    Option* west = nullptr;
    Option* res = nullptr;
    Option* nsres = nullptr;
    Option* ewres = nullptr;
    Flag* print = nullptr;
};

Option* define_number(const char* key, const char* description, const char* section) {
    Option* o = host_define_option();
    o->key = key;
    o->type = OptionType::Double;
    o->description = _(description);
    o->guisection = _(section);
    return o;
}

RegionOptions define_options() {
    Module* module = host_define_module();
    module->label = _("Prints or sets the current region.");
    module->description =
        _("Without settings, prints the current region of the current mapset. The north-west corner and "
          "the cell size are kept exactly; when the bounds do not hold a whole number of cells, the south "
          "and east bounds move outwards.");
    module->runs_without_arguments = true;
    for (const char* k : {"raster", "region"}) host_add_keyword(_(k));
    // The README's examples, word for word.
    module->examples = {
        {_("Print the current region; take the grid of a map; keep a map's extent with 60 m cells:"),
         "orvane-region                      # print the current region\n"
         "orvane-region raster=dev           # take the grid of a map\n"
         "orvane-region raster=dev res=60    # same extent, 60 m cells"}};

    RegionOptions o;
    o.raster = host_define_standard_option(StandardOption::RasterInput);
    o.raster->key = "raster";
    o.raster->required = false;
    o.raster->description =
        _("Raster map whose bounds, cell size and coordinate reference system the region takes");
    o.raster->guisection = _("Grid");
    o.north =
        define_number("n", "North bound (the others are kept from raster= or the current region)", "Bounds");
    o.south = define_number("s", "South bound", "Bounds");
    o.east = define_number("e", "East bound", "Bounds");
    o.west = define_number("w", "West bound", "Bounds");
    o.res = define_number("res", "Cell size in both directions", "Resolution");
    o.nsres = define_number("nsres", "North-south cell size", "Resolution");
    o.ewres = define_number("ewres", "East-west cell size", "Resolution");
    o.print = host_define_flag();
    o.print->key = 'p';
    o.print->label = _("Print the region after setting it");
    o.print->guisection = _("Grid");
    host_option_exclusive({o.res, o.nsres});
    host_option_exclusive({o.res, o.ewres});
    return o;
}

// The parser has checked that every answer is a finite number.
double number_or(const Option* o, double fallback) {
    return o->has_answer ? std::strtod(o->answer.c_str(), nullptr) : fallback;
}

// Largest number of rows or columns a region may have.
constexpr double kMaxCells = 1e9;

// Bounds and a cell size that make a grid: a finite extent, not too many
// cells (checked before any conversion to an integer), and cells large
// enough for their edges to differ at the coordinates' magnitude.
void check_grid(const char* axis, double low, double high, double res) {
    const double extent = high - low;
    if (!std::isfinite(extent))
        host_fatal_error(_("The %s extent (%.15g to %.15g) is too large to hold a grid"), axis, low, high);
    if (!(extent / res <= kMaxCells))
        host_fatal_error(_("A cell size of %.15g over the %s extent %.15g would give more than %.0f cells; "
                           "check the bounds and the cell size"),
                         res, axis, extent, kMaxCells);
    const double magnitude = std::max(std::abs(low), std::abs(high));
    if (res < magnitude * 1e-12)
        host_fatal_error(_("A cell size of %.15g is too small for %s coordinates of magnitude %.15g"), res,
                         axis, magnitude);
}

// Cells of size `res` covering `extent`: a whole number within rounding
// noise stays as it is, anything else is rounded up.
long long cells_to_cover(double extent, double res, bool* exact) {
    double q = extent / res;
    double n = std::round(q);
    *exact = std::abs(q - n) <= 1e-9 * std::max(1.0, q);
    return std::max(1LL, (long long)(*exact ? n : std::ceil(q)));
}

bool has_setting(const RegionOptions& o) {
    return o.raster->has_answer || o.north->has_answer || o.south->has_answer || o.east->has_answer ||
           o.west->has_answer || o.res->has_answer || o.nsres->has_answer || o.ewres->has_answer;
}

void print_current_region() {
    Region current;
    // No region file is a valid state, not an error: every program then
    // takes the grid of its first input map.
    if (!raster_read_region_file(current)) {
        std::fputs(host_format(_("No region file in the current mapset <%s>: every program reads and "
                                 "writes maps on the grid of its first input map. Set a region with "
                                 "raster=NAME or n= s= e= w= res=.\n"),
                               host_current_mapset_dir().c_str())
                       .c_str(),
                   stdout);
        return;
    }
    std::fputs(raster_describe_region(current).c_str(), stdout);
}

// What the settings change: the grid of raster=, else the current region;
// without either every bound and a cell size must be given.
Region starting_region(const RegionOptions& o) {
    Region region;
    if (o.raster->has_answer) {
        region = raster_get_cellhd(o.raster->answer, "");
    } else if (!raster_read_region_file(region)) {
        const bool complete = o.north->has_answer && o.south->has_answer && o.east->has_answer &&
                              o.west->has_answer &&
                              (o.res->has_answer || (o.nsres->has_answer && o.ewres->has_answer));
        if (!complete)
            host_fatal_error(
                _("The current mapset has no region file to start from: give raster=NAME, or "
                  "all of n= s= e= w= and res="));
    }
    return region;
}

// Bounds and cell sizes: those given, the others kept from `region`.
struct Bounds {
    double north = 0, south = 0, east = 0, west = 0, nsres = 0, ewres = 0;
};

Bounds read_bounds(const RegionOptions& o, const Region& region) {
    Bounds b;
    b.north = number_or(o.north, region.north);
    b.south = number_or(o.south, region.south);
    b.east = number_or(o.east, region.east);
    b.west = number_or(o.west, region.west);
    b.nsres = number_or(o.res, number_or(o.nsres, region.ns_res));
    b.ewres = number_or(o.res, number_or(o.ewres, region.ew_res));
    if (!(b.north > b.south))
        host_fatal_error(_("North (%.15g) must be above south (%.15g)"), b.north, b.south);
    if (!(b.east > b.west)) host_fatal_error(_("East (%.15g) must be right of west (%.15g)"), b.east, b.west);
    if (!(b.nsres > 0)) host_fatal_error(_("The north-south cell size must be above 0"));
    if (!(b.ewres > 0)) host_fatal_error(_("The east-west cell size must be above 0"));
    check_grid(_("north-south"), b.south, b.north, b.nsres);
    check_grid(_("east-west"), b.west, b.east, b.ewres);
    return b;
}

// Whole cells from the north-west corner; south and east move outwards
// where the bounds do not hold a whole number of cells.
void fit_whole_cells(Region& region, const Bounds& b) {
    bool rows_exact = false, cols_exact = false;
    long long rows = cells_to_cover(b.north - b.south, b.nsres, &rows_exact);
    long long cols = cells_to_cover(b.east - b.west, b.ewres, &cols_exact);
    if (rows > 1000000000LL || cols > 1000000000LL)
        host_fatal_error(_("The region would have %lld rows and %lld columns; check the cell size"), rows,
                         cols);
    region.rows = int(rows);
    region.cols = int(cols);
    region.north = b.north;
    region.west = b.west;
    region.south = rows_exact ? b.south : b.north - double(rows) * b.nsres;
    region.east = cols_exact ? b.east : b.west + double(cols) * b.ewres;
    if (!rows_exact || !cols_exact)
        host_message(_("Bounds moved to hold whole cells: south %.15g, east %.15g"), region.south,
                     region.east);
}

int run(int argc, char** argv) {
    host_init("orvane-region");
    const RegionOptions o = define_options();
    const int parsed = host_parser(argc, argv);
    if (parsed != 0) return host_parser_exit_status(parsed);
    if (!has_setting(o)) {
        print_current_region();
        return 0;
    }
    Region region = starting_region(o);
    fit_whole_cells(region, read_bounds(o, region));
    raster_put_region_file(region);
    host_verbose_message(_("Current region set: %d rows, %d columns"), region.rows, region.cols);
    if (o.print->answer) std::fputs(raster_describe_region(raster_get_window()).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
