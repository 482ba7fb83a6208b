# Shared build settings and the one-library-per-module helper.

add_library(vorlaken_warnings INTERFACE)
target_compile_options(vorlaken_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  -Wmissing-declarations -Wundef
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wduplicated-branches -Wlogical-op>
  # g++ 12 at -O2 reports std::variant alternatives as maybe-uninitialized where they cannot be
  # (a known false positive of its inliner); so the check is off for g++.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
if(VORLAKEN_WARNINGS_AS_ERRORS)
  target_compile_options(vorlaken_warnings INTERFACE -Werror)
endif()

# vorlaken_gcc_false_positive(<warning> <source>...)
# g++ 12 reports two warnings inside libstdc++ code inlined at -O3 that programs using nothing but
# the standard library reproduce, so no caller can be at fault:
#   stringop-overread  ordering two std::vector<std::uint8_t> (std::set and std::map keys, sorting
#                      by identifier): the memcmp over the shorter size, which g++ cannot bound
#                      below PTRDIFF_MAX;
#   restrict           "." + std::string(name): the copy of the literal "may overlap" the result.
# Each is switched off for g++ only, in the listed files of the calling directory only; it stays
# on everywhere else, and for clang everywhere.
function(vorlaken_gcc_false_positive warning)
  set(known stringop-overread restrict)
  if(NOT warning IN_LIST known)
    message(FATAL_ERROR "vorlaken_gcc_false_positive: ${warning} is not a known false positive")
  endif()
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
    $<$<CXX_COMPILER_ID:GNU>:-Wno-${warning}>)
endfunction()

add_library(vorlaken_build_flags INTERFACE)
target_compile_definitions(vorlaken_build_flags INTERFACE
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>
  $<$<CONFIG:Release>:_FORTIFY_SOURCE=2>)
if(VORLAKEN_SANITIZE)
  target_compile_options(vorlaken_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vorlaken_build_flags INTERFACE -fsanitize=address,undefined)
  # Leaks inside third-party libraries, compiled into every program so that no run can miss them;
  # the linker is told to keep the definition, which nothing in the program calls.
  set(suppressions "${PROJECT_SOURCE_DIR}/cmake/sanitizers/leak-suppressions.supp")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${suppressions}")
  file(READ "${suppressions}" VORLAKEN_LEAK_SUPPRESSIONS)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/sanitizers/leak_suppressions.cpp.in"
    "${PROJECT_BINARY_DIR}/leak_suppressions.cpp" @ONLY)
  add_library(vorlaken_leak_suppressions STATIC "${PROJECT_BINARY_DIR}/leak_suppressions.cpp")
  target_link_libraries(vorlaken_build_flags INTERFACE vorlaken_leak_suppressions)
  target_link_options(vorlaken_build_flags INTERFACE
    "LINKER:--undefined=__lsan_default_suppressions")
endif()
if(VORLAKEN_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORLAKEN_BUILD_FUZZERS needs clang (the fuzz preset sets clang++)")
  endif()
  # Coverage instrumentation for every library; only the harnesses link libFuzzer itself.
  target_compile_options(vorlaken_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(VORLAKEN_SANITIZE_THREAD)
  target_compile_options(vorlaken_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vorlaken_build_flags INTERFACE -fsanitize=thread)
endif()

# vorlaken_module_test_executable(<Executable> SOURCES ... LIBS ...)
# One GoogleTest executable of a module's tests, registered with ctest.
function(vorlaken_module_test_executable executable)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${executable} ${ARG_SOURCES})
  target_include_directories(${executable} PRIVATE .)
  target_link_libraries(${executable} PRIVATE ${ARG_LIBS} GTest::gmock_main vorlaken_warnings)
  gtest_discover_tests(${executable} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VORLAKEN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vorlaken_module(<Name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...])
# Builds src/<Name>/*.cpp (without *_test.cpp) as the library <Name>, and the module's
# *_test.cpp files as <Name>Tests, one GoogleTest executable per module. The module's
# *_threads_test.cpp files, if any, form a second small executable, <Name>ThreadTests, that the
# ThreadSanitizer build can compile without the rest of the module's tests.
function(vorlaken_module name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB thread_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_threads_test.cpp")
  list(REMOVE_ITEM sources ${tests})
  if(thread_tests)
    list(REMOVE_ITEM tests ${thread_tests})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC include PRIVATE .)
  target_link_libraries(${name}
    PUBLIC ${ARG_PUBLIC_LIBS} vorlaken_build_flags
    PRIVATE ${ARG_PRIVATE_LIBS} vorlaken_warnings)
  set(test_libs ${name} ${ARG_PRIVATE_LIBS} ${ARG_TEST_LIBS})
  if(VORLAKEN_BUILD_TESTS AND tests)
    vorlaken_module_test_executable(${name}Tests SOURCES ${tests} LIBS ${test_libs})
  endif()
  if(VORLAKEN_BUILD_TESTS AND thread_tests)
    vorlaken_module_test_executable(${name}ThreadTests SOURCES ${thread_tests} LIBS ${test_libs})
  endif()
endfunction()

# vorlaken_add_test_flags(<directory> <flag>...)
# Adds the flags to every test executable (an executable whose name ends in "Tests") defined in
# the directory or below it.
function(vorlaken_add_test_flags directory)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "Tests$")
      target_compile_options(${target} PRIVATE ${ARGN})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    vorlaken_add_test_flags("${subdirectory}" ${ARGN})
  endforeach()
endfunction()
