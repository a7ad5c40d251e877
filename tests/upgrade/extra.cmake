# Archives for the upgrade tests are made with the off-board builder.
add_dependencies(test_upgrade zelk-romtool)
# The whole-board upgrade speaks to the board as its control board.
target_link_libraries(test_upgrade PRIVATE zelk_peer)
