// The run record: everything one simulation owns, from set-up to finish.
#pragma once

#include <cstdint>
#include <vector>

#include "src/climate.h"
#include "src/devpressure.h"
#include "src/inputs.h"
#include "src/layers.h"
#include "src/redistribute.h"
#include "src/run_summary.h"
#include "src/settings.h"
#include "src/simulation.h"

struct Run {
    RunSettings settings;  // as the command line gave them; never changed after
    // The names of the rasters the layers are read from: the settings' names,
    // with the flood layers the flood stage chose.
    InputMapNames names;
    DevPressureSettings pressure;  // the settings' with the kernel for this grid
    LayerStore layers;
    SegmentGeometry geometry;
    RegionIndex index;
    PotentialModel model;
    ZoningEffects zoning;
    DemandTable demand;
    PatchLibrary patches;
    DevelopableCells developables;
    std::vector<int32_t> extra_cells;     // per region: cells converted beyond its demand
    FloodState floods;                    // with flood inputs only
    RedistributionMatrix redistribution;  // with a redistribution matrix only
    RunSummary summary;                   // with the summary option only
    uint64_t undeveloped_estimate = 0;
    int num_steps = 0;
};
