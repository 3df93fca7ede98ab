# Locates the Debian-packaged dependencies. SOCI and the Firebird client ship no CMake
# config or pkg-config file, so they are found by hand.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(OpenSSL REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(SDL2 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)

find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIBRARY soci_core REQUIRED)
# The static Firebird backend exports firebird_session_backend::current_transaction(),
# which the shared one hides (gamedb/FirebirdClientWorkarounds.cpp calls it); SOCI's core
# stays shared.
find_library(SOCI_FIREBIRD_LIBRARY NAMES libsoci_firebird.a soci_firebird REQUIRED)
find_path(FIREBIRD_INCLUDE_DIR ibase.h PATH_SUFFIXES firebird REQUIRED)
find_library(FIREBIRD_CLIENT_LIBRARY fbclient REQUIRED)

if(NOT TARGET soci::firebird)
  add_library(soci::firebird INTERFACE IMPORTED)
  target_include_directories(soci::firebird INTERFACE ${SOCI_INCLUDE_DIR} ${FIREBIRD_INCLUDE_DIR})
  target_link_libraries(soci::firebird INTERFACE
    ${SOCI_FIREBIRD_LIBRARY} ${SOCI_CORE_LIBRARY} ${FIREBIRD_CLIENT_LIBRARY} ${CMAKE_DL_LIBS})
endif()

# Heavy header-only stacks; each is included only by the few units that hold them.
find_package(websocketpp CONFIG QUIET)
find_package(cpprestsdk CONFIG QUIET)
find_package(RocksDB CONFIG QUIET)
find_package(TBB CONFIG QUIET)

if(EKVAR_BUILD_TESTS OR EKVAR_BUILD_BENCH)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(EKVAR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
