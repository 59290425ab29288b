# Cross build for Windows x86-64 with Debian's mingw-w64 (posix threads).
# scripts/build-windows.sh passes JT808_WINDOWS_PREFIX, the folder that
# scripts/build-windows-deps.sh filled with the libraries built for Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come only from the mingw sysroot and the Windows
# prefix, never from the host's /usr/include; programs (protoc, the gRPC code
# generator, pkg-config) are the host's.
if(NOT JT808_WINDOWS_PREFIX AND DEFINED ENV{JT808_WINDOWS_PREFIX})
  set(JT808_WINDOWS_PREFIX $ENV{JT808_WINDOWS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JT808_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${JT808_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(JT808_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${JT808_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Windows 10 and later; everything linked statically, so the programs need no
# DLL beside them.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine (ctest, gtest discovery).
find_program(JT808_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT JT808_WINE)
  find_program(JT808_WINE NAMES wine64 wine)
endif()
if(JT808_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${JT808_WINE})
endif()
