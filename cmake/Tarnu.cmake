# tarnu_test(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest program, each test a CTest case.
# A folder's *_test.cpp files go into one program (one per label where a folder has several):
# every program links the libraries and runs its discovery again, which made up much of a build
# with sanitizers when each file was a program. The files of one program keep their fixtures and
# helpers in anonymous namespaces, so that equal names in two files do not clash.
find_package(GTest REQUIRED)
include(GoogleTest)

function(tarnu_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarnu_platform_fake GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Optimised builds compile the tests themselves at -Og (the libraries they test keep -O2): test
  # code spends its time in the libraries and in waits, and its compile was half of the build.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  target_compile_definitions(${name} PRIVATE
    TARNU_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    TARNU_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The discovery script splits the properties at semicolons, so a second label would be lost.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: one label per test")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
