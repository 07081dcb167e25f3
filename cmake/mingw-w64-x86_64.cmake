# Cross-builds for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour), linking every
# program statically so that a bare .exe runs on Windows and under Wine. Libraries are looked up
# in the mingw sysroot and in QUORVEL_WINDOWS_PREFIX, where scripts/build-windows.sh installs the
# cross-built OpenEXR, Imath, libpng, GoogleTest and CLI11; never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_quorvel_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_quorvel_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quorvel_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_quorvel_triplet}-windres)
set(CMAKE_AR ${_quorvel_triplet}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_quorvel_triplet}-gcc-ranlib-posix CACHE FILEPATH "Archive indexer")

# Static C and C++ runtimes and winpthreads: nothing to ship beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(QUORVEL_WINDOWS_PREFIX "" CACHE PATH "Prefix holding the cross-built dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${_quorvel_triplet})
if(QUORVEL_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QUORVEL_WINDOWS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The mingw sysroot has zlib both as an archive and as an import library of zlib1.dll; take the
# archive.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests and other target programs run under Wine, in a prefix of the build's own, with Wine's
# own diagnostics off and without the Mono and Gecko installers that a new prefix would offer.
# Through wine-run.sh, a run that fails says how it ended; QUORVEL_WINE runs a program without
# it, for the script tests that check the program's own messages and exit status.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUORVEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(QUORVEL_WINE64)
    # scripts/wine.sh starts it with the same address layout every run: with a random one, one
    # start in a few thousand fails before the program runs.
    set(_quorvel_wine_environment env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" WINEDEBUG=-all
        "WINEDLLOVERRIDES=mscoree,mshtml=" "QUORVEL_WINE64=${QUORVEL_WINE64}")
    get_filename_component(_quorvel_wine_start "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh" ABSOLUTE)
    set(QUORVEL_WINE ${_quorvel_wine_environment} ${_quorvel_wine_start})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_quorvel_wine_environment} bash "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh"
        ${_quorvel_wine_start})
  endif()
endif()

# pkg-config sees only Windows libraries, never the host's .pc files (a host-only library such
# as ISA-L must not turn up as found).
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_quorvel_triplet}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
