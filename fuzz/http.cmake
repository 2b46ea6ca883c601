# Fuzz targets of the HTTP layer: the request parsing path and the multipart parser.
if(TARGET tw_http)
  tw_fuzzer(fuzz_http_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/http/request_fuzz.cpp DEPS tw_http)
  tw_fuzzer(fuzz_http_multipart SOURCES ${CMAKE_CURRENT_LIST_DIR}/http/multipart_fuzz.cpp DEPS tw_http)
endif()
