// Pictures written for people (plots), not maps: no grid, no history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An RGB picture, row by row from the top, three bytes per pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Writes `picture` as a PNG file at `path`: written under a temporary name in
// the same directory and renamed into place, so that the file is complete or
// left as it was. On false `error` says why.
bool host_write_png(const std::string& path, const Picture& picture, std::string& error);
