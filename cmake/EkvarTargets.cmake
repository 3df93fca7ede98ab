# Shared helpers so every subsystem folder declares its library and tests the same way.

# ekvar_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(ekvar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  ekvar_check_includes(${name})
endfunction()

# ekvar_test(<name> SOURCES ... LIBS ... [TIMEOUT s] [SERIAL] [LABELS ...]
#            [CASE_TIMEOUTS <regex> <s> ...] [CASE_COSTS <regex> <s> ...])
# One GoogleTest binary; each test case becomes its own CTest test, so ctest -j runs them
# in separate processes (the logger, parameters and the application are process-wide).
# CASE_TIMEOUTS gives the cases whose names (Suite.Case) match the regex a TIMEOUT of their own
# over the program's; CASE_COSTS a COST, which makes a parallel run start them first (ctest
# runs the costliest first, and without the times of a run before, as on a fresh clone, has
# only the COST to go by). The cases are known only once the program is built, so ctest sets
# these when it reads the discovered cases.
function(ekvar_test name)
  if(NOT EKVAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;CASE_TIMEOUTS;CASE_COSTS" ${ARGN})
  _ekvar_test_common()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ekvar_sanitizer_defaults GTest::gtest GTest::gtest_main
                                        GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    EKVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" EKVAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(${name} REUSE_FROM ekvar_test_pch)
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
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
                       TEST_LIST ${name}_TESTS)
  set(case_properties "")
  foreach(property TIMEOUT COST)
    set(pairs ${ARG_CASE_${property}S})
    list(LENGTH pairs count)
    math(EXPR odd "${count} % 2")
    if(odd)
      message(FATAL_ERROR "${name}: CASE_${property}S takes <regex> <seconds> pairs")
    endif()
    while(pairs)
      list(POP_FRONT pairs regex seconds)
      list(APPEND case_properties "${regex}" ${property} ${seconds})
    endwhile()
  endforeach()
  if(case_properties)
    # Read by ctest after the discovered cases' own file (the include files are read in the
    # order they were added).
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${file}
      "set(EKVAR_PROGRAM ${name})\n"
      "set(EKVAR_PROPERTIES [==[${case_properties}]==])\n"
      "include(${PROJECT_SOURCE_DIR}/cmake/TestProperties.cmake)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
  ekvar_check_includes(${name})
endfunction()

# What every test program shares, made once: the sanitizers' defaults (an object of their
# own, linked into each program) and the precompiled header. GoogleTest and jsoncpp are most
# of each test unit's compile time, and CI builds on two cores: the header is compiled once,
# by a program of its own with the tests' flags and definitions, and every test reuses it.
function(_ekvar_test_common)
  if(TARGET ekvar_test_pch)
    return()
  endif()
  add_library(ekvar_sanitizer_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp)
  add_executable(ekvar_test_pch ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
  target_link_libraries(ekvar_test_pch PRIVATE jsoncpp_lib GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(ekvar_test_pch PRIVATE
    EKVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" EKVAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(ekvar_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <json/json.h>
    <string> <vector> <map> <memory> <functional> <thread> <chrono> <mutex> <atomic>)
endfunction()

# ekvar_check_includes(<target>...)
# Makes the build refuse a project header that the target's folder may not see: a file may
# include headers of its own folder and of the project libraries the target links (and,
# through their public links, theirs), and only test code (and bench/, whose drivers run on
# the tests' harness) may include a tests/ header. So
# the link graph, which the CMakeLists declare, is also the include graph, and an include
# that runs upward fails the build before anything compiles. Runs again whenever one of the
# files or the target's dependencies changes. Every ekvar_library and ekvar_test target is
# checked; other targets (test support, programs, benchmarks) are named by their folder. Nothing is checked where
# EKVAR_CHECK_INCLUDES is off.
function(ekvar_check_includes)
  if(NOT EKVAR_CHECK_INCLUDES)
    return()
  endif()
  foreach(target ${ARGN})
    # Deferred to the end of the folder's CMakeLists, when the target's links are all known.
    # A deferred call reads its arguments' variables when it runs, so the name goes in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _ekvar_check_includes_now [[${target}]])")
  endforeach()
endfunction()

function(_ekvar_check_includes_now target)
  get_target_property(own_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH own_folder ${PROJECT_SOURCE_DIR} ${own_dir})

  # The folders of the project libraries the target sees.
  set(folders ${own_folder})
  set(seen "")
  get_target_property(pending ${target} LINK_LIBRARIES)
  while(pending)
    list(POP_FRONT pending dep)
    # Generator expressions ($<LINK_ONLY:...>: a dependency's private link) and directory
    # markers add no headers to the target.
    if(dep MATCHES "^(\\$<|::@)" OR NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(aliased ${dep} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(imported ${dep} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dep_dir ${dep} SOURCE_DIR)
    file(RELATIVE_PATH dep_folder ${PROJECT_SOURCE_DIR} ${dep_dir})
    if(dep_folder STREQUAL "" OR dep_folder MATCHES "^\\.\\.")
      message(FATAL_ERROR "${target}: the library ${dep} has no folder of its own in the project")
    endif()
    list(APPEND folders ${dep_folder})
    get_target_property(more ${dep} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND pending ${more})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES folders)

  # The target's own sources and the headers beside them.
  set(files "")
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${own_dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    if(rel MATCHES "^(\\.\\.|cmake/)")
      continue()
    endif()
    get_filename_component(source_dir ${source} DIRECTORY)
    file(GLOB headers CONFIGURE_DEPENDS ${source_dir}/*.h)
    list(APPEND files ${source} ${headers})
  endforeach()
  list(REMOVE_DUPLICATES files)

  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes.ok)
  # Written only when it changes, so a configure alone does not re-run the check.
  file(CONFIGURE OUTPUT ${list_file} @ONLY CONTENT [[
set(EKVAR_TARGET "@target@")
set(EKVAR_ROOT "@PROJECT_SOURCE_DIR@")
set(EKVAR_FOLDERS "@folders@")
set(EKVAR_FILES "@files@")
]])
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST_FILE=${list_file} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
