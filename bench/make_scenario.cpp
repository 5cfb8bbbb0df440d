// Writes a synthetic but realistic scenario of a given size for the
// benchmarks: GeoTIFF inputs (tiled, DEFLATE) into one mapset directory and
// the CSV inputs beside them, all from a seed.
//
//   make_scenario --out DIR [--cells N | --rows R --cols C] [--seed S]
//                 [--regions K] [--steps S] [--neighbourhood n]
//                 [--flood depth|probability] [--hucs H] [--threads T]
//
// The landscape is made of pure functions of (row, column): smoothed value
// noise plus urban centres on a jittered lattice give clustered development,
// warped Voronoi cells of random points give subregions with irregular
// boundaries, and thresholded noise gives water (excluded) and predictor
// nulls. Because no field needs the whole grid, the grid is produced in strips
// of 256 rows and memory stays a few strips whatever the size.
//
// Files written into DIR:
//   developed.tif subregions.tif devpressure.tif pred_slope.tif pred_roads.tif
//   pred_soil.tif   the rasters (map names = file names without .tif)
//   potential.csv demand.csv patch_sizes.csv
//   orvane.args     one key=value per line: the model options for this scenario
//   scenario.txt    counts (cells, developed, undeveloped, excluded, demand)
//
// With --flood, also the inputs of the flood scenarios (and their options in
// orvane.args): HUCs as warped Voronoi cells (huc.tif), a height above
// nearest drainage that is low along meandering streams (hand.tif), adaptive
// capacity (capacity.tif) and existing adaptations (adaptation.tif); with
// "depth", flood depth maps for return periods 10, 50, 100 and 500 years
// (depth_s<step>_rp<years>.tif) at step 1 and, deeper, half-way through the
// run; with "probability", flood probability maps (floodprob_s<step>.tif) at
// the same steps; the flood maps file flood_maps.csv, depth-damage functions
// per subregion ddf.csv, a redistribution matrix redistribution.csv and the
// population demand population.csv.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "bench/hash_noise.h"
#include "host/messages.h"

namespace {

constexpr int STRIP_ROWS = 256;
constexpr int TILE = 256;  // the GeoTIFFs' tile width and height
static_assert(STRIP_ROWS == TILE, "a strip is one row of tiles");
constexpr int32_t INT_NULL = std::numeric_limits<int32_t>::min();
constexpr double CELL_SIZE = 30.0;

// ---- deterministic randomness ----------------------------------------------

inline uint64_t hash3(uint64_t seed, int64_t x, int64_t y) {
    return mix64(seed ^
                 mix64(static_cast<uint64_t>(x) * 0x632be59bd9b4e019ULL ^ mix64(static_cast<uint64_t>(y))));
}

// Sequential generator for the tables and samples.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(mix64(seed)) {}
    double uniform() {
        state += 0x9e3779b97f4a7c15ULL;
        return unit(mix64(state));
    }
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    double normal() {
        double u1 = uniform();
        while (u1 <= 0) u1 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * uniform());
    }
};

// Value noise on the integer lattice with smoothstep interpolation, in [0, 1).
inline double value_noise(uint64_t seed, double x, double y) {
    const double fx0 = std::floor(x), fy0 = std::floor(y);
    const int64_t ix = static_cast<int64_t>(fx0), iy = static_cast<int64_t>(fy0);
    double tx = x - fx0, ty = y - fy0;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double a = unit(hash3(seed, ix, iy)), b = unit(hash3(seed, ix + 1, iy));
    const double c = unit(hash3(seed, ix, iy + 1)), d = unit(hash3(seed, ix + 1, iy + 1));
    const double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}

// Fractal sum of `octaves` layers, the coarsest of wavelength `scale` cells,
// normalised to [0, 1).
inline double fbm(uint64_t seed, double row, double col, double scale, int octaves, double gain = 0.5) {
    double sum = 0, amp = 1, norm = 0, s = 1.0 / scale;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * value_noise(seed + 0x1000193ULL * static_cast<uint64_t>(o + 1), col * s, row * s);
        norm += amp;
        amp *= gain;
        s *= 2.0;
    }
    return sum / norm;
}

// fbm() of every cell of one row, columns [0, count): the same sums in the
// same order, but each lattice corner is hashed once per lattice cell the
// row crosses instead of once per grid cell, and the columns of one lattice
// cell form a run whose loop has no floor() or branch in it (so that it
// vectorises).
void fbm_row(uint64_t seed, int row, int count, double scale, int octaves, double* out, double gain = 0.5) {
    double amp = 1, norm = 0, s = 1.0 / scale;
    std::fill(out, out + count, 0.0);
    for (int o = 0; o < octaves; ++o) {
        const uint64_t key = seed + 0x1000193ULL * static_cast<uint64_t>(o + 1);
        const double y = static_cast<double>(row) * s;
        const double fy0 = std::floor(y);
        const int64_t iy = static_cast<int64_t>(fy0);
        double ty = y - fy0;
        ty = ty * ty * (3 - 2 * ty);
        int64_t cached = std::numeric_limits<int64_t>::min();
        double a = 0, b = 0, c = 0, d = 0;
        int col = 0;
        while (col < count) {
            const double fx0 = std::floor(static_cast<double>(col) * s);
            const int64_t ix = static_cast<int64_t>(fx0);
            if (ix == cached + 1) {
                a = b;
                c = d;
            } else {
                a = unit(hash3(key, ix, iy));
                c = unit(hash3(key, ix, iy + 1));
            }
            b = unit(hash3(key, ix + 1, iy));
            d = unit(hash3(key, ix + 1, iy + 1));
            cached = ix;
            // The run ends at the first column whose x = col * s reaches
            // ix + 1: guessed from the division, settled by the same
            // product the cells use.
            const double next = fx0 + 1;
            int end =
                static_cast<int>(std::min<double>(count, std::max<double>(col + 1, std::ceil(next / s))));
            while (end > col + 1 && static_cast<double>(end - 1) * s >= next) --end;
            while (end < count && static_cast<double>(end) * s < next) ++end;
            const double ab = b - a, cd = d - c;
            for (int k = col; k < end; ++k) {
                const double x = static_cast<double>(k) * s;
                double tx = x - fx0;
                tx = tx * tx * (3 - 2 * tx);
                const double top = a + ab * tx, bottom = c + cd * tx;
                out[k] += amp * (top + (bottom - top) * ty);
            }
            col = end;
        }
        norm += amp;
        amp *= gain;
        s *= 2.0;
    }
    for (int col = 0; col < count; ++col) out[col] = out[col] / norm;
}

// ---- the landscape ---------------------------------------------------------

struct Settings {
    int rows = 1000;
    int cols = 1000;
    uint64_t seed = 1;
    int regions = 12;
    int steps = 20;
    int neighbourhood = 10;
    std::string out;
    std::string flood;  // "", "depth" or "probability"
    int hucs = 0;       // 0: one per 65536 cells, at least 4
};

struct Landscape {
    uint64_t seed = 1;
    int rows = 0, cols = 0;
    // Urban centres: at most one per lattice cell of CENTRE_SPACING cells.
    static constexpr int CENTRE_SPACING = 320;
    // Subregion sites and the warp of their boundaries.
    std::vector<double> site_row, site_col;
    double warp = 0;
    // Thresholds found by sampling.
    double water_threshold = 0;
    double urban_threshold = 0;
    std::array<double, 3> null_threshold{};

    uint64_t key(uint64_t k) const { return mix64(seed * 0x2545f4914f6cdd1dULL + k); }

    bool is_water(int r, int c) const { return fbm(key(1), r, c, 250, 3) < water_threshold; }

    // The urban centre of lattice cell (i, j), if it has one.
    struct Centre {
        bool present = false;
        double row = 0, col = 0, strength = 0, radius = 0;
    };
    Centre centre_at(int i, int j) const {
        Centre k;
        const uint64_t h = hash3(key(2), i, j);
        if (unit(h) > 0.65) return k;  // no centre in this lattice cell
        k.present = true;
        k.row = (i + unit(mix64(h + 1))) * CENTRE_SPACING;
        k.col = (j + unit(mix64(h + 2))) * CENTRE_SPACING;
        k.strength = 0.45 + 0.55 * unit(mix64(h + 3));
        k.radius = 12 + 60 * unit(mix64(h + 4));
        return k;
    }

    // Strongest influence of one centre on (r, c), and the distance to it.
    static void add_centre(const Centre& k, int r, int c, double& influence, double& distance) {
        if (!k.present) return;
        const double d = std::hypot(r - k.row, c - k.col);
        distance = std::min(distance, d);
        const double q = d / k.radius;
        influence = std::max(influence, k.strength * std::exp(-q * q));
    }

    // Strongest centre influence and distance (cells) to the nearest centre.
    void centres(int r, int c, double& influence, double& distance) const {
        const int li = r / CENTRE_SPACING, lj = c / CENTRE_SPACING;
        influence = 0;
        distance = 1.5 * CENTRE_SPACING;
        for (int i = li - 1; i <= li + 1; ++i)
            for (int j = lj - 1; j <= lj + 1; ++j) add_centre(centre_at(i, j), r, c, influence, distance);
    }

    // The land cover of row r, columns [0, count), from the row's water and
    // urban noise: 2 water, 1 developed (the test of is_developed()), 0
    // undeveloped; and with `distance` each land cell's distance to the
    // nearest centre, as centres() gives it. Each lattice cell's centre is
    // drawn once, and a centre's hypot() and exp() are worked out only where
    // they can change the outcome: the test needs the influence only against
    // the urban threshold, and a centre whose distance is bounded below by
    // more than the nearest one's cannot be the nearest.
    void cover_row(int r, int count, const double* water, const double* urban, uint8_t* cover,
                   double* distance) const {
        struct Site {
            Centre k;
            double ln_strength = 0, radius2 = 0;
        };
        const int li = r / CENTRE_SPACING;
        const int across = (count - 1) / CENTRE_SPACING + 3;  // lattice columns -1 .. last + 1
        std::vector<Site> table(3 * static_cast<size_t>(across));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < across; ++j) {
                Site& t = table[static_cast<size_t>(i * across + j)];
                t.k = centre_at(li - 1 + i, j - 1);
                t.ln_strength = std::log(t.k.strength);
                t.radius2 = t.k.radius * t.k.radius;
            }
        for (int c = 0; c < count; ++c) {
            if (water[c] < water_threshold) {
                cover[c] = 2;
                if (distance) distance[c] = 0;  // not used: water has no predictors
                continue;
            }
            const int lj = c / CENTRE_SPACING;
            std::array<const Site*, 9> site;
            std::array<double, 9> dr, dc, d2, d;
            std::array<bool, 9> have;
            int n = 0;
            for (int i = 0; i < 3; ++i)
                for (int j = lj; j <= lj + 2; ++j) {
                    const Site& t = table[static_cast<size_t>(i * across + j)];
                    if (!t.k.present) continue;
                    site[n] = &t;
                    dr[n] = r - t.k.row;
                    dc[n] = c - t.k.col;
                    d2[n] = dr[n] * dr[n] + dc[n] * dc[n];
                    have[n] = false;
                    ++n;
                }
            const auto hypot_of = [&](int m) {
                if (!have[m]) {
                    d[m] = std::hypot(dr[m], dc[m]);
                    have[m] = true;
                }
                return d[m];
            };
            const auto term = [&](int m) {
                const double q = hypot_of(m) / site[m]->k.radius;
                return site[m]->k.strength * std::exp(-q * q);
            };
            const double u = 0.6 * urban[c];
            const auto developed_with = [&](double influence) {
                return u + 0.5 * influence > urban_threshold;
            };

            // The influence is the largest term, each at most the centre's
            // strength. A centre is skipped when its term is provably at
            // most `bound`, a little less than the influence the test needs:
            // from the squared distance, with margins far above the rounding
            // of the expressions involved (exp() and hypot() within 1 ulp).
            bool developed = developed_with(0);
            if (!developed) {
                const double bound = 2 * (urban_threshold - u) * (1 - 1e-6);
                const double ln_bound = bound > 0 ? std::log(bound) : 0;
                double influence = 0;
                bool skipped = false;
                for (int m = 0; m < n; ++m) {
                    const Site& t = *site[m];
                    if (bound > 0 && d2[m] >= t.radius2 * ((t.ln_strength - ln_bound) * (1 + 1e-6) + 1e-9)) {
                        skipped = true;
                        continue;
                    }
                    influence = std::max(influence, term(m));
                }
                developed = developed_with(influence);
                if (!developed && skipped && developed_with(std::max(influence, bound))) {
                    // Too close to call from the bound: every term exactly.
                    for (int m = 0; m < n; ++m) influence = std::max(influence, term(m));
                    developed = developed_with(influence);
                }
            }
            cover[c] = developed ? 1 : 0;

            if (distance) {
                // The nearest by squared distance first; any other whose
                // squared distance exceeds the nearest one's hypot() squared
                // (with a margin) is further.
                double nearest = 1.5 * CENTRE_SPACING;
                int first = -1;
                for (int m = 0; m < n; ++m)
                    if (first < 0 || d2[m] < d2[first]) first = m;
                if (first >= 0) nearest = std::min(nearest, hypot_of(first));
                for (int m = 0; m < n; ++m)
                    if (m != first && (have[m] || d2[m] <= nearest * nearest * (1 + 1e-9)))
                        nearest = std::min(nearest, hypot_of(m));
                distance[c] = nearest;
            }
        }
    }

    double urban_field(int r, int c, double influence) const {
        return 0.6 * fbm(key(3), r, c, 90, 5, 0.65) + 0.5 * influence;
    }

    bool is_developed(int r, int c) const {
        double influence, distance;
        centres(r, c, influence, distance);
        return urban_field(r, c, influence) > urban_threshold;
    }

    int region_of(int r, int c) const {
        return region_of_warped(r, c, fbm(key(4), r, c, 300, 3), fbm(key(5), r, c, 300, 3));
    }

    // The subregion of (r, c) from the values of its two warp fields.
    int region_of_warped(int r, int c, double warp_row, double warp_col) const {
        const double wr = r + warp * (warp_row - 0.5);
        const double wc = c + warp * (warp_col - 0.5);
        int best = 0;
        double best_d = std::numeric_limits<double>::max();
        for (size_t k = 0; k < site_row.size(); ++k) {
            const double dr = wr - site_row[k], dc = wc - site_col[k];
            const double d = dr * dr + dc * dc;
            if (d < best_d) {
                best_d = d;
                best = static_cast<int>(k);
            }
        }
        return best;
    }

    double null_field(int k, int r, int c) const { return fbm(key(10 + k), r, c, 40, 2); }
};

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

Landscape make_landscape(const Settings& s) {
    Landscape L;
    L.seed = s.seed;
    L.rows = s.rows;
    L.cols = s.cols;
    Rng rng(s.seed ^ 0x5ce7a210ULL);
    for (int k = 0; k < s.regions; ++k) {
        L.site_row.push_back(rng.uniform(0, s.rows));
        L.site_col.push_back(rng.uniform(0, s.cols));
    }
    L.warp = 0.25 * std::sqrt(static_cast<double>(s.rows) * s.cols / std::max(1, s.regions));

    // Thresholds from a sample: about 4 % water, 12 % of the land developed,
    // about 0.2 % of the cells null in each predictor.
    const int samples = 65536;
    std::vector<double> water, urban;
    std::array<std::vector<double>, 3> nulls;
    for (int i = 0; i < samples; ++i) {
        const int r = static_cast<int>(rng.uniform(0, s.rows));
        const int c = static_cast<int>(rng.uniform(0, s.cols));
        water.push_back(fbm(L.key(1), r, c, 250, 3));
        double influence, distance;
        L.centres(r, c, influence, distance);
        urban.push_back(L.urban_field(r, c, influence));
        for (int k = 0; k < 3; ++k) nulls[static_cast<size_t>(k)].push_back(L.null_field(k, r, c));
    }
    L.water_threshold = quantile(water, 0.04);
    L.urban_threshold = quantile(urban, 0.88);
    for (size_t k = 0; k < 3; ++k) L.null_threshold[k] = quantile(nulls[k], 0.998);
    return L;
}

// ---- GeoTIFF output --------------------------------------------------------

// Every file this run creates, removed again if it fails.
std::vector<std::string> written;

struct Tif {
    GDALDatasetH ds = nullptr;
    GDALRasterBandH band = nullptr;
    GDALDataType type = GDT_Int32;
    std::string path;
    std::vector<unsigned char> tile;  // one tile, as write_strip() hands it over
};

Tif create_tif(const std::string& path, int rows, int cols, GDALDataType type) {
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (!driver) host_fatal_error("GDAL has no GTiff driver");
    char** opts = nullptr;
    opts = CSLSetNameValue(opts, "TILED", "YES");
    opts = CSLSetNameValue(opts, "BLOCKXSIZE", std::to_string(TILE).c_str());
    opts = CSLSetNameValue(opts, "BLOCKYSIZE", std::to_string(TILE).c_str());
    opts = CSLSetNameValue(opts, "COMPRESS", "DEFLATE");
    opts = CSLSetNameValue(opts, "ZLEVEL", "3");
    opts = CSLSetNameValue(opts, "PREDICTOR", type == GDT_Float32 ? "3" : "2");
    opts = CSLSetNameValue(opts, "BIGTIFF", "IF_SAFER");
    opts = CSLSetNameValue(opts, "NUM_THREADS", "ALL_CPUS");
    Tif t;
    t.path = path;
    t.type = type;
    t.ds = GDALCreate(driver, path.c_str(), cols, rows, 1, type, opts);
    CSLDestroy(opts);
    if (!t.ds) host_fatal_error("Cannot create raster file <%s>: %s", path.c_str(), CPLGetLastErrorMsg());
    written.push_back(path);
    const double y_top = 4000000.0 + rows * CELL_SIZE;
    double gt[6] = {500000.0, CELL_SIZE, 0, y_top, 0, -CELL_SIZE};
    GDALSetGeoTransform(t.ds, gt);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    if (OSRSetFromUserInput(srs, "EPSG:32617") == OGRERR_NONE) {
        char* wkt = nullptr;
        OSRExportToWkt(srs, &wkt);
        GDALSetProjection(t.ds, wkt);
        CPLFree(wkt);
    }
    OSRDestroySpatialReference(srs);
    t.band = GDALGetRasterBand(t.ds, 1);
    GDALSetRasterNoDataValue(t.band, type == GDT_Float32 ? std::nan("") : double(INT_NULL));
    return t;
}

// Writes rows [row0, row0 + nrows) of a layer, which start a row of tiles,
// tile by tile straight to the driver, which compresses them on its own
// threads: through the block cache every tile would stay there until the
// cache filled, a copy and a page fault later.
void write_strip(Tif& t, int row0, int nrows, int cols, const void* data) {
    const auto size = static_cast<size_t>(GDALGetDataTypeSizeBytes(t.type));
    const auto* from = static_cast<const unsigned char*>(data);
    t.tile.resize(static_cast<size_t>(TILE) * TILE * size);
    for (int x0 = 0; x0 < cols; x0 += TILE) {
        const int w = std::min(TILE, cols - x0);
        // Zeros outside the grid, as the block cache fills edge tiles.
        if (w < TILE || nrows < TILE) std::fill(t.tile.begin(), t.tile.end(), 0);
        for (int i = 0; i < nrows; ++i)
            std::memcpy(
                &t.tile[static_cast<size_t>(i) * TILE * size],
                from + (static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(x0)) * size,
                static_cast<size_t>(w) * size);
        if (GDALWriteBlock(t.band, x0 / TILE, row0 / TILE, t.tile.data()) != CE_None)
            host_fatal_error("Cannot write raster file <%s>: %s", t.path.c_str(), CPLGetLastErrorMsg());
    }
}

void close_tif(Tif& t) {
    if (!t.ds) return;
    CPLErrorReset();
    GDALClose(t.ds);  // writes the last tiles
    if (CPLGetLastErrorType() >= CE_Failure)
        host_fatal_error("Cannot finish raster file <%s>: %s", t.path.c_str(), CPLGetLastErrorMsg());
    t.ds = nullptr;
}

// ---- strips ----------------------------------------------------------------

struct Counts {
    uint64_t developed = 0, undeveloped = 0, excluded = 0;
    std::array<uint64_t, 3> predictor_nulls{};  // land cells null in predictor k
    std::vector<uint64_t> undeveloped_by_region;
};

struct Strip {
    std::vector<int32_t> developed, subregions;
    std::vector<float> pressure, slope, roads, soil;
    std::vector<double> distance;  // to the nearest urban centre
    // Land cover around the strip, rows row0 - n .. row0 + h + n - 1:
    // 0 undeveloped land, 1 developed, 2 water (also outside the grid).
    std::vector<uint8_t> halo;
};

// Threads of the strip work (--threads); every value is a function of its
// cell alone, so the files do not depend on it.
int thread_count = 0;

int worker_count() {
    if (thread_count > 0) return thread_count;
    return static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
}

// Runs body(first, last) over [0, count) split between the threads.
template <class F>
void parallel_rows(int count, F body) {
    const int workers = worker_count();
    if (workers == 1 || count < 8) {
        body(0, count);
        return;
    }
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        const int a = count * w / workers, b = count * (w + 1) / workers;
        pool.emplace_back([&body, a, b] { body(a, b); });
    }
    for (auto& t : pool) t.join();
}

// The noise fields of one row that the strip's cells are made from.
struct RowFields {
    std::vector<double> warp_row, warp_col, slope, roads, soil;
    std::array<std::vector<double>, 3> nulls;
    explicit RowFields(int cols) {
        for (auto* v : {&warp_row, &warp_col, &slope, &roads, &soil, &nulls[0], &nulls[1], &nulls[2]})
            v->resize(static_cast<size_t>(cols));
    }
};

void fill_row_fields(const Landscape& L, int r, int cols, RowFields& f) {
    fbm_row(L.key(4), r, cols, 300, 3, f.warp_row.data());
    fbm_row(L.key(5), r, cols, 300, 3, f.warp_col.data());
    fbm_row(L.key(6), r, cols, 80, 4, f.slope.data());
    fbm_row(L.key(7), r, cols, 40, 2, f.roads.data());
    fbm_row(L.key(8), r, cols, 200, 3, f.soil.data());
    for (int k = 0; k < 3; ++k) fbm_row(L.key(10 + uint64_t(k)), r, cols, 40, 2, f.nulls[size_t(k)].data());
}

void fill_strip(const Landscape& L, const Settings& s, const std::vector<int32_t>& region_ids, int row0,
                int h, Strip& st, Counts& counts) {
    const int C = s.cols, n = s.neighbourhood;
    const size_t cells = static_cast<size_t>(h) * static_cast<size_t>(C);
    st.developed.assign(cells, 0);
    st.subregions.assign(cells, 0);
    st.pressure.assign(cells, 0.f);
    st.slope.assign(cells, 0.f);
    st.roads.assign(cells, 0.f);
    st.soil.assign(cells, 0.f);
    const int halo_rows = h + 2 * n;
    st.halo.assign(static_cast<size_t>(halo_rows) * static_cast<size_t>(C), 0);

    // Development around the strip, for the pressure window, and the
    // distance to the nearest centre of each of the strip's own land cells.
    st.distance.resize(cells);
    parallel_rows(halo_rows, [&](int a, int b) {
        std::vector<double> water(static_cast<size_t>(C)), urban(water.size());
        for (int i = a; i < b; ++i) {
            const int r = row0 - n + i;
            uint8_t* out = &st.halo[static_cast<size_t>(i) * static_cast<size_t>(C)];
            if (r < 0 || r >= s.rows) {
                std::fill(out, out + C, uint8_t(2));
                continue;
            }
            fbm_row(L.key(1), r, C, 250, 3, water.data());
            fbm_row(L.key(3), r, C, 90, 5, urban.data(), 0.65);
            const bool own = i >= n && i < n + h;
            L.cover_row(r, C, water.data(), urban.data(), out,
                        own ? &st.distance[static_cast<size_t>(i - n) * static_cast<size_t>(C)] : nullptr);
        }
    });

    const int workers = worker_count();
    std::vector<Counts> partial(static_cast<size_t>(workers));
    for (auto& p : partial) p.undeveloped_by_region.assign(region_ids.size(), 0);
    std::vector<int> worker_of_row(static_cast<size_t>(h));
    for (int w = 0; w < workers; ++w)
        for (int i = h * w / workers; i < h * (w + 1) / workers; ++i)
            worker_of_row[static_cast<size_t>(i)] = w;

    const float pressure_scale = 40.0f / static_cast<float>((2 * n + 1) * (2 * n + 1));
    parallel_rows(h, [&](int a, int b) {
        Counts& cnt = partial[static_cast<size_t>(worker_of_row[static_cast<size_t>(a)])];
        std::vector<int> colsum(static_cast<size_t>(C));
        RowFields f(C);
        for (int i = a; i < b; ++i) {
            const int r = row0 + i;
            fill_row_fields(L, r, C, f);
            // Box count of developed cells in the (2n + 1)^2 window: column
            // sums over the window rows, then a running sum along the row.
            // The column sums move down a row at a time, reading the halo
            // along its rows.
            const auto halo_row = [&](int k) {
                return &st.halo[static_cast<size_t>(k) * static_cast<size_t>(C)];
            };
            if (i == a) {
                std::fill(colsum.begin(), colsum.end(), 0);
                for (int k = i; k <= i + 2 * n; ++k) {
                    const uint8_t* cover = halo_row(k);
                    for (int c = 0; c < C; ++c) colsum[static_cast<size_t>(c)] += cover[c] == 1;
                }
            } else {
                const uint8_t *enter = halo_row(i + 2 * n), *leave = halo_row(i - 1);
                for (int c = 0; c < C; ++c)
                    colsum[static_cast<size_t>(c)] += (enter[c] == 1) - (leave[c] == 1);
            }
            int window = 0;
            for (int c = 0; c <= std::min(n, C - 1); ++c) window += colsum[static_cast<size_t>(c)];
            for (int c = 0; c < C; ++c) {
                const size_t at = static_cast<size_t>(i) * static_cast<size_t>(C) + static_cast<size_t>(c);
                if (c > 0) {
                    if (c + n < C) window += colsum[static_cast<size_t>(c + n)];
                    if (c - n - 1 >= 0) window -= colsum[static_cast<size_t>(c - n - 1)];
                }
                const uint8_t cover =
                    st.halo[static_cast<size_t>(i + n) * static_cast<size_t>(C) + static_cast<size_t>(c)];
                if (cover == 2) {
                    st.developed[at] = INT_NULL;
                    st.subregions[at] = INT_NULL;
                    st.pressure[at] = std::nanf("");
                    st.slope[at] = st.roads[at] = st.soil[at] = std::nanf("");
                    ++cnt.excluded;
                    continue;
                }
                const auto k_c = static_cast<size_t>(c);
                const double distance = st.distance[at];
                const bool dev = cover == 1;
                const int region = L.region_of_warped(r, c, f.warp_row[k_c], f.warp_col[k_c]);
                st.developed[at] = dev ? 1 : 0;
                st.subregions[at] = region_ids[static_cast<size_t>(region)];
                st.pressure[at] = pressure_scale * static_cast<float>(window);
                const double sl = f.slope[k_c];
                st.slope[at] = static_cast<float>(35.0 * sl * sl * std::sqrt(sl));
                st.roads[at] = static_cast<float>(0.8 * std::exp(-distance / 250.0) + 0.2 * f.roads[k_c]);
                st.soil[at] = static_cast<float>(f.soil[k_c]);
                bool any_null = false;
                float* pred[3] = {&st.slope[at], &st.roads[at], &st.soil[at]};
                for (int k = 0; k < 3; ++k) {
                    if (f.nulls[static_cast<size_t>(k)][k_c] > L.null_threshold[static_cast<size_t>(k)]) {
                        *pred[k] = std::nanf("");
                        ++cnt.predictor_nulls[static_cast<size_t>(k)];
                        any_null = true;
                    }
                }
                if (any_null)
                    ++cnt.excluded;
                else if (dev)
                    ++cnt.developed;
                else {
                    ++cnt.undeveloped;
                    ++cnt.undeveloped_by_region[static_cast<size_t>(region)];
                }
            }
        }
    });
    for (const Counts& p : partial) {
        counts.developed += p.developed;
        counts.undeveloped += p.undeveloped;
        counts.excluded += p.excluded;
        for (size_t k = 0; k < 3; ++k) counts.predictor_nulls[k] += p.predictor_nulls[k];
        for (size_t k = 0; k < region_ids.size(); ++k)
            counts.undeveloped_by_region[k] += p.undeveloped_by_region[k];
    }
}

// ---- CSV inputs ------------------------------------------------------------

FILE* open_out(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) host_fatal_error("Cannot write file <%s>: %s", path.c_str(), std::strerror(errno));
    written.push_back(path);
    return f;
}

void close_out(FILE* f, const std::string& path) {
    if (std::fclose(f) != 0)
        host_fatal_error("Cannot write file <%s>: %s", path.c_str(), std::strerror(errno));
}

void write_potential(const Settings& s, const std::vector<int32_t>& ids, Rng& rng) {
    const std::string path = s.out + "/potential.csv";
    FILE* f = open_out(path);
    std::fprintf(f, "ID,Intercept,devpressure,pred_slope,pred_roads,pred_soil\n");
    for (int32_t id : ids)
        std::fprintf(f, "%d,%.4f,%.4f,%.4f,%.4f,%.4f\n", id, -3.2 + rng.uniform(-0.3, 0.3),
                     0.07 + rng.uniform(-0.02, 0.02), -0.06 + rng.uniform(-0.02, 0.02),
                     1.5 + rng.uniform(-0.5, 0.5), 0.8 + rng.uniform(-0.3, 0.3));
    close_out(f, path);
}

// Demand of about 0.1 % of the cells per step, shared by the regions in
// proportion to their undeveloped land, varying by +-20 % from step to step.
std::vector<uint64_t> write_demand(const Settings& s, const std::vector<int32_t>& ids, const Counts& counts,
                                   Rng& rng) {
    const std::string path = s.out + "/demand.csv";
    FILE* f = open_out(path);
    std::fprintf(f, "year");
    for (int32_t id : ids) std::fprintf(f, ",%d", id);
    std::fprintf(f, "\n");
    const double total = 0.001 * static_cast<double>(s.rows) * s.cols;
    std::vector<uint64_t> per_step;
    for (int step = 0; step < s.steps; ++step) {
        std::fprintf(f, "%d", 2021 + step);
        uint64_t sum = 0;
        for (size_t k = 0; k < ids.size(); ++k) {
            const double share = counts.undeveloped ? static_cast<double>(counts.undeveloped_by_region[k]) /
                                                          static_cast<double>(counts.undeveloped)
                                                    : 0.0;
            const auto cells = static_cast<uint64_t>(std::llround(total * share * rng.uniform(0.8, 1.2)));
            sum += cells;
            std::fprintf(f, ",%llu", static_cast<unsigned long long>(cells));
        }
        std::fprintf(f, "\n");
        per_step.push_back(sum);
    }
    close_out(f, path);
    return per_step;
}

// Observed patch sizes: a heavy-tailed (log-normal) list per region, of
// different lengths, so that shorter columns end in empty fields.
void write_patch_sizes(const Settings& s, const std::vector<int32_t>& ids, Rng& rng) {
    std::vector<std::vector<int>> cols(ids.size());
    size_t longest = 0;
    for (auto& col : cols) {
        const int count = 150 + static_cast<int>(rng.uniform(0, 350));
        const double mu = 1.6 + rng.uniform(-0.3, 0.3);
        for (int i = 0; i < count; ++i)
            col.push_back(
                std::clamp(static_cast<int>(std::lround(std::exp(mu + 1.0 * rng.normal()))), 1, 400));
        longest = std::max(longest, col.size());
    }
    const std::string path = s.out + "/patch_sizes.csv";
    FILE* f = open_out(path);
    for (size_t k = 0; k < ids.size(); ++k) std::fprintf(f, "%s%d", k ? "," : "", ids[k]);
    std::fprintf(f, "\n");
    for (size_t i = 0; i < longest; ++i) {
        for (size_t k = 0; k < ids.size(); ++k) {
            if (k) std::fputc(',', f);
            if (i < cols[k].size()) std::fprintf(f, "%d", cols[k][i]);
        }
        std::fprintf(f, "\n");
    }
    close_out(f, path);
}

void write_args(const Settings& s) {
    const std::string path = s.out + "/orvane.args";
    FILE* f = open_out(path);
    std::fprintf(f,
                 "developed=developed\n"
                 "subregions=subregions\n"
                 "predictors=pred_slope,pred_roads,pred_soil\n"
                 "development_pressure=devpressure\n"
                 "n_dev_neighbourhood=%d\n"
                 "development_pressure_approach=gravity\n"
                 "gamma=1.5\n"
                 "scaling_factor=1\n"
                 "devpot_params=%s/potential.csv\n"
                 "demand=%s/demand.csv\n"
                 "patch_sizes=%s/patch_sizes.csv\n"
                 "discount_factor=0.8\n"
                 "compactness_mean=0.4\n"
                 "compactness_range=0.1\n"
                 "num_neighbors=4\n"
                 "seed_search=probability\n"
                 "num_steps=%d\n"
                 "random_seed=%llu\n",
                 s.neighbourhood, s.out.c_str(), s.out.c_str(), s.out.c_str(), s.steps,
                 static_cast<unsigned long long>(s.seed % 2147483647ULL));
    close_out(f, path);
}

// ---- flood inputs ----------------------------------------------------------

// Return periods of the depth maps, and the water level (m above drainage)
// each reaches in the first flood step; later steps flood 20 % deeper.
constexpr std::array<int, 4> RETURN_PERIODS = {10, 50, 100, 500};
constexpr std::array<double, 4> FLOOD_LEVELS = {1.5, 2.5, 3.0, 4.0};

// Steps (1-based) that get flood maps of their own.
std::vector<int> flood_steps(const Settings& s) {
    std::vector<int> steps = {1};
    if (s.steps >= 2) steps.push_back(s.steps / 2 + 1);
    return steps;
}

struct FloodLandscape {
    const Landscape* L = nullptr;
    std::vector<double> site_row, site_col;
    double warp = 0;

    int huc_of(int r, int c) const {
        const double wr = r + warp * (fbm(L->key(20), r, c, 200, 3) - 0.5);
        const double wc = c + warp * (fbm(L->key(21), r, c, 200, 3) - 0.5);
        int best = 0;
        double best_d = std::numeric_limits<double>::max();
        for (size_t k = 0; k < site_row.size(); ++k) {
            const double dr = wr - site_row[k], dc = wc - site_col[k];
            const double d = dr * dr + dc * dc;
            if (d < best_d) {
                best_d = d;
                best = static_cast<int>(k);
            }
        }
        return best;
    }
    // 0 along the streams (where the noise crosses its middle), rising to
    // about 40 m between them.
    double hand_of(int r, int c) const {
        if (L->is_water(r, c)) return 0;
        return 100.0 * std::fabs(fbm(L->key(22), r, c, 160, 4) - 0.5);
    }
    double capacity_of(int r, int c) const { return 2.0 * fbm(L->key(23), r, c, 120, 3) - 1.0; }
    // Some cells near the streams are already protected.
    int32_t adaptation_of(int r, int c, double hand) const {
        if (hand > 3) return 0;
        const double u = unit(hash3(L->key(24), r, c));
        return u < 0.05 ? 50 : u < 0.15 ? 20 : u < 0.25 ? 10 : 0;
    }
};

FloodLandscape make_flood_landscape(const Landscape& L, const Settings& s) {
    FloodLandscape F;
    F.L = &L;
    Rng rng(s.seed ^ 0xf100dULL);
    for (int k = 0; k < s.hucs; ++k) {
        F.site_row.push_back(rng.uniform(0, s.rows));
        F.site_col.push_back(rng.uniform(0, s.cols));
    }
    F.warp = 0.4 * std::sqrt(static_cast<double>(s.rows) * s.cols / std::max(1, s.hucs));
    return F;
}

// Flood probability of a cell: one half at the stream, falling with height;
// null where floods are rarer than 1 in 1000 years.
float flood_probability_of(double hand, double deepening) {
    const double p = 0.5 * std::exp(-hand / (1.2 * deepening));
    return p < 0.001 ? std::nanf("") : static_cast<float>(p);
}

// Writes the flood rasters strip by strip; returns the map names of the
// flood maps file, by flood step and then by return period (depth form) or
// one per flood step (probability form).
std::vector<std::vector<std::string>> write_flood_rasters(const Landscape& L, const Settings& s,
                                                          const std::vector<int32_t>& huc_ids) {
    const FloodLandscape F = make_flood_landscape(L, s);
    const bool depth = s.flood == "depth";
    const std::vector<int> steps = flood_steps(s);
    Tif huc = create_tif(s.out + "/huc.tif", s.rows, s.cols, GDT_Int32);
    Tif hand = create_tif(s.out + "/hand.tif", s.rows, s.cols, GDT_Float32);
    Tif capacity = create_tif(s.out + "/capacity.tif", s.rows, s.cols, GDT_Float32);
    Tif adaptation = create_tif(s.out + "/adaptation.tif", s.rows, s.cols, GDT_Int32);
    std::vector<std::vector<std::string>> names(steps.size());
    std::vector<Tif> maps;
    for (size_t k = 0; k < steps.size(); ++k) {
        if (depth) {
            for (int rp : RETURN_PERIODS) {
                names[k].push_back("depth_s" + std::to_string(steps[k]) + "_rp" + std::to_string(rp));
                maps.push_back(
                    create_tif(s.out + "/" + names[k].back() + ".tif", s.rows, s.cols, GDT_Float32));
            }
        } else {
            names[k].push_back("floodprob_s" + std::to_string(steps[k]));
            maps.push_back(create_tif(s.out + "/" + names[k].back() + ".tif", s.rows, s.cols, GDT_Float32));
        }
    }

    const size_t strip_cells = static_cast<size_t>(STRIP_ROWS) * static_cast<size_t>(s.cols);
    std::vector<int32_t> huc_v(strip_cells), adaptation_v(strip_cells);
    std::vector<float> hand_v(strip_cells), capacity_v(strip_cells);
    std::vector<std::vector<float>> map_v(maps.size(), std::vector<float>(strip_cells));
    for (int row0 = 0; row0 < s.rows; row0 += STRIP_ROWS) {
        const int h = std::min(STRIP_ROWS, s.rows - row0);
        parallel_rows(h, [&](int a, int b) {
            for (int i = a; i < b; ++i) {
                for (int c = 0; c < s.cols; ++c) {
                    const int r = row0 + i;
                    const size_t at =
                        static_cast<size_t>(i) * static_cast<size_t>(s.cols) + static_cast<size_t>(c);
                    const double hd = F.hand_of(r, c);
                    huc_v[at] = huc_ids[static_cast<size_t>(F.huc_of(r, c))];
                    hand_v[at] = static_cast<float>(hd);
                    capacity_v[at] = static_cast<float>(F.capacity_of(r, c));
                    adaptation_v[at] = F.adaptation_of(r, c, hd);
                    size_t m = 0;
                    for (size_t k = 0; k < steps.size(); ++k) {
                        const double deepening = k == 0 ? 1.0 : 1.2;
                        if (!depth) {
                            map_v[m++][at] = flood_probability_of(hd, deepening);
                            continue;
                        }
                        for (double level : FLOOD_LEVELS) {
                            const double d = level * deepening - hd;
                            map_v[m++][at] = d > 0 ? static_cast<float>(d) : std::nanf("");
                        }
                    }
                }
            }
        });
        write_strip(huc, row0, h, s.cols, huc_v.data());
        write_strip(hand, row0, h, s.cols, hand_v.data());
        write_strip(capacity, row0, h, s.cols, capacity_v.data());
        write_strip(adaptation, row0, h, s.cols, adaptation_v.data());
        for (size_t m = 0; m < maps.size(); ++m) write_strip(maps[m], row0, h, s.cols, map_v[m].data());
        std::fprintf(stderr, "\rflood rows %d of %d", row0 + h, s.rows);
    }
    std::fprintf(stderr, "\n");
    for (Tif* t : {&huc, &hand, &capacity, &adaptation}) close_tif(*t);
    for (Tif& t : maps) close_tif(t);
    return names;
}

void write_flood_maps_file(const Settings& s, const std::vector<std::vector<std::string>>& names) {
    const std::string path = s.out + "/flood_maps.csv";
    FILE* f = open_out(path);
    const std::vector<int> steps = flood_steps(s);
    if (s.flood == "depth") {
        std::fprintf(f, "step,probability,map\n");
        for (size_t k = 0; k < steps.size(); ++k)
            for (size_t i = 0; i < RETURN_PERIODS.size(); ++i)
                std::fprintf(f, "%d,%g,%s\n", steps[k], 1.0 / RETURN_PERIODS[i], names[k][i].c_str());
    } else {
        std::fprintf(f, "step,map\n");
        for (size_t k = 0; k < steps.size(); ++k) std::fprintf(f, "%d,%s\n", steps[k], names[k][0].c_str());
    }
    close_out(f, path);
}

// Damage in percent rising with depth towards 100 %, a little steeper in
// some subregions than in others.
void write_depth_damage(const Settings& s, const std::vector<int32_t>& ids, Rng& rng) {
    const double levels[] = {0, 0.3, 0.6, 1, 1.5, 2, 3, 5};
    const std::string path = s.out + "/ddf.csv";
    FILE* f = open_out(path);
    std::fprintf(f, "ID");
    for (double d : levels) std::fprintf(f, ",%g", d);
    std::fprintf(f, "\n");
    for (int32_t id : ids) {
        const double scale = 1.5 + rng.uniform(-0.4, 0.4);
        std::fprintf(f, "%d", id);
        for (double d : levels) std::fprintf(f, ",%.1f", 100.0 * (1.0 - std::exp(-d / scale)));
        std::fprintf(f, "\n");
    }
    close_out(f, path);
}

// Percentages of moving from each subregion: 40 staying, 15 leaving the
// area (id 99999), the rest shared by the other subregions.
void write_redistribution(const Settings& s, const std::vector<int32_t>& ids) {
    const std::string path = s.out + "/redistribution.csv";
    FILE* f = open_out(path);
    std::fprintf(f, "ID");
    for (int32_t id : ids) std::fprintf(f, ",%d", id);
    std::fprintf(f, ",99999\n");
    const double others = ids.size() > 1 ? 45.0 / static_cast<double>(ids.size() - 1) : 0.0;
    for (int32_t from : ids) {
        std::fprintf(f, "%d", from);
        for (int32_t to : ids) std::fprintf(f, ",%.3f", to == from ? (ids.size() > 1 ? 40.0 : 85.0) : others);
        std::fprintf(f, ",15\n");
    }
    close_out(f, path);
}

// Population to house per step: the area demand times a density of about
// 2.5 people per cell that differs between subregions.
void write_population(const Settings& s, const std::vector<int32_t>& ids, Rng& rng) {
    std::vector<double> density;
    for (size_t k = 0; k < ids.size(); ++k) density.push_back(2.5 + rng.uniform(-1, 1));
    // The area demand file is the source of the cells.
    const std::string demand_path = s.out + "/demand.csv";
    FILE* in = std::fopen(demand_path.c_str(), "r");
    if (!in) host_fatal_error("Cannot read file <%s>: %s", demand_path.c_str(), std::strerror(errno));
    const std::string path = s.out + "/population.csv";
    FILE* f = open_out(path);
    char line[35000];
    bool header = true;
    while (std::fgets(line, sizeof line, in)) {
        if (header) {
            std::fputs(line, f);
            header = false;
            continue;
        }
        char* p = line;
        std::fprintf(f, "%ld", std::strtol(p, &p, 10));
        for (size_t k = 0; k < ids.size(); ++k) {
            if (*p == ',') ++p;
            std::fprintf(f, ",%.1f", std::strtod(p, &p) * density[k]);
        }
        std::fprintf(f, "\n");
    }
    std::fclose(in);
    close_out(f, path);
}

void write_flood_inputs(const Landscape& L, const Settings& s, const std::vector<int32_t>& region_ids) {
    std::vector<int32_t> huc_ids;
    for (int k = 0; k < s.hucs; ++k) huc_ids.push_back(30101 + 3 * k);
    const auto names = write_flood_rasters(L, s, huc_ids);
    write_flood_maps_file(s, names);
    Rng rng(s.seed ^ 0xddfULL);
    write_depth_damage(s, region_ids, rng);
    write_redistribution(s, region_ids);
    write_population(s, region_ids, rng);

    const std::string path = s.out + "/orvane.args";
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) host_fatal_error("Cannot write file <%s>: %s", path.c_str(), std::strerror(errno));
    std::fprintf(f,
                 "flood_maps_file=%s/flood_maps.csv\n"
                 "redistribution_matrix=%s/redistribution.csv\n"
                 "population_demand=%s/population.csv\n"
                 "adaptive_capacity=capacity\n"
                 "adaptation=adaptation\n"
                 "huc=huc\n"
                 "depth_damage_functions=%s/ddf.csv\n"
                 "ddf_subregions=subregions\n"
                 "response_func=0.3,0.2,0.6,0.4\n"
                 "response_stddev=0.1\n",
                 s.out.c_str(), s.out.c_str(), s.out.c_str(), s.out.c_str());
    if (s.flood == "probability") std::fprintf(f, "hand=hand\nhand_percentile=75\n");
    close_out(f, path);
}

// ---- the scenario ----------------------------------------------------------

void write_scenario(const Settings& s) {
    const Landscape L = make_landscape(s);
    // Region ids as a county-like code, not their index.
    std::vector<int32_t> region_ids;
    for (int k = 0; k < s.regions; ++k) region_ids.push_back(37001 + 2 * k);

    Tif developed = create_tif(s.out + "/developed.tif", s.rows, s.cols, GDT_Int32);
    Tif subregions = create_tif(s.out + "/subregions.tif", s.rows, s.cols, GDT_Int32);
    Tif pressure = create_tif(s.out + "/devpressure.tif", s.rows, s.cols, GDT_Float32);
    Tif slope = create_tif(s.out + "/pred_slope.tif", s.rows, s.cols, GDT_Float32);
    Tif roads = create_tif(s.out + "/pred_roads.tif", s.rows, s.cols, GDT_Float32);
    Tif soil = create_tif(s.out + "/pred_soil.tif", s.rows, s.cols, GDT_Float32);

    Counts counts;
    counts.undeveloped_by_region.assign(region_ids.size(), 0);
    // Strip k + 1 is made while strip k is compressed and written, so that
    // neither waits for the other: two strips in memory.
    Strip strips[2];
    std::thread writer;
    std::exception_ptr failure;
    const auto wait_writer = [&] {
        if (writer.joinable()) writer.join();
        if (failure) std::rethrow_exception(failure);
    };
    int k = 0;
    for (int row0 = 0; row0 < s.rows; row0 += STRIP_ROWS) {
        const int h = std::min(STRIP_ROWS, s.rows - row0);
        Strip& st = strips[k];
        try {
            fill_strip(L, s, region_ids, row0, h, st, counts);
        } catch (...) {
            if (writer.joinable()) writer.join();
            throw;
        }
        wait_writer();
        writer = std::thread([&, row0, h, made = &st] {
            try {
                write_strip(developed, row0, h, s.cols, made->developed.data());
                write_strip(subregions, row0, h, s.cols, made->subregions.data());
                write_strip(pressure, row0, h, s.cols, made->pressure.data());
                write_strip(slope, row0, h, s.cols, made->slope.data());
                write_strip(roads, row0, h, s.cols, made->roads.data());
                write_strip(soil, row0, h, s.cols, made->soil.data());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        k ^= 1;
        std::fprintf(stderr, "\rrows %d of %d", row0 + h, s.rows);
    }
    wait_writer();
    std::fprintf(stderr, "\n");
    for (Tif* t : {&developed, &subregions, &pressure, &slope, &roads, &soil}) close_tif(*t);

    Rng rng(s.seed ^ 0xc5a1e5ULL);
    write_potential(s, region_ids, rng);
    const std::vector<uint64_t> demand = write_demand(s, region_ids, counts, rng);
    write_patch_sizes(s, region_ids, rng);
    write_args(s);
    if (!s.flood.empty()) write_flood_inputs(L, s, region_ids);

    const std::string path = s.out + "/scenario.txt";
    FILE* f = open_out(path);
    const unsigned long long total_cells =
        static_cast<unsigned long long>(s.rows) * static_cast<unsigned long long>(s.cols);
    std::fprintf(f, "rows=%d\ncols=%d\ncells=%llu\nseed=%llu\nregions=%d\nsteps=%d\n", s.rows, s.cols,
                 total_cells, static_cast<unsigned long long>(s.seed), s.regions, s.steps);
    std::fprintf(f, "developed=%llu\nundeveloped=%llu\nexcluded=%llu\n",
                 static_cast<unsigned long long>(counts.developed),
                 static_cast<unsigned long long>(counts.undeveloped),
                 static_cast<unsigned long long>(counts.excluded));
    for (size_t k = 0; k < 3; ++k)
        std::fprintf(f, "predictor_nulls_%zu=%llu\n", k + 1,
                     static_cast<unsigned long long>(counts.predictor_nulls[k]));
    uint64_t demand_total = 0;
    for (uint64_t d : demand) demand_total += d;
    if (!s.flood.empty()) std::fprintf(f, "flood=%s\nhucs=%d\n", s.flood.c_str(), s.hucs);
    std::fprintf(f, "demand_per_step=%llu\ndemand_total=%llu\n",
                 static_cast<unsigned long long>(demand.empty() ? 0 : demand_total / demand.size()),
                 static_cast<unsigned long long>(demand_total));
    close_out(f, path);
    std::fprintf(stderr, "scenario %d x %d written to %s (developed %llu, undeveloped %llu, excluded %llu)\n",
                 s.rows, s.cols, s.out.c_str(), static_cast<unsigned long long>(counts.developed),
                 static_cast<unsigned long long>(counts.undeveloped),
                 static_cast<unsigned long long>(counts.excluded));
}

// ---- command line ----------------------------------------------------------

long long parse_number(const char* opt, const char* text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);  // allows 64e6 and 6.4e7
    if (end == text || *end || errno || v < 0 || v > 4e9 || v != std::floor(v))
        host_fatal_error("Option %s: <%s> is not a whole number from 0 to 4e9", opt, text);
    return static_cast<long long>(v);
}

int run(int argc, char** argv) {
    host_init(argc > 0 ? argv[0] : "make_scenario");
    Settings s;
    long long cells = -1, rows = -1, cols = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf(
                "usage: %s --out DIR [--cells N | --rows R --cols C] [--seed S] "
                "[--regions K] [--steps S] [--neighbourhood n] "
                "[--flood depth|probability] [--hucs H] [--threads T]\n",
                argv[0]);
            return 0;
        }
        if (i + 1 >= argc) host_fatal_error("Option %s needs a value", a.c_str());
        const char* v = argv[++i];
        if (a == "--out")
            s.out = v;
        else if (a == "--cells")
            cells = parse_number("--cells", v);
        else if (a == "--rows")
            rows = parse_number("--rows", v);
        else if (a == "--cols")
            cols = parse_number("--cols", v);
        else if (a == "--seed")
            s.seed = static_cast<uint64_t>(parse_number("--seed", v));
        else if (a == "--regions")
            s.regions = static_cast<int>(parse_number("--regions", v));
        else if (a == "--steps")
            s.steps = static_cast<int>(parse_number("--steps", v));
        else if (a == "--neighbourhood")
            s.neighbourhood = static_cast<int>(parse_number("--neighbourhood", v));
        else if (a == "--flood")
            s.flood = v;
        else if (a == "--hucs")
            s.hucs = static_cast<int>(parse_number("--hucs", v));
        else if (a == "--threads")
            thread_count = static_cast<int>(parse_number("--threads", v));
        else
            host_fatal_error("Unknown option %s (see --help)", a.c_str());
    }
    if (s.out.empty()) host_fatal_error("Option --out is required (see --help)");
    if ((rows >= 0) != (cols >= 0)) host_fatal_error("Options --rows and --cols go together");
    if (rows >= 0 && cells >= 0) host_fatal_error("Give either --cells or --rows and --cols");
    if (rows < 0) {
        if (cells < 0) cells = 1000000;
        rows = cols = std::max(1LL, std::llround(std::sqrt(static_cast<double>(cells))));
    }
    if (rows < 1 || cols < 1 || rows > 200000 || cols > 200000)
        host_fatal_error("Options --rows/--cols: %lld x %lld is outside 1 to 200000", rows, cols);
    s.rows = static_cast<int>(rows);
    s.cols = static_cast<int>(cols);
    if (s.regions < 1 || s.regions > 300)
        host_fatal_error("Option --regions: %d is outside 1 to 300", s.regions);
    if (s.steps < 1 || s.steps > 1000) host_fatal_error("Option --steps: %d is outside 1 to 1000", s.steps);
    if (s.neighbourhood > 100) host_fatal_error("Option --neighbourhood: %d is above 100", s.neighbourhood);
    if (!s.flood.empty() && s.flood != "depth" && s.flood != "probability")
        host_fatal_error("Option --flood: <%s> is neither depth nor probability", s.flood.c_str());
    if (s.hucs == 0) s.hucs = static_cast<int>(std::max(4LL, rows * cols / 65536));
    if (s.hucs < 1 || s.hucs > 20000) host_fatal_error("Option --hucs: %d is outside 1 to 20000", s.hucs);

    std::error_code ec;
    std::filesystem::create_directories(s.out, ec);
    if (ec) host_fatal_error("Cannot create directory <%s>: %s", s.out.c_str(), ec.message().c_str());
    s.out = std::filesystem::absolute(s.out).lexically_normal().string();
    while (s.out.size() > 1 && s.out.back() == '/') s.out.pop_back();

    // The scenario is complete once scenario.txt, written last, is there: an
    // earlier one goes first, and a failed run removes what it wrote.
    std::filesystem::remove(s.out + "/scenario.txt", ec);
    GDALAllRegister();
    try {
        write_scenario(s);
    } catch (...) {
        std::fprintf(stderr, "\n");  // after the progress line
        for (const std::string& path : written) std::filesystem::remove(path, ec);
        throw;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
