// Least stand-ins of the voice-mail handlers of control-board messages until
// the voice-mail application builds them: each notes its call
// (core/standin_calls.h) and does nothing else.
#include "core/standin_calls.h"
#include "voicemail/vm_services.h"

int qorm_send_msg_to_vp(uint8_t channel, uint8_t* cmd) {
    standin_note("qorm_send_msg_to_vp", channel, cmd, -1, -1);
    return 0;
}
int qorm_delete_vp_msg(uint8_t channel, uint8_t* cmd, uint16_t len) {
    standin_note("qorm_delete_vp_msg", channel, cmd, len, -1);
    return 0;
}
