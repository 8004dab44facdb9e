# qx_package(<target> SOURCES ... [DEPS ...]) : one static library per package directory.
function(qx_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(P_SOURCES)
    add_library(${name} STATIC ${P_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
endfunction()

# qx_test_only(<target>...) : targets that exist for tests, benchmarks, fuzzing
# and the demo only. qx_check_test_only_links() fails the configuration when
# a target not listed here links one of them, directly or through others.
function(qx_test_only)
  set_property(GLOBAL APPEND PROPERTY QX_TEST_ONLY_TARGETS ${ARGN})
endfunction()

# qx_testing(<target> [DEPS ...]) : the test helpers of one place, in a
# testing/ folder beside the code they serve: its headers, and its *.cc if it
# has any. Tests, benchmarks and fuzz targets link it; nothing else may.
function(qx_testing name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${T_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${T_DEPS})
  endif()
  qx_test_only(${name})
endfunction()

# Fails the configuration when a target that is not test-only links a
# test-only one, directly or through the targets it links.
function(qx_check_test_only_links)
  get_property(testOnly GLOBAL PROPERTY QX_TEST_ONLY_TARGETS)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(all "")
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND all ${targets})
    list(APPEND dirs ${subdirs})
  endwhile()
  foreach(t IN LISTS all)
    if(t IN_LIST testOnly)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set(seen ${t})
    set(todo ${t})
    while(todo)
      list(POP_FRONT todo x)
      set(deps "")
      get_target_property(imported ${x} IMPORTED)
      if(NOT imported)
        get_target_property(linked ${x} LINK_LIBRARIES)
        if(linked)
          list(APPEND deps ${linked})
        endif()
      endif()
      get_target_property(iface ${x} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND deps ${iface})
      endif()
      foreach(dep IN LISTS deps)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        if(dep IN_LIST testOnly)
          message(FATAL_ERROR "${t} links the test-only target ${dep} (through ${x}); only tests, benchmarks and fuzz targets may")
        endif()
        if(TARGET ${dep} AND NOT dep IN_LIST seen)
          list(APPEND seen ${dep})
          list(APPEND todo ${dep})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()

# Fails the configuration when product code under core/ includes a header
# from outside core/: core/ is the bottom layer, which every other place may
# build on and which builds on nothing of theirs (no log, no agent code). A
# failure it cannot handle goes back to its caller as an error. Its tests,
# benchmarks, fuzz targets and testing/ folders may use the test helpers.
function(qx_check_core_layer)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}"
    "${CMAKE_SOURCE_DIR}/core/*.h" "${CMAKE_SOURCE_DIR}/core/*.cc")
  foreach(f IN LISTS files)
    if(f MATCHES "(_test|_bench|_fuzz)\\.cc$" OR f MATCHES "/testing/")
      continue()
    endif()
    file(STRINGS "${CMAKE_SOURCE_DIR}/${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      if(inc MATCHES "/" AND NOT inc MATCHES "^core/")
        message(FATAL_ERROR "${f} includes ${inc}: core/ includes nothing from outside core/")
      endif()
    endforeach()
  endforeach()
endfunction()

# qx_test(<binary> SOURCES ... [DEPS ...] [TIMEOUT seconds]) : a GoogleTest binary registered with CTest.
# Test cases are registered one by one so that ctest can run them in parallel.
# Each case may take QX_TEST_TIMEOUT seconds (a hung one fails then, instead
# of holding a run for ctest's default ten minutes); a binary whose cases
# legitimately need longer says so with TIMEOUT.
# The slowest sanitizer case takes about 45 s on two processors, and 70 s on
# a loaded machine.
include(GoogleTest)
if(QX_SANITIZE OR QX_TSAN)
  set(QX_TEST_TIMEOUT 180 CACHE STRING "Seconds a test case may take")
else()
  set(QX_TEST_TIMEOUT 120 CACHE STRING "Seconds a test case may take")
endif()
# A test program's own sources (its *_test.cc) are compiled without
# optimisation and with line tables only (file, line and function in a stack
# or a debugger's backtrace): they call into the libraries, which keep the
# build's flags, and at -O2 -g they took most of the build's compile time.
# The sanitizer builds give everything their own flags. To debug a test with
# its local variables: -DQX_TEST_COMPILE_OPTIONS="-O0;-g" (or empty: the
# build's flags).
if(QX_SANITIZE OR QX_TSAN OR QX_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(qx_test_copts_default "")
else()
  set(qx_test_copts_default "-O0;-g1")
endif()
set(QX_TEST_COMPILE_OPTIONS "${qx_test_copts_default}" CACHE STRING
  "Compile options of the test programs' own sources, after the build's")
function(qx_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${QX_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QX_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  qx_test_only(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QX_TESTDATA=${QX_TESTDATA}" TIMEOUT ${T_TIMEOUT})
endfunction()

# qx_bench(<binary> SOURCES ... [DEPS ...]) : a Google Benchmark program under build/bench/.
function(qx_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} qx_test_support benchmark::benchmark)
  qx_test_only(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  # Figures under a sanitizer mean nothing: the sanitizer builds, which run
  # the tests, build a benchmark only when it is named.
  if(QX_SANITIZE OR QX_TSAN)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# qx_fuzzer(<name> SOURCES ... [DEPS ...]) : a libFuzzer target under build-fuzz/fuzz/ (QX_FUZZ only).
if(NOT TARGET qx_fuzzers)
  add_custom_target(qx_fuzzers)
endif()
function(qx_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QX_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  qx_test_only(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(qx_fuzzers ${name})
endfunction()

# qx_auto_package(<target> [DEPS ...] [TEST_DEPS ...] [FUZZ_DEPS ...]) : the usual package layout.
# Every *.cc of the directory goes into the library, except
#   *_test.cc  -> one GoogleTest binary <short>_test (short = target without "qx_"),
#   *_bench.cc -> one benchmark program bench_<short>,
#   *_fuzz.cc  -> one libFuzzer target per file, fuzz_<file name without _fuzz>.
# Tests and benchmarks link the library and TEST_DEPS; fuzz targets link the
# library and FUZZ_DEPS only.
# Several people can add files to one directory without touching this file.
function(qx_auto_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;FUZZ_DEPS" ${ARGN})
  string(REGEX REPLACE "^qx_" "" short ${name})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib "")
  set(tests "")
  set(benches "")
  set(fuzzers "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cc$")
      list(APPEND benches ${f})
    elseif(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  qx_package(${name} SOURCES ${lib} DEPS ${P_DEPS})
  if(tests)
    qx_test(${short}_test SOURCES ${tests} DEPS ${name} ${P_TEST_DEPS})
  endif()
  if(benches)
    qx_bench(bench_${short} SOURCES ${benches} DEPS ${name} ${P_TEST_DEPS})
  endif()
  foreach(fz IN LISTS fuzzers)
    get_filename_component(base ${fz} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" base ${base})
    qx_fuzzer(fuzz_${base} SOURCES ${fz} DEPS ${name} ${P_FUZZ_DEPS})
  endforeach()
endfunction()
