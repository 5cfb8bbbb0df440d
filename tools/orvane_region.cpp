// orvane-region: prints the current region of the current mapset, or sets
// it from a raster map's grid or from bounds and a cell size.
#include "host/messages.h"
#include "host/raster.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

const char* kUsage =
    "Usage: orvane-region [raster=NAME] [n=NORTH] [s=SOUTH] [e=EAST] [w=WEST]\n"
    "                     [res=SIZE | nsres=SIZE ewres=SIZE] [-p] [--verbose] [--quiet]\n"
    "\n"
    "Without settings, prints the current region of the current mapset.\n"
    "  raster=NAME   take bounds, cell size and coordinate reference system from a map\n"
    "  n= s= e= w=   bounds (the others are kept from raster= or the current region)\n"
    "  res=          cell size in both directions; nsres= and ewres= set them apart\n"
    "  -p            print the region after setting it\n"
    "The north-west corner and the cell size are kept exactly; when the bounds do\n"
    "not hold a whole number of cells, the south and east bounds move outwards.\n";

double parse_number(const std::string& key, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        host_fatal_error(_("Option <%s>: '%s' is not a number"), key.c_str(), text.c_str());
    return v;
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

int run(int argc, char** argv) {
    host_init("orvane-region", "");
    std::map<std::string, std::string> values;
    bool print = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "--h" || arg == "-h" || arg == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "-p") {
            print = true;
        } else if (arg == "--verbose" || arg == "--v") {
            host_set_verbosity(host::Verbosity::Verbose);
        } else if (arg == "--quiet" || arg == "--q") {
            host_set_verbosity(host::Verbosity::Quiet);
        } else {
            size_t eq = arg.find('=');
            std::string key = arg.substr(0, eq);
            if (eq == std::string::npos || (key != "raster" && key != "n" && key != "s" && key != "e" &&
                                            key != "w" && key != "res" && key != "nsres" && key != "ewres"))
                host_fatal_error(_("Unknown argument <%s> (see orvane-region --help)"), arg.c_str());
            if (values.count(key)) host_fatal_error(_("Option <%s> given more than once"), key.c_str());
            values[key] = arg.substr(eq + 1);
        }
    }

    if (values.empty()) {
        Region current;
        if (!raster_read_region_file(current))
            host_fatal_error(
                _("The current mapset has no region file; set one with raster=NAME or "
                  "n= s= e= w= res="));
        std::fputs(raster_describe_region(current).c_str(), stdout);
        return 0;
    }

    auto has = [&](const char* k) { return values.count(k) != 0; };
    if (has("res") && (has("nsres") || has("ewres")))
        host_fatal_error(_("Options <res> and <nsres>/<ewres> are mutually exclusive"));

    Region region;
    if (has("raster")) {
        if (values["raster"].empty()) host_fatal_error(_("Option <raster>: no map name given"));
        region = raster_get_cellhd(values["raster"], "");
    } else if (!raster_read_region_file(region)) {
        bool complete =
            has("n") && has("s") && has("e") && has("w") && (has("res") || (has("nsres") && has("ewres")));
        if (!complete)
            host_fatal_error(
                _("The current mapset has no region file to start from: give raster=NAME, or "
                  "all of n= s= e= w= and res="));
    }

    double n = has("n") ? parse_number("n", values["n"]) : region.north;
    double s = has("s") ? parse_number("s", values["s"]) : region.south;
    double e = has("e") ? parse_number("e", values["e"]) : region.east;
    double w = has("w") ? parse_number("w", values["w"]) : region.west;
    double nsres = has("res")     ? parse_number("res", values["res"])
                   : has("nsres") ? parse_number("nsres", values["nsres"])
                                  : region.ns_res;
    double ewres = has("res")     ? parse_number("res", values["res"])
                   : has("ewres") ? parse_number("ewres", values["ewres"])
                                  : region.ew_res;
    if (!(n > s)) host_fatal_error(_("North (%.15g) must be above south (%.15g)"), n, s);
    if (!(e > w)) host_fatal_error(_("East (%.15g) must be right of west (%.15g)"), e, w);
    if (!(nsres > 0)) host_fatal_error(_("The north-south cell size must be above 0"));
    if (!(ewres > 0)) host_fatal_error(_("The east-west cell size must be above 0"));

    check_grid(_("north-south"), s, n, nsres);
    check_grid(_("east-west"), w, e, ewres);
    bool rows_exact = false, cols_exact = false;
    long long rows = cells_to_cover(n - s, nsres, &rows_exact);
    long long cols = cells_to_cover(e - w, ewres, &cols_exact);
    if (rows > 1000000000LL || cols > 1000000000LL)
        host_fatal_error(_("The region would have %lld rows and %lld columns; check the cell size"), rows,
                         cols);
    region.rows = int(rows);
    region.cols = int(cols);
    region.north = n;
    region.west = w;
    region.south = rows_exact ? s : n - double(rows) * nsres;
    region.east = cols_exact ? e : w + double(cols) * ewres;
    if (!rows_exact || !cols_exact)
        host_message(_("Bounds moved to hold whole cells: south %.15g, east %.15g"), region.south,
                     region.east);
    raster_put_region_file(region);
    host_verbose_message(_("Current region set: %d rows, %d columns"), region.rows, region.cols);
    if (print) std::fputs(raster_describe_region(raster_get_window()).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
