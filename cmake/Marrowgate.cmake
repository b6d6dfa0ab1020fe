# Helpers shared by the subsystem and test CMakeLists.

# marrowgate_library(<name> DEPS <targets...>)
# One static library per subsystem, built from every .cc file of its directory.
function(marrowgate_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cc$")
  add_library(mg_${name} STATIC ${srcs})
  target_include_directories(mg_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(mg_${name} PUBLIC ${ARG_DEPS})
endfunction()

# marrowgate_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>])
# A GoogleTest binary whose cases are registered with ctest under the given labels
# (unit by default; kernel, db and e2e need root or real servers).
function(marrowgate_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    MARROWGATE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MARROWGATE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
