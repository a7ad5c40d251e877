# The console tests drive the console over the line system's test lines.
target_sources(test_console PRIVATE ${CMAKE_SOURCE_DIR}/tests/lines/lines_fixture.cpp)
# The whole-board tests meet the board as its control board.
target_link_libraries(test_console PRIVATE zelk_peer)
