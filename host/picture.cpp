/*
 * Wraps an interleaved RGB buffer in an in-memory GDAL dataset, one band per colour, and has the
 * PNG driver copy it to a temporary file that is then renamed to the requested path. The detour
 * through memory is needed because GDAL's PNG driver writes by copying a finished dataset.
 * Failures after the size and path checks clear a flag, so the dataset is still closed and the
 * temporary file removed.
 */
#include "host/picture.h"

#include <cpl_conv.h>
#include <cstdio>
#include <gdal.h>
#include <unistd.h>

#include "host/files.h"
#include "host/gdal_internal.h"

using host::detail::ensure_gdal;
using host::detail::gdal_error_text;
using host::detail::QuietGdalErrors;

bool host_write_png(const std::string& path, const Picture& picture, std::string& error) {
    // The buffer must hold exactly width * height * 3 bytes, since GDAL reads it through raw
    // pointers; size_t keeps the product from overflowing int.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != size_t(picture.width) * size_t(picture.height) * 3) {
        error = "the picture has no pixels or a wrong size";
        return false;
    }
    if (!host_check_file_creatable(path, error)) return false;
    ensure_gdal();
    QuietGdalErrors quiet;
    GDALDriverH mem = GDALGetDriverByName("MEM");
    GDALDriverH png = GDALGetDriverByName("PNG");
    if (!mem || !png) {
        error = "GDAL has no PNG driver";
        return false;
    }
    GDALDatasetH ds = GDALCreate(mem, "", picture.width, picture.height, 3, GDT_Byte, nullptr);
    if (!ds) {
        error = gdal_error_text();
        return false;
    }
    bool ok = true;
    for (int band = 1; band <= 3 && ok; ++band) {
        // Pixel stride 3 picks one colour out of the interleaved buffer.
        void* data = const_cast<uint8_t*>(picture.rgb.data() + band - 1);
        // With width 4, band 2 starts at byte 1 and reads bytes 1, 4, 7 and 10; the line stride of
        // 12 takes it to byte 13 for the next row.
        ok = GDALRasterIO(GDALGetRasterBand(ds, band), GF_Write, 0, 0, picture.width, picture.height, data,
                          picture.width, picture.height, GDT_Byte, 3, 3 * picture.width) == CE_None;
    }
    const std::string temp = path + ".part.png";
    if (ok) {
        // No side file of GDAL's own: the picture is the whole output.
        const char* options[] = {nullptr};
        CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
        GDALDatasetH out =
            GDALCreateCopy(png, temp.c_str(), ds, FALSE, const_cast<char**>(options), nullptr, nullptr);
        CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
        ok = out != nullptr;
        // Closing flushes the file, so it must come before the rename.
        if (out) GDALClose(out);
    }
    GDALClose(ds);
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = gdal_error_text();
        ::unlink(temp.c_str());
    }
    return ok;
}
