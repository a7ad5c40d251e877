# The whole-board tests speak to the board as its control board.
target_link_libraries(test_store PRIVATE zelk_peer)
