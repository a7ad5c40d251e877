// Voice-mail test and file commands of the maintenance console: each takes
// the line editor's words (word 0 the command word) and prints on print
// line 0. The voice tests build the control board's command bodies and
// hand them to the voice-mail handlers; the file commands go to the store
// administration.
#pragma once
#include <cstdint>

#include "core/par_editor.h"

// Bit per channel: a playback started by "play" (its end releases the
// channel's voice path).
extern uint8_t test_flag_play;

void mnt_play_test(ParArgs* a);         // play <ch> <msg_no>
void mnt_play_stop_test(ParArgs* a);    // pstop <ch>
void mnt_record_test(ParArgs* a);       // record <ch> <msg_no>
void mnt_record_stop_test(ParArgs* a);  // rstop <ch>
void mnt_delete_usr_msg(ParArgs* a);    // del <ch> <msg_no>
void mnt_pause_test(ParArgs* a);        // pause 1|0
void mnt_rew_test(ParArgs* a);          // rew <seconds>
void mnt_fwd_test(ParArgs* a);          // fwd <seconds>
void mnt_lockuptest(ParArgs* a);        // lock
void mnt_GainControl(ParArgs* a);       // gain tx|rx <hhhh>
void mnt_webserver_portno_test(ParArgs* a);  // web <hhhh>
void mnt_write_file_test(ParArgs* a);   // wfile d|e k|m <number> <size>
void set_smtp_msg(ParArgs* a);          // tlst <msgNo> <security> <attach> <iter> <pwd|*>
void uart_Shows(ParArgs* a);            // show c|s|u
void uart_Directory(ParArgs* a);        // dir <path>
void uart_CatFile(ParArgs* a);          // cat <path> | cat <kind> <number>
void uart_RmFile(ParArgs* a);           // rm <path>|sall | rm <kind> <number>|all
void uart_RemoveFile(ParArgs* a);       // remove files ppt|stg|msg|all

// Removes every entry of a directory (text ending in '/') that is not
// itself a directory, with the watchdog paused.
void remove_all_files(const char* dir);
