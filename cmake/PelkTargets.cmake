# Helpers shared by every CMakeLists of the project.

set(PELK_PLATFORM_LIBS "" CACHE INTERNAL "platform stand-in libraries")

# pelk_platform_lib(<name> [DEPS <platform libs>...] [LIBS <other libs>...])
# Builds platform/<name>/src into the shared library pelk_<name> whose contract is
# platform/<name>/include, and platform/<name>/testing into pelk_<name>_testing, a
# static library only tests link (fault switches, counters, capture sinks).
function(pelk_platform_lib name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cc)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(pelk_${name} SHARED ${srcs})
  # A sibling library sees its own contract and the system's shared records
  # (include/), never the system's internal folders.
  target_include_directories(pelk_${name}
    PUBLIC ${dir}/include ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${dir}/src)
  set(deps)
  foreach(d ${P_DEPS})
    list(APPEND deps pelk_${d})
  endforeach()
  target_link_libraries(pelk_${name} PUBLIC ${deps} Threads::Threads PRIVATE ${P_LIBS})
  target_link_options(pelk_${name} PRIVATE ${PELK_NO_UNDEFINED})

  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${dir}/testing/*.cc)
  if(NOT tsrcs)
    set(tsrcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(pelk_${name}_testing STATIC ${tsrcs})
  target_include_directories(pelk_${name}_testing
    PUBLIC ${dir}/testing
    PRIVATE ${dir}/src)
  target_link_libraries(pelk_${name}_testing PUBLIC pelk_${name})

  set(PELK_PLATFORM_LIBS ${PELK_PLATFORM_LIBS} pelk_${name} CACHE INTERNAL "")
endfunction()

# pelk_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A test file set: its sources compile as the object library <name> (per-test include
# directories, definitions and dependencies go on <name> as on any target).  The sets of
# one test area (tests/<area>) with the same labels and the same libraries link into one
# GoogleTest executable, tests_<area>_<labels>[_<n>], created once the area is read: a
# link of the static archive per area and kind instead of one per file.  Every test case
# still becomes its own ctest entry, so each runs in a fresh process (multi-process tests
# fork from a thread-free parent), with the labels of its set and the longest time-out of
# its executable.
# Labels: unit, threaded, multiproc.  PELK_TEST_LABELS (a regular expression) limits the
# build to the sets whose labels match: the thread sanitizer's build takes only
# threaded|multiproc, the tests it runs.
set(PELK_TEST_LABELS "" CACHE STRING "Build only the tests whose labels match this expression")
function(pelk_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(SORT T_LABELS)
  list(REMOVE_DUPLICATES T_LABELS)

  # What an executable's tests have in common: the shared libraries the process loads
  # (their load-time registrations run) and any harness source that replaces functions of
  # the whole executable (harness/alloc_failure.cc).  Static libraries only add what a
  # test calls, so a set's libraries join its executable's.
  _pelk_test_shared_closure(shared ${T_LIBS} pelk_test_harness)
  set(replacing)
  foreach(s ${T_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    if(abs MATCHES "^${PROJECT_SOURCE_DIR}/tests/harness/")
      list(APPEND replacing ${abs})
    endif()
  endforeach()
  list(SORT replacing)
  set(key "${shared}|${replacing}")

  set(area_dir ${PROJECT_SOURCE_DIR}/tests)
  file(RELATIVE_PATH rel ${area_dir} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" area "${rel}")
  string(REPLACE ";" "_" label_key "${T_LABELS}")
  set(group_base tests_${area}_${label_key})
  get_property(groups GLOBAL PROPERTY PELK_TEST_GROUPS_${area})
  set(group "")
  set(n 0)
  foreach(g ${groups})
    if(g MATCHES "^${group_base}(_[0-9]+)?$")
      math(EXPR n "${n} + 1")
      get_property(gk GLOBAL PROPERTY ${g}_KEY)
      if(gk STREQUAL key)
        set(group ${g})
      endif()
    endif()
  endforeach()
  if(NOT group)
    set(group ${group_base})
    if(n GREATER 0)
      set(group ${group_base}_${n})
    endif()
    set_property(GLOBAL APPEND PROPERTY PELK_TEST_GROUPS_${area} ${group})
    set_property(GLOBAL PROPERTY ${group}_KEY "${key}")
    set_property(GLOBAL PROPERTY ${group}_LABELS "${T_LABELS}")
    set_property(GLOBAL PROPERTY ${group}_TIMEOUT 0)
  endif()

  # A source two sets of one executable share (a fixture's fabric) compiles once.
  get_property(seen GLOBAL PROPERTY ${group}_SOURCES)
  set(srcs)
  foreach(s ${T_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    if(NOT abs IN_LIST seen)
      list(APPEND srcs ${abs})
      set_property(GLOBAL APPEND PROPERTY ${group}_SOURCES ${abs})
    endif()
  endforeach()
  _pelk_test_pch()
  add_library(${name} OBJECT ${srcs})
  target_link_libraries(${name} PUBLIC ${T_LIBS} pelk_test_harness GTest::gmock)
  _pelk_test_compile_options(${name})
  target_precompile_headers(${name} REUSE_FROM pelk_test_pch)

  set(wanted TRUE)
  if(PELK_TEST_LABELS)
    set(wanted FALSE)
    foreach(l ${T_LABELS})
      if(l MATCHES "^(${PELK_TEST_LABELS})$")
        set(wanted TRUE)
      endif()
    endforeach()
  endif()
  if(NOT wanted)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ${group}_SETS ${name})
  get_property(timeout GLOBAL PROPERTY ${group}_TIMEOUT)
  if(T_TIMEOUT GREATER timeout)
    set_property(GLOBAL PROPERTY ${group}_TIMEOUT ${T_TIMEOUT})
  endif()

  get_property(deferred GLOBAL PROPERTY PELK_TEST_AREA_DEFERRED_${area})
  if(NOT deferred)
    set_property(GLOBAL PROPERTY PELK_TEST_AREA_DEFERRED_${area} TRUE)
    # A deferred call's arguments are read when it runs: the area goes in as text.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${area_dir}/${area}]] \
      CALL pelk_test_area_executables [[${area}]])")
  endif()
endfunction()

# GCC's variable tracking doubles the compile time of an optimised test file with debug
# information; the tests' own locals are not worth it (lines and frames stay).  The tests'
# own code, built by GCC, takes -O1: a unit of test files compiles in four fifths of its
# -O2 time, and what the tests measure is the libraries, which keep their flags.
function(_pelk_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-var-tracking -O1>)
endfunction()

# Parsing GoogleTest and the standard headers every test file includes took a third of a
# test file's compile; every test file reuses this one precompiled header instead.  A
# header here is one every test may rely on without including it: keep the list to the
# test framework and the standard library.
function(_pelk_test_pch)
  if(TARGET pelk_test_pch)
    return()
  endif()
  add_library(pelk_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  set_target_properties(pelk_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF)
  target_link_libraries(pelk_test_pch PRIVATE GTest::gmock Threads::Threads)
  _pelk_test_compile_options(pelk_test_pch)
  target_precompile_headers(pelk_test_pch PRIVATE <gtest/gtest.h> <algorithm> <atomic>
    <chrono> <cstdint> <cstring> <functional> <map> <memory> <string> <thread> <vector>)
endfunction()

# The executables of one test area, once all its sets are known.
function(pelk_test_area_executables area)
  get_property(groups GLOBAL PROPERTY PELK_TEST_GROUPS_${area})
  foreach(group ${groups})
    get_property(sets GLOBAL PROPERTY ${group}_SETS)
    if(NOT sets)
      continue()
    endif()
    get_property(labels GLOBAL PROPERTY ${group}_LABELS)
    get_property(timeout GLOBAL PROPERTY ${group}_TIMEOUT)
    # The executable compiles its sets' sources itself, so that they share its unity
    # batches (a batch of test files costs about two thirds of the files apart).  Each
    # set keeps its own include directories, definitions, options and libraries; the
    # executable takes the union of them, and the sets' object libraries are left out of
    # the build.
    add_executable(${group})
    foreach(set ${sets})
      foreach(prop SOURCES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
                   LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
        get_target_property(v_${prop} ${set} ${prop})
        if(NOT v_${prop})
          set(v_${prop})
        endif()
      endforeach()
      target_sources(${group} PRIVATE ${v_SOURCES})
      target_include_directories(${group} PRIVATE ${v_INCLUDE_DIRECTORIES})
      target_compile_definitions(${group} PRIVATE ${v_COMPILE_DEFINITIONS})
      target_compile_options(${group} PRIVATE ${v_COMPILE_OPTIONS})
      target_link_libraries(${group} PRIVATE ${v_LINK_LIBRARIES})
      if(v_MANUALLY_ADDED_DEPENDENCIES)
        add_dependencies(${group} ${v_MANUALLY_ADDED_DEPENDENCIES})
      endif()
      set_target_properties(${set} PROPERTIES EXCLUDE_FROM_ALL ON)
    endforeach()
    target_link_libraries(${group} PRIVATE GTest::gtest_main)
    target_precompile_headers(${group} REUSE_FROM pelk_test_pch)
    # The precompiled header and the executables take the compiler's default code model
    # (position-independent executables on Debian), so the header fits all of them.
    set_target_properties(${group} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    # Under the thread sanitizer a multi-process test's ranks each run many times slower;
    # each such test holds two of ctest's job slots so their deadlines keep their meaning.
    set(procs 1)
    if(PELK_SANITIZE STREQUAL "thread" AND "multiproc" IN_LIST labels)
      set(procs 2)
    endif()
    # The properties travel as one flat name/value list: a second label would be read as
    # a property name, so the labels go on in a file ctest reads after the discovered tests.
    list(GET labels 0 first)
    gtest_discover_tests(${group}
      PROPERTIES LABELS ${first} TIMEOUT ${timeout} PROCESSORS ${procs}
      DISCOVERY_TIMEOUT 60)
    list(LENGTH labels nlabels)
    if(nlabels GREATER 1)
      set(f ${CMAKE_CURRENT_BINARY_DIR}/${group}_labels.cmake)
      file(WRITE ${f} "if(${group}_TESTS)\n  set_tests_properties(\${${group}_TESTS} \
PROPERTIES LABELS \"${labels}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${f})
    endif()
  endforeach()
endfunction()

# The shared libraries (targets) a link of <libs> loads, sorted, into <out>.
function(_pelk_test_shared_closure out)
  set(todo ${ARGN})
  set(done)
  set(shared)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST done OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND done ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND shared ${t})
    endif()
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d ${deps} ${ideps})
      if(d AND NOT d MATCHES "NOTFOUND$" AND NOT d MATCHES "^\\$<")
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  list(SORT shared)
  set(${out} "${shared}" PARENT_SCOPE)
endfunction()
