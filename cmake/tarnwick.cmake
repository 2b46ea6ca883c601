# Shared build settings for every target of the project.

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# GCC 12's flow-based warnings report false positives inside libstdc++ and Boost containers once the
# optimiser inlines them (-Wrestrict, -Wstringop-overread, -Wnonnull, -Warray-bounds): in optimised
# builds they stay warnings so that the build does not depend on the inliner's mood. The debug test
# build keeps them errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TW_WARNINGS
       $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict -Wno-error=stringop-overread -Wno-error=stringop-overflow -Wno-error=nonnull -Wno-error=array-bounds>)
endif()

if(TW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer cannot be combined with AddressSanitizer: it gets a build tree of its own (build/tsan).
if(TW_TSAN)
  if(TW_SANITIZE)
    message(FATAL_ERROR "TW_TSAN and TW_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio's fenced blocks use std::atomic_thread_fence, which ThreadSanitizer does not model (GCC
  # refuses it under -Werror). Its handler queues synchronise through mutexes already, so the plain
  # block loses no ordering that the sanitizer would otherwise see.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_link_options(-fsanitize=thread)
endif()
# The fuzzers are guided by the coverage of the libraries they drive, so every library is instrumented
# (the fuzz targets themselves add the libFuzzer main).
if(TW_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Boost 1.81 (Debian also ships 1.74; do not mix them): its own CMake package files.
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS json CONFIG)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# True when `component` is to be built under TW_COMPONENTS.
function(tw_component_enabled component out)
  if(TW_COMPONENTS STREQUAL "all")
    set(${out} ON PARENT_SCOPE)
  elseif(component IN_LIST TW_COMPONENTS)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# tw_library(NAME SOURCES ... DEPS ...): one static library per source folder.
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tw_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(tw_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
