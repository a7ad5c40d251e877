# The whole-board web tests talk to the board as its control board.
target_link_libraries(test_web PRIVATE zelk_peer)
