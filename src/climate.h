// Flood scenarios: the flood inputs of each step and the HUC boxes, flood
// depth and damage, and the flood log. The readers of the flood maps file and
// the depth-damage functions file are with the other CSV readers in inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/layers.h"
#include "src/map.h"

// ---- Flood inputs ------------------------------------------------------------

struct FloodMapEntry {
    int32_t step = 0;       // 0-based (the file counts from 1)
    float probability = 0;  // depth form only
    std::string map_name;
    long line_number = 0;  // of the flood maps file, for messages
};

struct FloodInputs {
    std::string filename;
    std::string separator;
    std::vector<FloodMapEntry> entries;  // data lines in file order
    int32_t num_entries = 0;
    std::vector<float> probabilities;  // depth form: distinct, ascending
    int32_t num_probabilities = 0;
    std::vector<int32_t> steps;  // distinct steps with maps, ascending
    int32_t num_flood_steps = 0;
    bool depth_maps = false;  // depth form (3 columns) or probability form (2)
};

// Inclusive cell bounds of one HUC's cells that take part in the simulation.
struct HucBox {
    int32_t north_row = 0;
    int32_t south_row = 0;
    int32_t east_col = 0;
    int32_t west_col = 0;
};

struct HucBoxes {
    int32_t num_boxes = 0;
    int32_t capacity = 0;  // 100 at first, doubled when full
    StringMap box_index;   // HUC index -> index into boxes
    std::vector<HucBox> boxes;
};

// Opens the flood layer of the file's form: `flood_depth` with one float per
// event probability, or `flood_probability`.
void init_flood_segment(const FloodInputs& inputs, LayerStore& layers, const SegmentGeometry& geometry);
// One box per HUC index, over the cells whose `developed` and HUC are not null.
void create_bboxes(Segment& huc_layer, Segment& developed_layer, HucBoxes& boxes);
// Box of a HUC index; none for a HUC without simulated cells.
const HucBox* find_huc_box(const HucBoxes& boxes, int32_t huc);

// Load the step's rasters when the file lists the step; otherwise the last
// listed step's maps and HUC probabilities stay in force.
void update_flood_depth(int step, const FloodInputs& inputs, LayerStore& layers, StringMap& huc_flood_map);
void update_flood_probability(int step, const FloodInputs& inputs, LayerStore& layers,
                              StringMap& huc_flood_map);

// ---- Depth and damage --------------------------------------------------------

// Where the depth-damage region of a cell comes from; the values are the
// codes the run has always used for them.
enum class DDFRegionSource : int32_t {
    single = -3,                // no ddf_subregions: one region "1" for every cell
    subregions = 0,             // the subregions raster
    potential_subregions = -1,  // the subregions_potential raster
    own_raster = -2,            // a raster of its own, the DDF_subregions layer
};

struct DepthDamageFunctions {
    std::string filename;
    std::vector<std::vector<double>> damage;  // [DDF region][depth level], percent
    std::vector<double> depths;               // depth levels in header order
    int32_t num_depths = 0;
    int32_t num_ddf_regions = 0;
    std::string separator;
    std::vector<bool> has_ddf;  // [DDF region]: a row was read
    DDFRegionSource source = DDFRegionSource::single;
};

// The source for the run's options, compared as text: no `ddf_subregions`
// answer, the `subregions` answer, the `subregions_potential` answer (when
// given), or any other raster.
DDFRegionSource choose_ddf_region_source(const std::string& ddf_subregions, const std::string& subregions,
                                         const std::string& subregions_potential);
// The map the depth-damage file's region ids are read against. For the single
// source it first stores the one region "1" with index 0 in ddf_region_map.
const StringMap& select_ddf_region_map(DDFRegionSource source, const StringMap& region_map,
                                       const StringMap& potential_region_map, StringMap& ddf_region_map);

int32_t get_DDF_region_index(LayerStore& layers, const DepthDamageFunctions& ddf, int row, int col);
// Damage fraction of the first depth level above the depth (no interpolation).
float depth_to_damage(float depth, int32_t ddf_region, const DepthDamageFunctions& ddf);
// Adapted to a return period a: withstands floods of probability 1 / a and more.
bool is_adapted(Segment& adaptation_layer, float r, int row, int col);
float get_damage(LayerStore& layers, const DepthDamageFunctions& ddf, float r, float depth, int row, int col);

// Draws whether the HUC floods (one draw when its probability is above 0);
// on true, r is the flood's event probability.
bool generate_flood(const StringMap& huc_flood_map, int32_t huc, float& r);
// Probability form: water level of a flood of probability r over the box, the
// given percentile of the HAND values of the cells it reaches; 0 when none.
float get_max_HAND(LayerStore& layers, const HucBox& box, float r, std::vector<float>& hand_values_buffer,
                   float hand_percentile);
// Depth form: the depth of the most frequent mapped event still rarer than r.
float get_depth(Segment& flood_depth_layer, float r, int row, int col, std::vector<float>& depth_buffer,
                const FloodInputs& inputs);
// Probability form: water above the cell's HAND.
float get_depth_flood_level(Segment& HAND_layer, float level, int row, int col);

// ---- Flood response ----------------------------------------------------------

// Two lines over the adaptive capacity: damage above the line makes the
// households retreat. The resilience line applies above capacity 0.
struct FloodResponse {
    float resil_a = 0;
    float resil_b = 0;
    float vuln_a = 0;
    float vuln_b = 0;
    float stddev = 0;  // of the Gaussian adjustment of capacity and damage
};

enum class FloodAction : int32_t { retreat = 0, adapt = 1, stay = 2 };

// The return periods a household adapts to, in the order tried.
inline constexpr int32_t adaptation_levels[] = {2, 5, 10, 20, 50, 100};

// `values` in the order vuln_a, vuln_b, resil_a, resil_b.
void initialize_flood_response(FloodResponse& response, const std::vector<double>& values, float stddev);
// One gauss_xy pair unless stddev is 0; a damage equal to the line never retreats.
FloodAction flood_response(float damage, float adaptive_capacity, const FloodResponse& response);
// Protects the cell against floods of probability r: the first adaptation
// level above 1 / r, else 100.
void adapt(Segment& adaptation_layer, float r, int row, int col);
void stay(Segment& adaptation_layer, int row, int col);

// ---- Flood log ---------------------------------------------------------------

struct FloodLog {
    std::vector<int32_t> log_steps;        // 0-based step
    std::vector<int32_t> log_hucs;         // HUC index
    std::vector<float> log_probabilities;  // event probability r
    int32_t log_count = 0;
};

void initialize_flood_log(FloodLog& log, size_t capacity);
void log_flood(FloodLog& log, int32_t step, int32_t huc, float r);
// Ends the run when the log file could not be written at the end: called at
// set-up so that a long run does not fail at its very end.
void check_flood_log_file(const std::string& filename);
// "step,HUC raster value,r" per flood, no header; written whole or not at all.
void write_flood_log(const FloodLog& log, const std::string& filename, const StringMap& huc_map);

// ---- The run's flood state -----------------------------------------------------

struct FloodState {
    FloodInputs inputs;
    HucBoxes boxes;
    DepthDamageFunctions ddf;
    FloodLog log;
    FloodResponse response;
    float hand_percentile = 0;       // probability form only
    std::vector<float> hand_values;  // reused by every HUC's water level
};
