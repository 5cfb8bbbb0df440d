// Temporary files and generated names.
#pragma once

#include <string>

// A new unique file name inside the run's private temporary directory
// (created on first use under $TMPDIR or /tmp, mode 0700). The directory and
// everything in it is removed when the process ends, also after a fatal
// error or SIGINT/SIGTERM.
std::string host_tempfile();
// The private directory (created if needed).
std::string host_temp_directory();
// Removes the private directory now (also registered with atexit).
void host_remove_temp_directory();

// base + "_" + number zero-filled to `digits` digits (with `decimals`
// decimals when above 0): ("out", 3, 2, 0) -> "out_03".
std::string host_generate_basename(const std::string& base, double number, int digits, int decimals);
