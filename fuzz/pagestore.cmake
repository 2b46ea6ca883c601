# The page store's fuzz target over whole files, and the program that writes its seed files.
if(TARGET tw_pagestore)
  tw_fuzzer(pagestore_fuzz SOURCES pagestore_fuzz.cpp DEPS tw_pagestore)
  add_executable(pagestore_fuzz_seeds pagestore_fuzz_seeds.cpp)
  target_include_directories(pagestore_fuzz_seeds PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pagestore_fuzz_seeds PRIVATE tw_pagestore fmt::fmt)
endif()
