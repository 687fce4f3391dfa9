# Project-wide compiler settings and helpers.

add_compile_options(
  -Wall -Wextra -Werror
  # Dispatch routines and callbacks take the parameters Windows gives them, used or not.
  -Wno-unused-parameter
  -Wno-missing-field-initializers
  # Kernel records are reached through their headers and node types.
  -fno-strict-aliasing
  -fno-omit-frame-pointer)

# GCC 12 at -O3 reports overlaps in the standard library's own inlined string copies that
# cannot happen; the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

if(TORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# torv_add_gtest(<name> SOURCES ... [LIBS ...])
# A GoogleTest executable whose tests CTest runs one process each, so every test boots a
# fresh machine.
function(torv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE platform_testing ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

find_package(Threads REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/TorvVersion.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TorvResource.cmake)
