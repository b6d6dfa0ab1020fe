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
  # Shared fakes and helpers are included as "tests/fakes/…", "tests/support/…".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    MARROWGATE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MARROWGATE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# marrowgate_fuzz(<name> DIR <tests subdirectory> DEPS <targets...>
#                 [MAX_LEN <bytes>] [RUNS <inputs>])
# A libFuzzer binary built from tests/<dir>/<name>.cc, with its seed corpus in
# tests/<dir>/corpus/<name>/. ctest (label fuzz) runs it over the corpus and
# on until RUNS inputs (a few seconds' worth); the target <name>_run fuzzes it
# for MARROWGATE_FUZZ_SECONDS. New inputs and crash artifacts go to the build
# directory, never into the repository's corpus.
set(MARROWGATE_FUZZ_SECONDS 60 CACHE STRING "Seconds each fuzz target runs for `make fuzz`")
find_program(MARROWGATE_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
function(marrowgate_fuzz name)
  cmake_parse_arguments(ARG "" "DIR;MAX_LEN;RUNS" "DEPS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  set(src ${CMAKE_SOURCE_DIR}/tests/${ARG_DIR})
  add_executable(${name} ${src}/${name}.cc)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name})
  file(MAKE_DIRECTORY ${work}/corpus ${work}/artifacts)
  # The scratch corpus comes first: libFuzzer writes what it finds there.
  set(args -max_len=${ARG_MAX_LEN} -artifact_prefix=${work}/artifacts/ -print_final_stats=1
      ${work}/corpus ${src}/corpus/${name})
  set(env)
  if(MARROWGATE_SYMBOLIZER)
    set(env ASAN_SYMBOLIZER_PATH=${MARROWGATE_SYMBOLIZER} UBSAN_SYMBOLIZER_PATH=${MARROWGATE_SYMBOLIZER})
  endif()
  string(REGEX REPLACE "^fuzz_" "fuzz." test ${name})
  add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -E env ${env} $<TARGET_FILE:${name}> -runs=${ARG_RUNS} ${args})
  set_tests_properties(${test} PROPERTIES LABELS fuzz TIMEOUT 300)
  add_custom_target(${name}_run
    COMMAND ${CMAKE_COMMAND} -E env ${env} $<TARGET_FILE:${name}> -max_total_time=${MARROWGATE_FUZZ_SECONDS} ${args}
    DEPENDS ${name}
    USES_TERMINAL)
  # `fuzz` runs them all, one after another (the terminal pool is serial).
  if(NOT TARGET fuzz)
    add_custom_target(fuzz)
  endif()
  add_dependencies(fuzz ${name}_run)
endfunction()
