# The whole-board test speaks to the board as its control board.
target_link_libraries(test_dispatch PRIVATE zelk_peer)
# Every handler the dispatch table calls is wrapped for the table's test
# (handler_seam.cpp), by the linker names of the seam's list.
file(READ ${CMAKE_CURRENT_LIST_DIR}/handler_seam.cpp seam_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/handler_seam.cpp)
string(REGEX MATCHALL "\n +X\\(_Z[A-Za-z0-9_]+," seam_rows "${seam_text}")
foreach(row ${seam_rows})
  string(REGEX REPLACE "^\n +X\\((_Z[A-Za-z0-9_]+),$" "\\1" sym "${row}")
  target_link_options(test_dispatch PRIVATE "LINKER:--wrap=${sym}")
endforeach()
