// Least stand-ins of the voice-mail handlers of control-board messages until
// the voice-mail application builds them: each notes its call
// (core/standin_calls.h) and does nothing else.
#include "core/standin_calls.h"
#include "voicemail/vm_services.h"

int check_2277_compatibility(uint8_t* cmd) {
    standin_note("check_2277_compatibility", -1, cmd, -1, -1);
    return 0;
}
int qorm_qx_specific(uint8_t* body, uint16_t len) {
    standin_note("qorm_qx_specific", -1, body, len, -1);
    return 0;
}
int qorm_usb_backup(void) {
    standin_note("qorm_usb_backup", -1, nullptr, -1, -1);
    return 0;
}
int qorm_delete_all_sg(uint8_t channel) {
    standin_note("qorm_delete_all_sg", channel, nullptr, -1, -1);
    return 0;
}
int qorm_delete_all_usr(uint8_t channel, uint8_t* cmd) {
    standin_note("qorm_delete_all_usr", channel, cmd, -1, -1);
    return 0;
}
int del_msg_of_station(uint8_t channel, uint8_t* cmd) {
    standin_note("del_msg_of_station", channel, cmd, -1, -1);
    return 0;
}
