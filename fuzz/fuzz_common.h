// Shared pieces of the fuzz harnesses: a private mapset directory, the input
// written to a file there, and fatal errors taken as the clean end they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/messages.h"
#include "src/map.h"

// The private mapset (made once, also the search path); inputs go there.
const std::string& fuzz_dir();
// Writes the bytes to `name` in the private mapset and returns its path.
std::string fuzz_write(const std::string& name, const uint8_t* data, size_t size);
// The subregions of the demo and of most fixtures: ids 1 to 4.
const StringMap& fuzz_regions();

// Runs `body`; a fatal error is a clean end of a run, not a finding.
template <class Body>
void fuzz_run(Body body) {
    try {
        body();
    } catch (const host::FatalError&) {}
}
