# Fuzz target of WebDAV's request parsing: XML bodies (PROPFIND, PROPPATCH, LOCK) and the If header.
# Those parsers need only the base library and libexpat, so a library of their sources is built here
# without the datastore layers the rest of WebDAV stands on.
if(TARGET tw_base)
  find_package(EXPAT REQUIRED)
  find_package(OpenSSL REQUIRED)
  set(fuzz_dav_sources xml.cpp requests.cpp locks.cpp)
  list(TRANSFORM fuzz_dav_sources PREPEND ${CMAKE_SOURCE_DIR}/src/dav/)
  add_library(tw_dav_requests STATIC ${fuzz_dav_sources})
  target_include_directories(tw_dav_requests PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(tw_dav_requests PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_dav_requests PUBLIC tw_base EXPAT::EXPAT OpenSSL::Crypto fmt::fmt)
  tw_fuzzer(fuzz_dav_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/dav/requests_fuzz.cpp DEPS tw_dav_requests)
endif()
