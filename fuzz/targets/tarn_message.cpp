// A control-board message as the main loop takes it from its queue: the
// dispatcher's length, source and call-id rules, the trace of the message
// with its secret elements masked, the element search over its body, and
// the handlers of the dispatch table.
//
// Input: a byte of choices (bit 0: from another address than the control
// board's), then the message (call id, slot, 2, type, length, elements).
// Handlers that restart the board, start a download or a transfer, or
// answer the registration are left to their own targets (board_cmds,
// callid_set): those would end the run, not find a fault.
#include "core/board.h"
#include "core/dispatch.h"
#include "core/ptmsgq.h"
#include "fuzz/support/fuzz_board.h"
#include "fuzz/support/fuzz_link.h"
#include "link/pt_addrinfo.h"

#include <arpa/inet.h>

void fuzz_target_init(void) {
    fuzz_link_setup();
    g_tarn_ipaddr = htonl(FUZZ_TARN_ADDR);
    for (int ch = 0; ch < TARN_CHANNELS; ch++) g_call_id[ch] = 0x01000000u + static_cast<uint32_t>(ch);
    tr_bt_Flag = 0;  // the trace is formatted below, not printed
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8();
    uint8_t ai[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(ai, (choice & 1) ? FUZZ_TARN_ADDR + 1 : FUZZ_TARN_ADDR, TARN_UDP_PORT);
    size_t n = in.n > TARN_MSG_MAX ? TARN_MSG_MAX : in.n;

    tarn_format_trace("C>", in.p, static_cast<int>(n), 80, true);
    if (n > TARN_HDR_LEN) {
        uint16_t blen = static_cast<uint16_t>(n - TARN_HDR_LEN);
        for (int code = 0; code < 256; code++) {
            search_ie(in.p + TARN_HDR_LEN, static_cast<uint8_t>(code), blen);
            search_ie_len(in.p + TARN_HDR_LEN, static_cast<uint8_t>(code), blen);
        }
    }
    if (n >= 7) {
        switch (in.p[6]) {
            case TARN_RESTART_CMD: case TARN_UPGRADE: case TARN_RESTARTED: case TARN_REGISTRATION:
            case 48: case 170:
                return 0;
            default: break;
        }
    }
    static uint8_t qmsg[PTMSGQ_MAX_MSG];
    int plen = ptMsgQWriteParamType3(qmsg, 2, ai, ADDRINFO_LEN, in.p, static_cast<uint16_t>(n));
    if (plen <= 0 || ptMsgQWriteHeaderAll(qmsg, PROT_RX, MPPPCmd, static_cast<uint16_t>(plen)) != 0) return 0;
    process_vurez_msg(qmsg);
    fuzz_link_drain();
    return 0;
}
