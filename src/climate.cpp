// Flood scenarios: the flood layers of each step and the HUC boxes, flood
// depth and damage of one cell, and the flood log.
#include "src/climate.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/messages.h"
#include "host/rand48.h"
#include "host/raster.h"
#include "host/segment.h"
#include "src/random.h"
#include "src/utils.h"

namespace {

// Membership is tested by binary search, so inputs.steps must be in ascending order. The two
// update functions return at once on a step that is not listed, which leaves the layers and HUC
// probabilities of the last flood step in force.
bool is_flood_step(int step, const FloodInputs& inputs) {
    return std::binary_search(inputs.steps.begin(), inputs.steps.end(), step);
}

// The first entry in file order with this step (and, in the depth form, this
// probability); read_flood_file has made sure that there is one.
const FloodMapEntry& find_entry(const FloodInputs& inputs, int step, const float* probability) {
    // Passing null for probability matches on the step alone. Otherwise the floats are compared
    // exactly, so the caller must pass the very value stored in the entry, not a recomputed one.
    for (const FloodMapEntry& e : inputs.entries)
        if (e.step == step && (!probability || e.probability == *probability)) return e;
    // Steps count from 0 inside the program and from 1 in messages, hence step + 1.
    host_fatal_error("No flood map for step %d in <%s>", step + 1, inputs.filename.c_str());
}

// Every HUC of the map gets the same flood probability.
void set_all_huc_probabilities(StringMap& huc_flood_map, float probability) {
    // The loop overwrites values under keys that already exist, so no entry is added while the map
    // is being walked. An empty map stays empty.
    StringMapIter it = map_iter_();
    while (const char* key = map_next_(huc_flood_map, it))
        map_set_(huc_flood_map, key, &probability, sizeof probability);
}

// Value pointers of huc_flood_map by HUC index. Stored values never move, so
// the pointers stay valid while entries are added.
struct HucProbabilities {
    StringMap& map;
    std::vector<float*> by_index;

    explicit HucProbabilities(StringMap& m) : map(m) {
        // The array is sized once, from the entries present at construction. An index from 0 to
        // entry_count - 1 that is not a key keeps a null pointer until raise() fills it in.
        by_index.assign(m.entry_count, nullptr);
        for (uint32_t h = 0; h < m.entry_count; h++)
            by_index[h] = static_cast<float*>(map_get_int_(m, static_cast<int32_t>(h)));
    }

    // A cell of `huc` with flood probability `value`: the HUC keeps the
    // largest value; a HUC not yet in the map starts with this one.
    void raise(int32_t huc, float value) {
        // An index outside the array, negative ones included, falls back to a map lookup on each
        // call, so it gives the same result, just more slowly.
        float* p = huc >= 0 && size_t(huc) < by_index.size() ? by_index[huc] : nullptr;
        if (!p) p = static_cast<float*>(map_get_int_(map, huc));
        if (!p) {
            // The map is asked for the value again after the insert, because the pointer to keep
            // is the one to the stored value, not to the local argument.
            map_set_int_(map, huc, &value, sizeof value);
            p = static_cast<float*>(map_get_int_(map, huc));
            if (huc >= 0 && size_t(huc) < by_index.size()) by_index[huc] = p;
            return;
        }
        // With cells of 0.1, 0.3 and 0.2 in one HUC, the stored value goes to 0.1, then 0.3, and
        // stays there.
        if (value > *p) *p = value;
    }
};

}  // namespace

// ---- Flood layers ------------------------------------------------------------

void init_flood_segment(const FloodInputs& inputs, LayerStore& layers, const SegmentGeometry& geometry) {
    layers.flood_depth_maps = inputs.depth_maps;
    layers.flood_depth_count = inputs.num_probabilities;
    // This is a copy: use_climate is switched on for the layer queries below and nothing is
    // written back to the store.
    LayerUseFlags flags = layers;
    flags.use_climate = true;
    // The table decides which flood layer the run needs and how many bytes a cell takes. Entries
    // for other uses are passed over, so their segments are left as they are.
    for (const LayerRow& entry : layer_table) {
        const bool flood_map = entry.use == LayerUse::flood_depth || entry.use == LayerUse::flood_probability;
        if (flood_map && layer_in_use(entry, flags))
            open_layer(layers.*entry.member, geometry, layer_cell_bytes(entry, flags), entry.open_failure);
    }
}

// Builds the smallest box around the developed cells of each HUC in one pass over the map. Cells
// with a null in either layer are skipped, so a HUC without developed cells gets no box and
// find_huc_box returns null for it.
void create_bboxes(Segment& huc_layer, Segment& developed_layer, HucBoxes& boxes) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    if (boxes.capacity < 100) boxes.capacity = 100;
    boxes.boxes.reserve(size_t(boxes.capacity));
    // Neighbouring cells mostly share their HUC: remember the last box.
    int32_t last_huc = RASTER_INT_NULL;
    // -1 forces a map lookup for the first usable cell, before there is any box to remember.
    int32_t last_box = -1;
    for (int row = 0; row < rows; row++) {
        for (int col = 0; col < cols; col++) {
            const int32_t developed = segment_get_value<int32_t>(developed_layer, row, col);
            if (raster_is_c_null_value(&developed)) continue;
            const int32_t huc = segment_get_value<int32_t>(huc_layer, row, col);
            if (raster_is_c_null_value(&huc)) continue;
            if (huc != last_huc || last_box < 0) {
                const int32_t* found = map_get_int_value(boxes.box_index, huc);
                if (!found) {
                    if (boxes.num_boxes == boxes.capacity) {
                        boxes.capacity *= 2;
                        boxes.boxes.reserve(size_t(boxes.capacity));
                    }
                    // A new box covers just the current cell, with both rows and both columns
                    // equal. Its position in the vector equals num_boxes before the increment, and
                    // that is the index stored in the map.
                    boxes.boxes.push_back({row, row, col, col});
                    map_set_int_value(boxes.box_index, huc, boxes.num_boxes);
                    last_huc = huc;
                    last_box = boxes.num_boxes++;
                    continue;
                }
                last_huc = huc;
                last_box = *found;
            }
            // The reference is taken afresh for each cell, since push_back above may move the
            // boxes to new memory.
            HucBox& box = boxes.boxes[size_t(last_box)];
            box.north_row = std::min(box.north_row, row);
            box.south_row = std::max(box.south_row, row);
            box.west_col = std::min(box.west_col, col);
            box.east_col = std::max(box.east_col, col);
        }
    }
}

// The pointer refers into boxes.boxes, so it must not be kept across a later create_bboxes call on
// the same boxes, which may add to the vector.
const HucBox* find_huc_box(const HucBoxes& boxes, int32_t huc) {
    const int32_t* index = map_get_int_value(boxes.box_index, huc);
    if (!index || *index < 0 || *index >= boxes.num_boxes) return nullptr;
    return &boxes.boxes[size_t(*index)];
}

// Loads one depth raster per probability into a single layer and gives the HUCs already in
// huc_flood_map the largest probability. HUCs missing from the map are not added here, unlike in
// update_flood_probability, so the map needs its keys beforehand.
void update_flood_depth(int step, const FloodInputs& inputs, LayerStore& layers, StringMap& huc_flood_map) {
    if (!is_flood_step(step, inputs)) return;
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const size_t P = size_t(inputs.num_probabilities);

    // The P rasters are open together because a layer row can be stored only once the same row of
    // each of them has been read.
    std::vector<InputRaster> rasters;
    rasters.reserve(P);
    for (size_t k = 0; k < P; k++) {
        const FloodMapEntry& e = find_entry(inputs, step, &inputs.probabilities[k]);
        rasters.emplace_back(e.map_name);
        host_verbose_message("Loading flood depth raster %s", e.map_name.c_str());
    }

    std::vector<std::vector<float>> raster_rows(P, std::vector<float>(size_t(cols)));
    // Depths of one cell lie side by side: with P = 3, column 2 and probability 1 land at 2 * 3 +
    // 1 = 7. get_depth reads a cell back in this order.
    std::vector<float> layer_row(size_t(cols) * P);
    for (int row = 0; row < rows; row++) {
        for (size_t k = 0; k < P; k++) {
            raster_get_row(rasters[k].fd, raster_rows[k].data(), row, CELL_FLOAT);
            // Each cell holds its P depths in ascending order of probability.
            for (size_t col = 0; col < size_t(cols); col++) layer_row[col * P + k] = raster_rows[k][col];
        }
        segment_put_row(layers.flood_depth, layer_row.data(), row);
    }

    // The probabilities ascend, so the last is the largest. generate_flood compares its draw with
    // this value, and get_depth then picks the depth that belongs to the draw.
    set_all_huc_probabilities(huc_flood_map, P > 0 ? inputs.probabilities[P - 1] : 0.0f);
}

void update_flood_probability(int step, const FloodInputs& inputs, LayerStore& layers,
                              StringMap& huc_flood_map) {
    if (!is_flood_step(step, inputs)) return;
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();

    // The reset has to come before the cells are read: raise() only ever increases a value, so
    // without it a HUC would keep a higher probability from an earlier flood step.
    set_all_huc_probabilities(huc_flood_map, 0.0f);
    const FloodMapEntry& e = find_entry(inputs, step, nullptr);
    InputRaster raster(e.map_name);
    host_verbose_message("Loading flood probability raster %s", e.map_name.c_str());

    HucProbabilities hucs(huc_flood_map);
    std::vector<float> values(static_cast<size_t>(cols));
    std::vector<int32_t> huc_row(static_cast<size_t>(cols));
    for (int row = 0; row < rows; row++) {
        raster_get_row(raster.fd, values.data(), row, CELL_FLOAT);
        // The HUC layer must be filled before this runs, as it tells which HUC each probability
        // counts towards.
        segment_get_row(layers.HUC, huc_row.data(), row);
        for (int col = 0; col < cols; col++) {
            // Cells outside the simulation hold null in the HUC layer.
            if (raster_is_f_null_value(&values[col]) || raster_is_c_null_value(&huc_row[col])) continue;
            hucs.raise(huc_row[col], values[col]);
        }
        // The row is stored as read, nulls and cells outside the simulation included. get_max_HAND
        // skips the nulls when it reads them back.
        segment_put_row(layers.flood_probability, values.data(), row);
    }
}

// ---- Depth-damage regions ------------------------------------------------------

DDFRegionSource choose_ddf_region_source(const std::string& ddf_subregions, const std::string& subregions,
                                         const std::string& subregions_potential) {
    if (ddf_subregions.empty()) return DDFRegionSource::single;
    // The raster names are compared as text. A match means the regions are already held in another
    // layer, which get_DDF_region_index then reads; if both names match, subregions wins.
    if (ddf_subregions == subregions) return DDFRegionSource::subregions;
    if (!subregions_potential.empty() && ddf_subregions == subregions_potential)
        return DDFRegionSource::potential_subregions;
    return DDFRegionSource::own_raster;
}

// Returns a reference to one of the maps passed in, so the result lives no longer than that
// argument.
const StringMap& select_ddf_region_map(DDFRegionSource source, const StringMap& region_map,
                                       const StringMap& potential_region_map, StringMap& ddf_region_map) {
    switch (source) {
    case DDFRegionSource::subregions:
        return region_map;
    case DDFRegionSource::potential_subregions:
        return potential_region_map;
    case DDFRegionSource::single:
        // With a single region, raster value 1 maps to index 0, the index get_DDF_region_index
        // returns for each cell in that case.
        map_set_int_value(ddf_region_map, 1, 0);
        return ddf_region_map;
    case DDFRegionSource::own_raster:
        break;
    }
    return ddf_region_map;
}

// The layer read here must agree with the map chosen by select_ddf_region_map for the same source,
// since the cell value is used directly as an index into ddf.damage.
int32_t get_DDF_region_index(LayerStore& layers, const DepthDamageFunctions& ddf, int row, int col) {
    switch (ddf.source) {
    case DDFRegionSource::subregions:
        return segment_get_value<int32_t>(layers.subregions, row, col);
    case DDFRegionSource::potential_subregions:
        return segment_get_value<int32_t>(layers.potential_subregions, row, col);
    case DDFRegionSource::own_raster:
        return segment_get_value<int32_t>(layers.DDF_subregions, row, col);
    case DDFRegionSource::single:
        break;
    }
    return 0;
}

// ---- Depth and damage ------------------------------------------------------------

float depth_to_damage(float depth, int32_t ddf_region, const DepthDamageFunctions& ddf) {
    // Only cells inside the simulation are damaged, and each has a region.
    if (ddf_region < 0 || size_t(ddf_region) >= ddf.damage.size() || ddf.num_depths < 1)
        host_fatal_error("Depth-damage region index %d outside the %d regions of <%s>", ddf_region,
                         ddf.num_ddf_regions, ddf.filename.c_str());
    const std::vector<double>& damage = ddf.damage[size_t(ddf_region)];
    // The first table depth strictly above the water depth decides, without interpolation. With
    // depths 1, 2, 3 and damages 10, 20, 30, a depth of 1.5 gives 20 / 100 = 0.2, and so does
    // exactly 1.
    for (int i = 0; i < ddf.num_depths; i++)
        if (ddf.depths[size_t(i)] > static_cast<double>(depth))
            return static_cast<float>(damage[size_t(i)] / 100);
    // Water at or above the last table depth gets the last damage value: in the same table, a
    // depth of 5 gives 0.3.
    return static_cast<float>(damage[size_t(ddf.num_depths - 1)] / 100);
}

bool is_adapted(Segment& adaptation_layer, float r, int row, int col) {
    const int32_t a = segment_get_value<int32_t>(adaptation_layer, row, col);
    // Null and 0, the value stay() writes, both mean no adaptation. Testing for 0 here also keeps
    // it out of the division below.
    if (raster_is_c_null_value(&a) || a == 0) return false;
    // A level is a return period: a cell adapted to level 100 withstands floods with r of 0.01 or
    // more, such as 0.05, but not a rarer one of 0.005.
    return static_cast<double>(r) >= 1.0 / a;
}

float get_damage(LayerStore& layers, const DepthDamageFunctions& ddf, float r, float depth, int row,
                 int col) {
    // Written as !(depth > 0) so that a NaN depth also counts as dry. Dry and adapted cells leave
    // before the region lookup, which could otherwise end the run for a cell without a valid
    // region.
    if (!(depth > 0) || is_adapted(layers.adaptation, r, row, col)) return 0;
    return depth_to_damage(depth, get_DDF_region_index(layers, ddf, row, col), ddf);
}

bool generate_flood(const StringMap& huc_flood_map, int32_t huc, float& r) {
    const float* p = map_get_int_float_value(huc_flood_map, huc);
    // A HUC that is missing or has probability 0 uses up no random number, so changing this test
    // would shift the random sequence for the draws that follow.
    if (!p || !(*p > 0)) return false;
    const double u = host_drand48();
    if (u > *p) return false;
    r = static_cast<float>(u);
    return true;
}

// Estimates the water level of a flood as a percentile of the HAND values in the box, taken over
// cells whose flood probability is at least r. get_depth_flood_level turns such a level into a
// cell's depth.
float get_max_HAND(LayerStore& layers, const HucBox& box, float r, std::vector<float>& hand_values_buffer,
                   float hand_percentile) {
    // Box edges are inclusive, hence the + 1: rows 3 to 5 and columns 2 to 4 make 3 * 3 = 9 cells.
    // The buffer never shrinks, so only its first count values belong to this call.
    const size_t cells = size_t(box.south_row - box.north_row + 1) * size_t(box.east_col - box.west_col + 1);
    if (hand_values_buffer.size() < cells) hand_values_buffer.resize(cells);
    uint64_t count = 0;
    for (int row = box.north_row; row <= box.south_row; row++) {
        for (int col = box.west_col; col <= box.east_col; col++) {
            // Every cell of the box counts, whichever HUC it belongs to.
            const float p = segment_get_value<float>(layers.flood_probability, row, col);
            if (raster_is_f_null_value(&p) || !(p >= r)) continue;
            const float hand = segment_get_value<float>(layers.HAND, row, col);
            if (raster_is_f_null_value(&hand)) continue;
            hand_values_buffer[count++] = hand;
        }
    }
    if (count == 0) return 0;
    // The percentile is cut to a whole number, so 97.5 is used as 97.
    return get_percentile(hand_values_buffer.data(), count, static_cast<int>(hand_percentile));
}

float get_depth(Segment& flood_depth_layer, float r, int row, int col, std::vector<float>& depth_buffer,
                const FloodInputs& inputs) {
    const int P = inputs.num_probabilities;
    if (depth_buffer.size() < size_t(P)) depth_buffer.resize(size_t(P));
    segment_get(flood_depth_layer, depth_buffer.data(), row, col);
    // A null at the lowest probability makes the cell dry for any r, even if depths for higher
    // probabilities exist.
    if (raster_is_f_null_value(&depth_buffer[0])) return 0;
    // Searches downwards for the largest probability strictly below r. With 0.01, 0.1 and 0.5, r =
    // 0.3 takes the depth for 0.1, and r = 0.005, below them all, falls through to the depth for
    // 0.01.
    for (int i = P - 1; i >= 0; i--) {
        if (r > inputs.probabilities[size_t(i)]) {
            const float depth = depth_buffer[size_t(i)];
            return raster_is_f_null_value(&depth) ? 0 : depth;
        }
    }
    return depth_buffer[0];
}

float get_depth_flood_level(Segment& HAND_layer, float level, int row, int col) {
    const float hand = segment_get_value<float>(HAND_layer, row, col);
    if (raster_is_f_null_value(&hand)) return 0;
    // A level of 3 puts 2 of water on a cell with HAND 1, and none on a cell with HAND 4, where
    // the difference is negative.
    const float depth = level - hand;
    return depth > 0 ? depth : 0;
}

// ---- Flood response ----------------------------------------------------------------

void initialize_flood_response(FloodResponse& response, const std::vector<double>& values, float stddev) {
    if (values.size() != 4)
        host_fatal_error(_("Option <%s> takes exactly 4 values (%zu given)"), "response_func", values.size());
    // The order of the four values is fixed: slope and intercept of the line for capacity at or
    // below zero, then slope and intercept of the line for capacity above zero.
    response.vuln_a = static_cast<float>(values[0]);
    response.vuln_b = static_cast<float>(values[1]);
    response.resil_a = static_cast<float>(values[2]);
    response.resil_b = static_cast<float>(values[3]);
    response.stddev = stddev;
}

FloodAction flood_response(float damage, float adaptive_capacity, const FloodResponse& response) {
    double capacity_adjustment = 0;
    double damage_adjustment = 0;
    // One call supplies both random adjustments. With stddev 0 no random numbers are drawn and the
    // response follows from the inputs alone.
    if (response.stddev != 0) gauss_xy(0, response.stddev, &capacity_adjustment, &damage_adjustment);
    const double capacity = adaptive_capacity + capacity_adjustment;
    const double d = damage + damage_adjustment;
    // The adjusted capacity picks the line, so noise can move a cell near zero to the other
    // branch. With resil_a 0.5, resil_b 0.4 and capacity 0.4 the line is at 0.6: damage 0.7
    // retreats, 0.5 adapts.
    if (capacity > 0) {
        const double line = response.resil_b + response.resil_a * capacity;
        return d > line ? FloodAction::retreat : FloodAction::adapt;
    }
    const double line = response.vuln_b + response.vuln_a * capacity;
    return d > line ? FloodAction::retreat : FloodAction::stay;
}

void adapt(Segment& adaptation_layer, float r, int row, int col) {
    const float period = 1.0f / r;
    // Used when no candidate exceeds the period, which includes r = 0, where the division gives
    // infinity.
    int32_t level = 100;
    for (int32_t candidate : adaptation_levels) {
        // Takes the first candidate, in array order, strictly above the period: r = 0.05 gives a
        // period of 20, so a level of exactly 20 is passed over. is_adapted then finds the cell
        // protected against this same flood.
        if (static_cast<float>(candidate) > period) {
            level = candidate;
            break;
        }
    }
    segment_put_value<int32_t>(adaptation_layer, row, col, level);
}

void stay(Segment& adaptation_layer, int row, int col) {
    segment_put_value<int32_t>(adaptation_layer, row, col, 0);
}

// ---- Flood log -------------------------------------------------------------------

void initialize_flood_log(FloodLog& log, size_t capacity) {
    log.log_steps.clear();
    log.log_hucs.clear();
    log.log_probabilities.clear();
    log.log_steps.reserve(capacity);
    log.log_hucs.reserve(capacity);
    log.log_probabilities.reserve(capacity);
    log.log_count = 0;
}

// One flood is one entry at the same position in three vectors, and log_count must grow with them
// because write_flood_log uses it as the loop limit.
void log_flood(FloodLog& log, int32_t step, int32_t huc, float r) {
    log.log_steps.push_back(step);
    log.log_hucs.push_back(huc);
    log.log_probabilities.push_back(r);
    log.log_count++;
}

void check_flood_log_file(const std::string& filename) {
    std::string error;
    if (!host_check_file_creatable(filename, error))
        host_fatal_error(_("Cannot create flood log file <%s>: %s"), filename.c_str(), error.c_str());
}

void write_flood_log(const FloodLog& log, const std::string& filename, const StringMap& huc_map) {
    // HUC raster value by HUC index.
    std::vector<int32_t> huc_ids(huc_map.entry_count, 0);
    // Marks the indices that received a raster value, since 0 in huc_ids could be either a real
    // HUC value or the initial filler.
    std::vector<bool> known(huc_map.entry_count, false);
    StringMapIter it = map_iter_();
    while (const char* key = map_next_(huc_map, it)) {
        const int32_t* index = map_get_str_int_value(huc_map, key);
        if (!index || *index < 0 || uint32_t(*index) >= huc_map.entry_count) continue;
        // The map goes from raster value, held as decimal text, to index. This loop inverts it, so
        // that the log shows the values of the HUC raster.
        huc_ids[size_t(*index)] = static_cast<int32_t>(std::strtol(key, nullptr, 10));
        known[size_t(*index)] = true;
    }

    std::string text;
    // Lines follow the order of logging, as step, HUC value and probability: step 3, HUC 1204 and
    // r = 0.05 give "3,1204,0.0500". The text is complete before the file is written, so an
    // unknown HUC ends the run without a partial log.
    for (int32_t i = 0; i < log.log_count; i++) {
        const int32_t huc = log.log_hucs[size_t(i)];
        if (huc < 0 || size_t(huc) >= known.size() || !known[size_t(huc)])
            host_fatal_error("Flood log: HUC index %d has no HUC raster value", huc);
        text += host_format("%d,%d,%.4f\n", log.log_steps[size_t(i)], huc_ids[size_t(huc)],
                            static_cast<double>(log.log_probabilities[size_t(i)]));
    }
    std::string error;
    if (!host_write_text_file(filename, text, error))
        host_fatal_error(_("Cannot write flood log file <%s>: %s"), filename.c_str(), error.c_str());
}
