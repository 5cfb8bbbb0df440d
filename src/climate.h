// Flood scenarios. Only the records the run's set-up reads are here so far;
// the flood algorithms themselves are not part of this version, and a run
// asking for them is refused at set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FloodMapEntry {
    int32_t step = 0;
    float probability = 0;
    std::string map_name;
};

struct FloodInputs {
    std::string filename;
    std::string separator;
    std::vector<FloodMapEntry> entries;
    int32_t num_entries = 0;
    std::vector<float> probabilities;
    int32_t num_probabilities = 0;
    std::vector<int32_t> steps;
    int32_t num_flood_steps = 0;
    bool depth_maps = false;
};
