# The third-party libraries of the Windows target, built by
# scripts/windows-deps.sh into prefixes handed over in CMAKE_PREFIX_PATH.
# Found anew at every configure (no cache), so a new version is picked up.
# They get the same target names as the packages found on the other systems,
# so the modules' link lines stay the same everywhere.
# The toolchain searches only the target's own folders: the prefixes join them.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
find_package(Threads REQUIRED)
find_package(pugixml REQUIRED CONFIG)
find_package(CURL REQUIRED CONFIG)

find_path(ORVID_SQLITE3_INCLUDE sqlite3.h REQUIRED NO_CACHE)
find_library(ORVID_SQLITE3_LIB NAMES libsqlite3.a sqlite3 REQUIRED NO_CACHE)
add_library(PkgConfig::SQLITE3 INTERFACE IMPORTED)
target_include_directories(PkgConfig::SQLITE3 SYSTEM INTERFACE ${ORVID_SQLITE3_INCLUDE})
target_link_libraries(PkgConfig::SQLITE3 INTERFACE ${ORVID_SQLITE3_LIB})

# Header-only: nlohmann-json, cpp-httplib and xxHash (inlined whole).
find_path(ORVID_HEADERS_INCLUDE httplib.h nlohmann/json.hpp REQUIRED NO_CACHE)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${ORVID_HEADERS_INCLUDE})
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${ORVID_HEADERS_INCLUDE})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)
add_library(PkgConfig::XXHASH INTERFACE IMPORTED)
target_include_directories(PkgConfig::XXHASH SYSTEM INTERFACE ${ORVID_HEADERS_INCLUDE})
target_compile_definitions(PkgConfig::XXHASH INTERFACE XXH_INLINE_ALL)
set(XXHASH_FOUND TRUE)
set(HTTPLIB_FOUND TRUE)

# Wide (UTF-16) Windows calls everywhere; <windows.h> without min/max macros.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
