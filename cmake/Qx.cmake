# qx_library(NAME SOURCES... [LIBS ...]): a static, position-independent library of one source folder.
function(qx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# Coverage instrumentation for the project libraries the fuzz targets link, directly or through another
# library; it costs a fifth of each instrumented compile, so the libraries only the tests and programs of
# the same build use (the controller, the plug-in, the test helpers) get none. Called once every target
# is defined.
function(qx_fuzz_coverage)
  get_property(todo GLOBAL PROPERTY QX_FUZZERS)
  set(seen "")
  while(todo)
    list(POP_FRONT todo item)
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_compile_options(${item} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    get_target_property(libs ${item} LINK_LIBRARIES)
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
endfunction()

# Test code is compiled with light optimisation and line tables only, which halves its compile time; the
# libraries under test are the products' own, built with the build type's flags. A debug build keeps its
# flags. In the AddressSanitizer build the test code is not optimised at all: there the optimiser's passes
# over the instrumented test bodies cost more than half of a test's compile time (host_test 54 s -> 21 s),
# while the code under test stays at the build type's level and the tests' own code is thin. The
# ThreadSanitizer build keeps -O1: unoptimised, every local is a checked memory access and its threaded
# tests took a fifth more CPU (controller_test), more than the compile saves. The plain build keeps -O1 so
# that GCC's flow-based warnings still see the test code.
# OPTIMIZED keeps -O1 in the AddressSanitizer build too, for a test that runs the products' code for
# minutes: the linker keeps the first copy of an inline function it meets, the test's own, so the
# libraries' calls of the standard library's small functions would run unoptimised code there.
function(qx_test_code_flags target)
  cmake_parse_arguments(ARG "OPTIMIZED" "" "" ${ARGN})
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    if(QX_SANITIZE MATCHES "address" AND NOT ARG_OPTIMIZED)
      target_compile_options(${target} PRIVATE -O0 -g1)
    else()
      target_compile_options(${target} PRIVATE -O1 -g1)
    endif()
  endif()
endfunction()

# The headers every test parses (GoogleTest and GoogleMock above all), precompiled once and reused by
# every test program. Built as an executable so that its code-generation flags are the tests' own.
function(qx_test_pch_target)
  if(TARGET qx_test_pch OR NOT QX_TESTS)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/qx_test_pch.cpp "int main() { return 0; }\n")
  add_executable(qx_test_pch ${CMAKE_BINARY_DIR}/qx_test_pch.cpp)
  qx_test_code_flags(qx_test_pch)
  target_link_libraries(qx_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(qx_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <algorithm> <array> <atomic>
    <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <span> <sstream> <string> <thread> <vector>)
endfunction()

# qx_test(NAME SOURCES... [LIBS ...] [TIER unit|pty|station] [THREADED] [OPTIMIZED] [TIMEOUT s]
#         [HEAVY filter] [LONG filter] [SERIAL filter]): a
# GoogleTest executable registered with CTest, labelled by its tier of the test pyramid:
#   unit     bytes, fakes and a virtual clock in one process (ctest -L unit)
#   pty      real operating-system objects: pseudo-terminals, sockets, a tool run as a child process
#   station  the whole station through its processes (qxflash, the plug-in, qxphone)
# THREADED tests run threads of their own; they and the pty and station tiers also run under
# ThreadSanitizer in CI (ctest -L 'threaded|pty|station'). A THREADED test without a TIER is a pty test.
# HEAVY names the cases (a GoogleTest filter, "*" for all) that run a whole station of many busy processes
# at once (sixteen phones and their host, a browser): ctest counts each as several of its -j slots, so that
# a parallel run on a small machine does not start many of them together and starve their processes, yet
# lighter tests still run beside one (not under a sanitizer, see below). LONG names cases that take many seconds on their own. Heavy cases
# start first, then long ones, then the station tier, then the rest: the longest tests then overlap the many
# short ones instead of running one after the other at the end of a run that has no timings of an earlier
# one yet (ctest's order without them is the order of the test numbers). OPTIMIZED: see qx_test_code_flags.
# SERIAL names the cases (a GoogleTest filter of names, "*" for all) in whose processes no second thread
# ever runs (a tool run as a child process, say): ThreadSanitizer has nothing to check there, so its build
# leaves them out, and does not build a program whose cases all are; every other build runs them.
function(qx_test name)
  cmake_parse_arguments(ARG "THREADED;OPTIMIZED" "TIMEOUT;TIER;HEAVY;LONG;SERIAL" "SOURCES;LIBS" ${ARGN})
  if(NOT QX_TESTS)
    return()
  endif()
  set(serial "")
  if(QX_SANITIZE MATCHES "thread" AND ARG_SERIAL)
    if(ARG_SERIAL STREQUAL "*")
      return()
    endif()
    set(serial ${ARG_SERIAL})
  endif()
  if(NOT ARG_TIER)
    if(ARG_THREADED)
      set(ARG_TIER pty)
    else()
      set(ARG_TIER unit)
    endif()
  endif()
  if(NOT ARG_TIER MATCHES "^(unit|pty|station)$")
    message(FATAL_ERROR "qx_test(${name}): TIER must be unit, pty or station")
  endif()
  # One label per test: a list would be split into separate properties by gtest_discover_tests. A
  # threaded unit test is "unit-threaded", which -L unit selects too.
  set(labels ${ARG_TIER})
  if(ARG_TIER STREQUAL "unit" AND ARG_THREADED)
    set(labels unit-threaded)
  endif()
  # A test outside QX_TEST_LABELS is not built: code after qx_test() checks if(TARGET name).
  if(QX_TEST_LABELS AND NOT labels MATCHES "${QX_TEST_LABELS}")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qx_test_pch_target()
  if(ARG_OPTIMIZED AND QX_SANITIZE MATCHES "address")
    # The shared precompiled headers are unoptimised here.
    qx_test_code_flags(${name} OPTIMIZED)
  else()
    qx_test_code_flags(${name})
    target_precompile_headers(${name} REUSE_FROM qx_test_pch)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                                             ${PROJECT_SOURCE_DIR}/tests)
  # The shared helpers (tests/support), compiled once; a test links only the objects it uses.
  foreach(support qx_testsupport_link qx_testsupport)
    if(TARGET ${support})
      target_link_libraries(${name} PRIVATE ${support})
    endif()
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QXFLASH_CONFIG=/dev/null")
  set(cost 0)
  if(ARG_TIER STREQUAL "station")
    set(cost 10)
  endif()
  if(ARG_HEAVY)
    # Under a sanitizer every process of such a station is several times slower: there a heavy case runs
    # alone at -j 3x cores on a small machine (a sixteen-phone station beside two other tests starved
    # under ThreadSanitizer on two busy cores).
    set(slots 4)
    if(QX_SANITIZE)
      set(slots 8)
    endif()
    set(filter "${ARG_HEAVY}")
    if(serial)
      string(APPEND filter "-${serial}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
      PROPERTIES ${properties} PROCESSORS ${slots} COST 100)
  endif()
  if(ARG_LONG)
    set(filter "${ARG_LONG}")
    if(serial)
      string(APPEND filter "-${serial}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
      PROPERTIES ${properties} COST 50)
  endif()
  if(NOT ARG_HEAVY STREQUAL "*" AND NOT ARG_LONG STREQUAL "*")
    # The rest: neither heavy nor long (a negative filter of both lists, and of the serial cases here).
    set(rest "")
    foreach(part IN ITEMS ${ARG_HEAVY} ${ARG_LONG} ${serial})
      string(APPEND rest ":${part}")
    endforeach()
    set(filter "")
    if(rest)
      string(SUBSTRING "${rest}" 1 -1 rest)
      set(filter TEST_FILTER "-${rest}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter} PROPERTIES ${properties} COST ${cost})
  endif()
endfunction()

# qx_fuzzer(NAME SOURCES... [LIBS ...]): a libFuzzer target, built only with QX_FUZZ (clang).
function(qx_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QX_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QX_FUZZERS ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
endfunction()

# qx_bench(NAME SOURCES... [LIBS ...]): a Google Benchmark program.
function(qx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
endfunction()
