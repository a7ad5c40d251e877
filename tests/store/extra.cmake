# The whole-board tests speak to the board as its control board.
target_link_libraries(test_store PRIVATE zelk_peer)
# The console's voice tests are seen by the voice-mail handlers they call
# (cmd_seam.cpp), wrapped by their linker names; the store's own operations
# run for real.
foreach(sym _Z10play_starthPh _Z9play_stophPh _Z12record_starthPh _Z11record_stophPh _Z10delete_msghPh
            _Z18vsf_kvr_play_pausehPh _Z20vsf_kvr_play_msg_rewhPh _Z20vsf_kvr_play_msg_fwdhPh
            _Z15process_ppt_msghPh _Z29FXS_Cmd_Ptt_Attrubute_processhPht _Z16qx_connect_voiceh
            _Z19qx_disconnect_voiceh _Z18write_prompt_starthh _Z13vsf_smtp_testtiiiPKc)
  target_link_options(test_store PRIVATE "LINKER:--wrap=${sym}")
endforeach()
# The e-mail test asks for its password on the console's input line.
target_sources(test_store PRIVATE ${CMAKE_SOURCE_DIR}/tests/lines/lines_fixture.cpp)
