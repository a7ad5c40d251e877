target_link_libraries(test_dspsetup PRIVATE zelk_dspsim)
target_sources(test_dspsetup PRIVATE ${CMAKE_SOURCE_DIR}/tests/vapi/vapi_support.cpp)
