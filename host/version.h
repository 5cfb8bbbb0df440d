// What --version prints: the program's version, the GDAL library it runs
// with and how it was built.
#pragma once

#include <string>

// "orvane 0.1.0\nGDAL 3.6.2, released 2023/01/02\nbuild type: Release\n"
std::string host_version_text();
// Orvane's version, as the build set it: the one place that knows it.
const char* host_orvane_version();
