# Helpers shared by every area's CMakeLists.txt.
include(GoogleTest)

# Warnings as errors for our own code.
function(ostrel_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Werror>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)
endfunction()

# ostrel_area(NAME SOURCES ... [DEPS ...]): the static library of one area,
# ostrel_<NAME>, with src/ as its include root ("core/json.h").
function(ostrel_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(ostrel_${name} STATIC ${A_SOURCES})
  target_include_directories(ostrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ostrel_${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  ostrel_warnings(ostrel_${name})
endfunction()

# ostrel_test(NAME SOURCES ... DEPS ... [LABELS ...] [WRAPPER script]): one
# GoogleTest program registered with CTest, labelled by area. WRAPPER runs
# both the test listing and each test through a script (a network namespace
# of its own, for instance): the script gets the program and its arguments.
function(ostrel_test name)
  cmake_parse_arguments(T "" "WRAPPER" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  ostrel_warnings(${name})
  target_compile_definitions(${name} PRIVATE OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_WRAPPER)
    # Read when gtest_discover_tests is called, so it is set first.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${T_WRAPPER})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS ${name})
  endif()
  # The labels are set by a file of our own that CTest reads after the
  # discovered tests, on the list of their names: gtest_discover_tests hands
  # its PROPERTIES through several list expansions, which split a list of
  # labels ("capture;network") into words and lose all but the first.
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 60)
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(CONFIGURE OUTPUT "${labels_file}" CONTENT [=[
if(DEFINED @name@_TESTS)
  set_tests_properties(${@name@_TESTS} PROPERTIES LABELS [==[@T_LABELS@]==])
endif()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# -DOSTREL_SANITIZE=address (or undefined, or address,undefined): every
# target of the build, tests included, is built with those sanitizers. Use
# a build folder of its own (see docs/DEVELOPING.md).
set(OSTREL_SANITIZE "" CACHE STRING "Sanitizers to build with (address, undefined, address,undefined)")
if(OSTREL_SANITIZE)
  if(NOT OSTREL_SANITIZE MATCHES "^(address|undefined|address,undefined|undefined,address)$")
    message(FATAL_ERROR "OSTREL_SANITIZE: expected address, undefined or address,undefined, got ${OSTREL_SANITIZE}")
  endif()
  message(STATUS "Sanitizers: ${OSTREL_SANITIZE}")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=${OSTREL_SANITIZE};-fno-omit-frame-pointer;-fno-sanitize-recover=all>")
  # The sanitizers make GCC 12 see uninitialised reads that are not there.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>")
  add_link_options(-fsanitize=${OSTREL_SANITIZE})
endif()
