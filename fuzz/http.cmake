# Fuzz targets of the HTTP layer: the request parsing path and the multipart parser.
# They drive the message side of the layer only, so they link a library of its sources without the
# network side (the server and its connections, much the slowest to build under the fuzz flags).
if(TARGET tw_http)
  set(fuzz_http_sources
      body.cpp conditional.cpp content.cpp cookie.cpp header.cpp mime.cpp multipart.cpp range.cpp redirect.cpp
      request.cpp response.cpp serve.cpp sniff.cpp status.cpp url.cpp)
  list(TRANSFORM fuzz_http_sources PREPEND ${CMAKE_SOURCE_DIR}/src/http/)
  add_library(tw_http_messages STATIC ${fuzz_http_sources})
  target_include_directories(tw_http_messages PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(tw_http_messages PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_http_messages PUBLIC tw_base fmt::fmt Threads::Threads)
  tw_fuzzer(fuzz_http_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/http/request_fuzz.cpp DEPS tw_http_messages)
  tw_fuzzer(fuzz_http_multipart SOURCES ${CMAKE_CURRENT_LIST_DIR}/http/multipart_fuzz.cpp DEPS tw_http_messages)
endif()
