# Plays through the DSP library against the simulated DSP (the library
# tests' fixture), and a whole board through the control-board peer.
target_sources(test_play PRIVATE ${CMAKE_SOURCE_DIR}/tests/vapi/engine_support.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/vapi/vapi_support.cpp)
target_link_libraries(test_play PRIVATE zelk_dspsim zelk_peer)
