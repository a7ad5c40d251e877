target_link_libraries(test_vapiboot PRIVATE zelk_dspsim)
target_sources(test_vapiboot PRIVATE ${CMAKE_SOURCE_DIR}/tests/vapi/vapi_support.cpp
                                     ${CMAKE_SOURCE_DIR}/tests/vapi/engine_support.cpp)
