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
  target_link_options(pelk_${name} PRIVATE -Wl,--no-undefined)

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
# One GoogleTest executable; every test case becomes its own ctest entry, so each
# runs in a fresh process (multi-process tests fork from a thread-free parent).
# Labels: unit, threaded, multiproc. The ThreadSanitizer run takes threaded|multiproc.
function(pelk_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} pelk_test_harness GTest::gmock GTest::gtest_main)
  # Under the thread sanitizer a multi-process test's ranks each run many times slower;
  # each such test holds two of ctest's job slots so their deadlines keep their meaning.
  set(procs 1)
  if(PELK_SANITIZE STREQUAL "thread" AND "multiproc" IN_LIST T_LABELS)
    set(procs 2)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${procs}
    DISCOVERY_TIMEOUT 60)
endfunction()
