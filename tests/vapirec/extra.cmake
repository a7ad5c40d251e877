# Connection parameters, recording, playing and speech conversion against the
# simulated DSP, with the library tests' fixture.
target_sources(test_vapirec PRIVATE ${CMAKE_SOURCE_DIR}/tests/vapi/engine_support.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/vapi/vapi_support.cpp)
target_link_libraries(test_vapirec PRIVATE zelk_dspsim)
