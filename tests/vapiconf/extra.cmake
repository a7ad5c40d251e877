# Tones, conferences and fax switch-over against the simulated DSP, with the
# library tests' fixture.
target_sources(test_vapiconf PRIVATE ${CMAKE_SOURCE_DIR}/tests/vapi/engine_support.cpp
                                     ${CMAKE_SOURCE_DIR}/tests/vapi/vapi_support.cpp)
target_link_libraries(test_vapiconf PRIVATE zelk_dspsim)
