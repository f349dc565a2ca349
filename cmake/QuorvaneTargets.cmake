# Warnings as errors for the project's own code only; dependencies come in as
# imported targets, whose headers CMake treats as system headers.
function(quorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    # g++ 12 reports std::string concatenations at -O3 as overlapping copies (GCC bug 105329).
    $<$<CONFIG:Release>:-Wno-restrict>)
endfunction()

# quorvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(quorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose first sources have not arrived yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quorvane_warnings(${name})
endfunction()

# quorvane_test(<name> SOURCES ... DEPS ... [ENVIRONMENT ...] [LABELS ...] [WRAPPER cmd...])
# One GoogleTest executable per folder; each test case becomes a CTest test.
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  quorvane_warnings(${name})
  set(env
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "ASAN_OPTIONS=detect_leaks=1:strict_init_order=1"
    ${ARG_ENVIRONMENT})
  if(ARG_WRAPPER)
    # Suites that need a display, a sound server or a session bus run as one
    # CTest test under their wrapper, which starts and stops those services.
    add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  else()
    gtest_discover_tests(${name} PROPERTIES ENVIRONMENT "${env}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
