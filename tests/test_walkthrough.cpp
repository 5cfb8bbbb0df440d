// The README's "Calibrate your own region", run word for word on the Plum
// Island data: every shell block of the section after the first (whose
// paths this test sets itself), in one shell, as a reader pastes them.
// Then the honest reference of a probability map: the uniform-share map,
// made here directly with GDAL, scores exactly its reference, and that
// reference is the one the hold-out table gives the probability map.
#include <gtest/gtest.h>

#include <gdal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/process.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

const std::string kPie = std::string(ORVANE_SOURCE_DIR) + "/../shared/data/pie";

// The fenced sh blocks of the README section headed `heading`, each without
// the indentation of its fence (as a Markdown reader shows it).
std::vector<std::string> shell_blocks(const std::string& readme, const std::string& heading) {
    std::vector<std::string> blocks;
    std::istringstream in(readme);
    std::string line, block, indent;
    bool in_section = false, in_block = false;
    while (std::getline(in, line)) {
        if (!in_block && line.rfind("#", 0) == 0) {
            if (in_section && line.rfind("### ", 0) != 0 && line.rfind("## ", 0) == 0) break;
            if (in_section && line.rfind("### ", 0) == 0) break;
            in_section = line == heading;
            continue;
        }
        if (!in_section) continue;
        const size_t text = line.find_first_not_of(' ');
        const std::string stripped = text == std::string::npos ? "" : line.substr(text);
        if (!in_block && stripped == "```sh") {
            in_block = true;
            indent = line.substr(0, text);
            block.clear();
        } else if (in_block && stripped == "```") {
            in_block = false;
            blocks.push_back(block);
        } else if (in_block) {
            block += (line.compare(0, indent.size(), indent) == 0 ? line.substr(indent.size()) : line) + "\n";
        }
    }
    return blocks;
}

std::vector<std::map<std::string, std::string>> csv_rows(const std::string& path) {
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(read_text(path));
    std::string line;
    std::vector<std::string> header;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ls(line);
        for (std::string f; std::getline(ls, f, ',');) fields.push_back(f);
        if (header.empty()) {
            header = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

std::vector<int32_t> read_band(const std::string& path, int& cols, int& rows, double geo[6],
                               std::string& wkt) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    cols = GDALGetRasterXSize(ds);
    rows = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, geo);
    wkt = GDALGetProjectionRef(ds);
    std::vector<int32_t> v(size_t(cols) * size_t(rows));
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    if (GDALRasterIO(band, GF_Read, 0, 0, cols, rows, v.data(), cols, rows, GDT_Int32, 0, 0) != CE_None)
        v.clear();
    for (int32_t& x : v)
        if (has_nodata && x == int32_t(nodata)) x = INT32_MIN;
    GDALClose(ds);
    return v;
}

}  // namespace

TEST(Walkthrough, CalibrateYourOwnRegionRunsAsWrittenAndItsReferencesAreHonest) {
    if (!fs::exists(kPie + "/lu_pie_1985.tif"))
        GTEST_SKIP() << "the Plum Island data is not at " << kPie << " (see ../shared/data/pie/README.md)";
    if (host_find_program("gdal_calc.py").empty())
        GTEST_SKIP()
            << "gdal_calc.py is not installed (Debian gdal-bin; scripts/install-deps.sh installs it)";
    const std::vector<std::string> blocks = shell_blocks(
        read_text(std::string(ORVANE_SOURCE_DIR) + "/README.md"), "### Calibrate your own region");
    ASSERT_GE(blocks.size(), 5u) << "the README section lost its commands";
    TempMapset work;
    std::string script = "set -euo pipefail\nexport PATH='" + std::string(ORVANE_TOOLS_DIR) +
                         "':\"$PATH\"\npie='" + fs::canonical(kPie).string() + "'\ncd '" + work.dir +
                         "'\nexport VESKAR_MAPSETS=\"$PWD:$pie\"\n";
    for (size_t i = 1; i < blocks.size(); ++i) script += blocks[i];
    write_text(work.path("walkthrough.sh"), script);
    std::string out;
    ASSERT_EQ(host_run_program({"/bin/bash", work.path("walkthrough.sh")}, out), 0) << script << "\n" << out;
    for (const char* made : {"holdout.csv", "holdout.png", "best.scenario", "projection.scenario",
                             "calibration.csv", "hindcast.csv"})
        EXPECT_TRUE(file_exists(work.path(made))) << made;

    // The hold-out table: the probability map against the uniform-share
    // map of its quantity, the hard maps against random allocation.
    std::map<std::string, double> probability_reference;
    for (const auto& row : csv_rows(work.path("holdout.csv"))) {
        const std::string& map = row.at("map");
        if (map == "probability") {
            EXPECT_EQ(row.at("reference"), "uniform_share");
            probability_reference[row.at("factor")] = std::stod(row.at("reference_figure_of_merit"));
        } else if (map == "most_likely" || map.rfind("replicate", 0) == 0) {
            EXPECT_EQ(row.at("reference"), "random_allocation") << map;
        }
    }
    ASSERT_EQ(probability_reference.size(), 9u);

    // Out of sample, at every scale from one cell to 256: the probability
    // map beats the uniform-share map and the most-likely map beats random
    // allocation of its quantity.
    int judged = 0;
    for (const auto& row : csv_rows(work.path("holdout.csv"))) {
        if (row.at("map") != "probability" && row.at("map") != "most_likely") continue;
        EXPECT_GT(std::stod(row.at("skill")), 1.0) << row.at("map") << " at factor " << row.at("factor");
        ++judged;
    }
    EXPECT_EQ(judged, 18);
    // The hindcast from 1985, forest -> built: the most-likely map above
    // random allocation at every factor.
    int hindcast = 0;
    for (const auto& row : csv_rows(work.path("hindcast.csv"))) {
        EXPECT_GT(std::stod(row.at("skill")), 1.0) << "hindcast at factor " << row.at("factor");
        EXPECT_EQ(row.at("reference"), "random_allocation");
        ++hindcast;
    }
    EXPECT_EQ(hindcast, 9);

    // The uniform-share map itself, made here: every cell undeveloped in
    // 1991 gets the probability map's total share over their number.
    int cols = 0, rows = 0;
    double geo[6];
    std::string wkt;
    const std::vector<int32_t> start = read_band(work.path("dev1991.tif"), cols, rows, geo, wkt);
    int64_t candidates = 0;
    for (int32_t v : start) candidates += v == 0;
    ASSERT_GT(candidates, 0);
    // The hold-out's quantity: the observed new development 1991 -> 1999,
    // which the hold-out gives as demand and the ensemble meets.
    const std::vector<int32_t> end = read_band(work.path("dev1999.tif"), cols, rows, geo, wkt);
    int64_t observed = 0;
    for (size_t i = 0; i < start.size(); ++i) observed += start[i] == 0 && end[i] == 1;
    EXPECT_EQ(observed, 3247);
    const float share = float(double(observed) / double(candidates));
    std::vector<float> uniform(start.size(), std::nanf(""));
    for (size_t i = 0; i < start.size(); ++i)
        if (start[i] != INT32_MIN) uniform[i] = start[i] == 0 ? share : 0.0f;
    GDALDriverH gtiff = GDALGetDriverByName("GTiff");
    GDALDatasetH ds =
        GDALCreate(gtiff, work.path("uniform.tif").c_str(), cols, rows, 1, GDT_Float32, nullptr);
    GDALSetGeoTransform(ds, geo);
    GDALSetProjection(ds, wkt.c_str());
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, std::nan(""));
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, rows, uniform.data(), cols, rows, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    ASSERT_EQ(host_run_program({std::string(ORVANE_TOOLS_DIR) + "/orvane-validate", "start=dev1991",
                                "reference=dev1999", "simulated=uniform", "simulated_format=probability",
                                "factors=1,2,4,8,16,32,64,128,256", "output=uniform.csv", "--quiet"},
                               out),
              0)
        << out;
    int compared = 0;
    for (const auto& row : csv_rows(work.path("uniform.csv"))) {
        const double fom = std::stod(row.at("figure_of_merit"));
        const double reference = std::stod(row.at("reference_figure_of_merit"));
        EXPECT_NEAR(fom, reference, 1e-6) << "factor " << row.at("factor");
        EXPECT_NEAR(std::stod(row.at("skill")), 1.0, 1e-5) << "factor " << row.at("factor");
        // The same quantity over the same candidates: the reference the
        // hold-out table gave the probability map.
        EXPECT_NEAR(reference, probability_reference.at(row.at("factor")), 1e-6)
            << "factor " << row.at("factor");
        ++compared;
    }
    EXPECT_EQ(compared, 9);
}
