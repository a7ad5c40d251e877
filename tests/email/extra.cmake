# The whole-board e-mail test talks to the board as its control board and
# needs the simulated DSP beside the board.
target_link_libraries(test_email PRIVATE zelk_peer)
add_dependencies(test_email zelk-dspsim)
