// Param elements: the header reader, the element walk and search over the
// body, and a whole Param request or reply as the link stack hands it to the
// sub-protocol (the request from the group or from one node).
//
// Input: a byte of choices (bit 0: a reply, else a request; bit 1: from the
// group socket), then the Param payload from its sub-protocol byte on.
#include "fuzz/support/fuzz_board.h"
#include "fuzz/support/fuzz_link.h"
#include "link/pt_param.h"

void fuzz_target_init(void) { fuzz_link_setup(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8();
    const int len = static_cast<int>(in.n > PT_PKT_MAX_PAYLOAD ? PT_PKT_MAX_PAYLOAD : in.n);

    ParamHdr h;
    int used = ptPktCmnGetParamHeader(in.p, len, &h);
    if (used >= 0 && used <= len) {
        const uint8_t* body = in.p + used;
        int left = len - used;
        uint8_t type = 0, vlen = 0;
        const uint8_t* value = nullptr;
        for (int n; left > 0 && (n = ptPktCmnGetParamTLV(body, left, &type, &vlen, &value)) > 0; body += n, left -= n) {
        }
        ptPktCmnFindAndGetParamTLV(in.p + used, len - used, PARAM_EL_UNICAST, &vlen, &value);
        ptPktCmnFindAndGetParamTLV(in.p + used, len - used, PARAM_EL_RESULT, &vlen, &value);
    }

    // The same bytes as the payload of a General packet with the
    // sub-control flag, sealed as its sender would.
    uint8_t pkt[PT_PKT_MAX_LEN] = {};
    pkt[0] = PT_PROT_VERSION;
    pkt[1] = PT_SNDR_TYPE_TARN;
    pkt[2] = static_cast<uint8_t>(PT_CLASS_GENERAL << 4 | ((choice & 1) ? PT_SUB_REP : PT_SUB_REQ));
    pkt[3] = PT_FLAG_SUBCTL;
    std::memcpy(pkt + PT_PKT_HDR_LEN, in.p, static_cast<size_t>(len));
    static PktRxBuffer rb;
    fuzz_link_fill(&rb, pkt, static_cast<size_t>(PT_PKT_HDR_LEN + len), FUZZ_TARN_ADDR, PARAM_GROUP_PORT,
                   choice & 2);
    fuzz_link_seal(&rb);
    ptPktRxProcessPkt(&rb);
    fuzz_link_drain();
    return 0;
}
