# The sentences are played through the DSP library against the simulated DSP
# with the library tests' fixture, and on a whole board through the
# control-board peer.
target_sources(test_prompts PRIVATE ${CMAKE_SOURCE_DIR}/tests/vapi/engine_support.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/vapi/vapi_support.cpp)
target_link_libraries(test_prompts PRIVATE zelk_dspsim zelk_peer)
