# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model, so std::thread and std::mutex work). Executables link the C and C++
# runtimes statically: they run from their folder with no DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVID_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVID_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVID_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVID_MINGW_PREFIX}-windres)
set(CMAKE_AR ${ORVID_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVID_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Only the target's own folders and the prefixes we build into are searched
# for libraries and headers; the build machine's are never picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVID_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the agent supports.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run through Wine when CMake or CTest needs to run them.
find_program(ORVID_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ORVID_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVID_WINE})
endif()
