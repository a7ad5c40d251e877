# The FTP tests share the e-mail tests' stored-message, command and server
# process helpers; the whole-board test talks to the board as its control
# board and needs the simulated DSP beside the board.
target_sources(test_ftp PRIVATE ${CMAKE_SOURCE_DIR}/tests/email/email_support.cpp)
target_link_libraries(test_ftp PRIVATE zelk_peer)
add_dependencies(test_ftp zelk-dspsim)
