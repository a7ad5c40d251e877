# The recording tests drive the DSP library against the simulated DSP with
# the library tests' fixture, and a whole board through the control-board peer.
target_sources(test_channel PRIVATE ${CMAKE_SOURCE_DIR}/tests/vapi/engine_support.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/vapi/vapi_support.cpp)
target_link_libraries(test_channel PRIVATE zelk_dspsim zelk_peer)
