# The libraries whose Debian packages ship no CMake config, each found once here and used by its
# target's name wherever it is needed.

# libdeflate compresses the PNG rows and the payloads written into a cache, and inflates the plain
# PNG files read back (8-bit RGB or RGBA without interlace; libpng reads every other).
find_library(LIBDEFLATE_LIBRARY deflate REQUIRED)
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
add_library(morvex::libdeflate UNKNOWN IMPORTED)
set_target_properties(morvex::libdeflate PROPERTIES IMPORTED_LOCATION "${LIBDEFLATE_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${LIBDEFLATE_INCLUDE_DIR}")

# libsquish encodes blocks, and the benchmarks measure against it.
find_library(SQUISH_LIBRARY squish REQUIRED)
find_path(SQUISH_INCLUDE_DIR squish.h REQUIRED)
add_library(morvex::squish UNKNOWN IMPORTED)
set_target_properties(morvex::squish PROPERTIES IMPORTED_LOCATION "${SQUISH_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${SQUISH_INCLUDE_DIR}")
