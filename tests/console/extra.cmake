# The console tests drive the console over the line system's test lines.
target_sources(test_console PRIVATE ${CMAKE_SOURCE_DIR}/tests/lines/lines_fixture.cpp)
