#include "host/mapset.h"

#include "host/messages.h"

#include <gdal.h>
#include <cpl_error.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

void host_push_current_mapset(const std::string& dir) {
    std::error_code ec;
    std::string list = fs::absolute(fs::path(dir), ec).string();
    for (const std::string& d : host_mapset_dirs()) list += ":" + fs::absolute(fs::path(d), ec).string();
    setenv("VESKAR_MAPSETS", list.c_str(), 1);
}

std::vector<std::string> host_mapset_dirs() {
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("VESKAR_MAPSETS")) {
        std::string list = env;
        size_t start = 0;
        // An empty variable is no search path; an empty entry in a list is
        // refused, since skipping it would make the next entry the current
        // mapset, where outputs go.
        while (!list.empty() && start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end == start)
                host_fatal_error(_("VESKAR_MAPSETS=<%s> has an empty entry (entry %zu): list mapset "
                                   "directories separated by single ':'"),
                                 list.c_str(), dirs.size() + 1);
            dirs.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    if (dirs.empty()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        dirs.push_back(ec ? std::string(".") : cwd.string());
    }
    return dirs;
}

std::string host_current_mapset_dir() { return host_mapset_dirs().front(); }

std::string host_current_mapset_problem() {
    const std::string dir = host_current_mapset_dir();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return host_format(_("Current mapset <%s> cannot be used: %s"), dir.c_str(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return host_format(_("Current mapset <%s> cannot be used: %s"), dir.c_str(), std::strerror(ENOTDIR));
    // Maps are created in the directory and renamed there.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return host_format(_("Current mapset <%s> cannot be written to: %s"), dir.c_str(),
                           std::strerror(errno));
    return "";
}

std::string host_mapset_name(const std::string& dir) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(dir), ec);
    if (ec) p = fs::path(dir);
    p = p.lexically_normal();
    // "/a/b/" normalises to "/a/b/" with an empty file name: step up once.
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

bool host_unqualified_name(const std::string& full, const std::string& mapset, std::string& name_out,
                           std::string& mapset_out) {
    size_t at = full.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == full.size()) {
        name_out = full;
        mapset_out = "";
        (void)mapset;
        return false;
    }
    name_out = full.substr(0, at);
    mapset_out = full.substr(at + 1);
    return true;
}

std::string host_fully_qualified_name(const std::string& name, const std::string& mapset) {
    std::string bare, ms;
    if (host_unqualified_name(name, "", bare, ms)) return name;
    // "." stands for a map named by its file path, which has no mapset.
    if (mapset.empty() || mapset == ".") return name;
    return name + "@" + mapset;
}

static bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec);
}

// A plain file that some GDAL raster driver recognises.
static bool is_gdal_raster_file(const std::string& path) {
    if (!is_regular_file(path)) return false;
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDriverH drv = GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr);
    CPLPopErrorHandler();
    return drv != nullptr;
}

// Directory of the mapset called `mapset` on the search path, or "".
static std::string mapset_dir_by_name(const std::string& mapset) {
    for (const auto& dir : host_mapset_dirs())
        if (host_mapset_name(dir) == mapset) return dir;
    return "";
}

static std::string map_file(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / (name + ".tif")).string();
}

// Looks the map up; fills the directory it was found in ("" for a plain
// path) and returns its file, or "" when it is not found.
static std::string locate_raster(const std::string& name, const std::string& mapset,
                                 std::string* mapset_found) {
    if (name.empty()) return "";
    std::string bare, qualifier;
    if (host_unqualified_name(name, mapset, bare, qualifier)) {
        if (!mapset.empty() && mapset != "." && mapset != qualifier) return "";
    } else {
        qualifier = mapset == "." ? "" : mapset;
    }
    if (bare.find('/') == std::string::npos) {
        if (!qualifier.empty()) {
            std::string dir = mapset_dir_by_name(qualifier);
            if (!dir.empty() && is_regular_file(map_file(dir, bare))) {
                if (mapset_found) *mapset_found = qualifier;
                return map_file(dir, bare);
            }
        } else {
            for (const auto& dir : host_mapset_dirs()) {
                if (is_regular_file(map_file(dir, bare))) {
                    if (mapset_found) *mapset_found = host_mapset_name(dir);
                    return map_file(dir, bare);
                }
            }
        }
    }
    // Not a map of the search path: the whole text may name a file.
    if ((mapset.empty() || mapset == ".") && is_gdal_raster_file(name)) {
        if (mapset_found) *mapset_found = ".";
        return name;
    }
    return "";
}

std::string host_find_raster(const std::string& name, const std::string& mapset) {
    std::string found;
    if (locate_raster(name, mapset, &found).empty()) return "";
    return found;
}

std::string host_find_file(const std::string& element, const std::string& name, const std::string& mapset) {
    if (element != "cell") return "";
    return host_find_raster(name, mapset);
}

std::string host_raster_path(const std::string& name, const std::string& mapset) {
    return locate_raster(name, mapset, nullptr);
}

// The bare name of a map to be written in the current mapset; a name
// qualified with another mapset keeps its qualifier, so it cannot be created.
static std::string name_in_current(const std::string& name) {
    std::string bare, qualifier;
    if (host_unqualified_name(name, "", bare, qualifier) &&
        qualifier == host_mapset_name(host_current_mapset_dir()))
        return bare;
    return name;
}

std::string host_new_raster_path(const std::string& name) {
    return map_file(host_current_mapset_dir(), name_in_current(name));
}

bool host_raster_exists_in_current(const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::path(host_new_raster_path(name)), ec);
}
