# Every library comes from Debian packages (see ./dev setup).
find_package(Threads REQUIRED)
# Boost.URL's compiled part is linked in: most of the library is inline code
# compiled into ours anyway, and a shared copy costs every start its loading.
# Shared components take the shared copies: the archives are not built as
# position-independent code.
if(NOT ORVEL_SHARED_LIBS)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(date CONFIG REQUIRED)
# The date library's headers with the definitions the zone module is built
# with (the system's zone files), without the library, which comes with the
# module (src/orvel_core/zone_module.hpp). The core passes them on, so that
# its users compile as they did when it linked the library.
add_library(orvel-date-headers INTERFACE)
target_link_libraries(orvel-date-headers INTERFACE date::date)
target_compile_definitions(orvel-date-headers INTERFACE USE_OS_TZDB=1)
find_package(SQLite3 REQUIRED)
# SQLite is linked in from Debian's archive (built with the same options as
# the shared library): every command opens the store, and loading and
# relocating the shared library was a fifth of a short command's start.
find_library(ORVEL_SQLITE3_STATIC NAMES libsqlite3.a)
if(ORVEL_SQLITE3_STATIC AND NOT ORVEL_SHARED_LIBS)
  set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${ORVEL_SQLITE3_STATIC}
    INTERFACE_LINK_LIBRARIES m)
endif()
# OpenSSL is linked in from Debian's archives (position-independent, the same
# release as the shared libraries): loading and binding the shared pair was a
# quarter of the start of a short command, which mostly hashes or needs no
# TLS at all. libcurl, loaded on first use, brings the shared pair along for
# itself; what the program hands to libcurl's TLS contexts is made by that
# pair (source_gmail/http/curl_library.hpp).
find_package(OpenSSL REQUIRED)
find_library(ORVEL_SSL_STATIC NAMES libssl.a)
find_library(ORVEL_CRYPTO_STATIC NAMES libcrypto.a)
if(ORVEL_SSL_STATIC AND ORVEL_CRYPTO_STATIC AND NOT ORVEL_SHARED_LIBS)
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${ORVEL_CRYPTO_STATIC}
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${ORVEL_SSL_STATIC})
endif()
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(sdbus-c++ CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# GMime's headers and flags without the library, which the program loads on
# first use (src/orvel_mail/gmime_library.cpp).
add_library(orvel-gmime-headers INTERFACE)
target_include_directories(orvel-gmime-headers SYSTEM INTERFACE
  $<TARGET_PROPERTY:PkgConfig::GMIME,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(orvel-gmime-headers INTERFACE $<TARGET_PROPERTY:PkgConfig::GMIME,INTERFACE_COMPILE_OPTIONS>)
if(ORVEL_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(ORVEL_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
