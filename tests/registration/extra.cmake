# The whole-board test speaks to the board as its control board.
target_link_libraries(test_registration PRIVATE zelk_peer)
