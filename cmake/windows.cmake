# The libraries of the Windows build, from the prefix that scripts/win64-deps
# fills (MIROVEX_WIN64_PREFIX): every one static, so the executable imports
# only the system's DLLs. Defines the same targets the Linux build finds on
# the system, so the module folders link them unchanged.
if(NOT MIROVEX_WIN64_PREFIX OR NOT EXISTS "${MIROVEX_WIN64_PREFIX}/.done/libnice")
  message(FATAL_ERROR "The Windows build needs the cross-built libraries: run scripts/win64-deps "
                      "and pass -DMIROVEX_WIN64_PREFIX=$HOME/.cache/mirovex-win64/prefix")
endif()
set(prefix "${MIROVEX_WIN64_PREFIX}")

include(${CMAKE_CURRENT_LIST_DIR}/win32_system_libs.cmake)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
# Each function in a section of its own, so the link keeps only what is
# called: the executable stays small although whole libraries are linked in.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# The program's own code is optimised for size (1.8 MB smaller than -O3): the
# heavy work (H.264, cryptography) is in the libraries, built at -O2, and the
# pixel loops ask for speed with MIROVEX_SPEED_OPTIONS.
string(REPLACE "-O3" "-Os" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "-Os" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
set(MIROVEX_SPEED_OPTIONS -O2)

set(OPENSSL_ROOT_DIR "${prefix}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "The cross-built libcurl has no CURL::libcurl target")
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)

# pkg-config modules with their static flags (the private libraries of
# libnice and GLib included), under the names the Linux build uses.
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/lib/pkgconfig:${prefix}/share/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
# The prefix may have moved since it was built (a copied cache): its .pc
# files name the folder they were built for, so each prefix is taken from
# where the .pc file lies.
set(PKG_CONFIG_ARGN --define-prefix)
function(mirovex_static_pkg name module)
  pkg_check_modules(${name} REQUIRED ${module})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_DIRECTORIES "${${name}_STATIC_LIBRARY_DIRS}"
    INTERFACE_LINK_LIBRARIES "${${name}_STATIC_LIBRARIES}"
    INTERFACE_LINK_OPTIONS "${${name}_STATIC_LDFLAGS_OTHER}")
endfunction()
mirovex_static_pkg(SODIUM libsodium)
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
mirovex_static_pkg(OPENH264 openh264)
mirovex_static_pkg(NICE nice)
mirovex_static_pkg(SRTP2 libsrtp2)
mirovex_static_pkg(USRSCTP usrsctp)
# Without it usrsctp.h defines the fixed-width integer types as macros.
set_property(TARGET PkgConfig::USRSCTP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS "SCTP_STDINT_INCLUDE=<stdint.h>")

# ICU's common library with empty stub data: its case mappings are compiled
# into the library, which is all the program asks of ICU.
add_library(ICU::uc STATIC IMPORTED GLOBAL)
set_target_properties(ICU::uc PROPERTIES
  IMPORTED_LOCATION "${prefix}/lib/libicuuc-small.a"
  INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES "${prefix}/lib/libicudata-stub.a;advapi32")

# Boost's headers alone, not the rest of the build machine's /usr/include.
set(MIROVEX_BOOST_INCLUDE "${prefix}/boost/include")
set(MIROVEX_BOOST_LIBS ws2_32 mswsock)

# The root certificates REST and wss trust on Windows, compiled in.
set(MIROVEX_ROOTS_PEM "${prefix}/share/mirovex/roots.pem")
