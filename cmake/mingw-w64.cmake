# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
# MIROVEX_MINGW_CXX may name the C++ compiler; the C compiler and the resource
# compiler are found beside it. Executables link libgcc, libstdc++ and
# winpthread statically so that they run under Wine without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIROVEX_MINGW_CXX)

if(NOT MIROVEX_MINGW_CXX)
  set(MIROVEX_MINGW_CXX x86_64-w64-mingw32-g++-posix)
endif()
get_filename_component(_mingw_dir "${MIROVEX_MINGW_CXX}" DIRECTORY)
get_filename_component(_mingw_name "${MIROVEX_MINGW_CXX}" NAME)
string(REPLACE "g++" "gcc" _mingw_cc_name "${_mingw_name}")
if(_mingw_dir)
  set(_mingw_dir "${_mingw_dir}/")
endif()

set(CMAKE_C_COMPILER "${_mingw_dir}${_mingw_cc_name}")
set(CMAKE_CXX_COMPILER "${_mingw_dir}${_mingw_name}")
set(CMAKE_RC_COMPILER "${_mingw_dir}x86_64-w64-mingw32-windres")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# MIROVEX_WIN64_PREFIX: the prefix of the cross-built libraries
# (scripts/win64-deps); searched like the toolchain's own root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIROVEX_WIN64_PREFIX)
if(MIROVEX_WIN64_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${MIROVEX_WIN64_PREFIX}")
endif()
