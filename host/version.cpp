#include "host/version.h"

#include <gdal.h>

#include "host/messages.h"
#include "host/options.h"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif
#ifndef ORVANE_BUILD_TYPE
#define ORVANE_BUILD_TYPE "unknown"
#endif

const char* host_orvane_version() { return ORVANE_VERSION; }

std::string host_version_text() {
    // The GDAL that is loaded, not the one compiled against: a program
    // installed on a cluster may meet another library than its build did.
    std::string text = host_usage_name() + " " + host_orvane_version() + "\n";
    text += std::string(GDALVersionInfo("--version")) + "\n";
    text += std::string(_("build type: ")) + ORVANE_BUILD_TYPE + "\n";
    return text;
}
