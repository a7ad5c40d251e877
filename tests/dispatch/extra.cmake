# The whole-board test speaks to the board as its control board.
target_link_libraries(test_dispatch PRIVATE zelk_peer)
# Every handler the dispatch table calls is wrapped for the table's test
# (handler_seam.cpp), by its linker name.
foreach(sym _Z16send_vstatus_msgv _Z21process_channel_statetPh _Z20set_board_attributesPht
            _Z14config_upgradePhti _Z15parse_tarn_infotPh _Z11Cmd_PollinghPht _Z12tarn_restarthPht
            _Z15end_of_recv_cmdv _Z18write_prompt_starthh _Z24check_2277_compatibilityPh
            _Z21check_system_greetingh _Z14mem_full_checkh _Z18delete_all_usr_msgv
            _Z20check_current_memoryh _Z16qorm_qx_specificPht _Z15qorm_usb_backupv
            _Z16qx_connect_voiceh _Z19qx_disconnect_voiceh _Z18qorm_delete_all_sgh
            _Z19check_message_existhPh _Z15process_ppt_msghPh _Z12record_starthPh _Z11record_stophPh
            _Z10play_starthPh _Z9play_stophPh _Z10delete_msghPh _Z14moh_play_starthPh
            _Z21preamble_record_starthPh _Z20preamble_record_stophPh _Z19qorm_send_msg_to_vphPh
            _Z20qorm_change_msg_infohPh _Z17qorm_ums_send_msghPh _Z27qorm_ums_change_sender_addrhPh
            _Z19qorm_delete_all_usrhPh _Z18del_msg_of_stationhPh _Z18vsf_kvr_play_pausehPh
            _Z20vsf_kvr_play_msg_rewhPh _Z20vsf_kvr_play_msg_fwdhPh _Z16cmd_dev_rtp_bandhPht
            _Z29FXS_Cmd_Ptt_Attrubute_processhPht _Z18qorm_delete_vp_msghPht)
  target_link_options(test_dispatch PRIVATE "LINKER:--wrap=${sym}")
endforeach()
