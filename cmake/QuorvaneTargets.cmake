# Warnings as errors for the project's own code only; dependencies come in as
# imported targets, whose headers CMake treats as system headers.
# The g++ builds hold the line; what clang alone finds in the fuzz build stays a warning.
function(quorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<NOT:$<BOOL:${QUORVANE_FUZZ}>>:-Werror>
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

# quorvane_test(<name> SOURCES ... DEPS ... [ENVIRONMENT VAR=value] [WRAPPER cmd...])
# One GoogleTest executable per folder; each test case becomes a CTest test.
# Sanitizer options and suppressions are built into the program
# (tests/SanitizerDefaults.cpp). ENVIRONMENT takes one variable.
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/SanitizerDefaults.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  quorvane_warnings(${name})
  if(ARG_WRAPPER)
    # Suites that need a display, a sound server or a session bus run as one
    # CTest test under their wrapper, which starts and stops those services.
    add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  elseif(ARG_ENVIRONMENT)
    gtest_discover_tests(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
