# Cross-building the Windows programs on Debian with MinGW-w64 (the POSIX
# thread model, so std::thread and std::mutex work as on Linux); ctest runs
# the .exe files under Wine. The third-party libraries come from
# scripts/mingw-deps.sh, which passes their prefix as TAVO_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVO_MINGW_TRIPLET}-windres)

# Programs from the build machine; libraries and headers only from the
# MinGW sysroot and the prefix the dependencies were built into.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVO_MINGW_TRIPLET} ${TAVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Each .exe carries its runtime: no libgcc, libstdc++ or winpthread DLLs
# have to sit beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TAVO_WINE NAMES wine64 wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVO_WINE})
