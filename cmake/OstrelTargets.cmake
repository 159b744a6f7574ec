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

# ostrel_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest program
# registered with CTest, labelled by area.
function(ostrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  ostrel_warnings(${name})
  target_compile_definitions(${name} PRIVATE OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS ${name})
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
