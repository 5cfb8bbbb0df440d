#include "src/layers.h"

#include "host/files.h"
#include "host/messages.h"
#include "host/raster.h"

void open_layer(Segment& layer, const SegmentGeometry& geometry, int cell_bytes,
                const char* failure_message) {
    if (segment_open(layer, host_tempfile(), raster_window_rows(), raster_window_cols(),
                     geometry.rows_per_segment, geometry.cols_per_segment, cell_bytes,
                     geometry.segments_in_memory) != 1)
        host_fatal_error("%s", _(failure_message));
}

void close_layers(LayerStore& layers) {
    // Closing order of the store; closing a layer that was never opened is a no-op.
    Segment* order[] = {
        &layers.developed,         &layers.subregions,  &layers.devpressure,
        &layers.probability,       &layers.predictors,  &layers.weight,
        &layers.zoning,            &layers.potential_subregions,
        &layers.adaptive_capacity, &layers.HUC,         &layers.adaptation,
        &layers.DDF_subregions,    &layers.flood_depth, &layers.HAND,
        &layers.flood_probability,
    };
    for (Segment* s : order) segment_close(*s);
}
