# Shared helpers so every subsystem folder declares its library and tests the same way.

# ekvar_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(ekvar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# ekvar_test(<name> SOURCES ... LIBS ... [TIMEOUT s] [SERIAL] [LABELS ...])
# One GoogleTest binary; each test case becomes its own CTest test, so ctest -j runs them
# in separate processes (the logger, parameters and the application are process-wide).
function(ekvar_test name)
  if(NOT EKVAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    EKVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" EKVAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # GoogleTest and jsoncpp are most of each test unit's compile time; CI builds on two cores.
  target_precompile_headers(${name} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <json/json.h>
    <string> <vector> <map> <memory> <functional> <thread> <chrono> <mutex> <atomic>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
