// Device set-up calls: the DSP's TDM buses, the Ethernet header (MACs and
// VLAN tag) of its packets, and its IP address or addresses.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

// Each set-up call here has two halves. The VAPI_ function checks its arguments, copies them into
// a request and submits it on a channel. The VCORE_ function of the same name is that request's
// handler, run once to launch and again for each answer, with usReqState telling which step is
// due. A step checks the answer to the previous command, then sends the next one or ends the
// request through done(). The calls also depend on each other: the IP address handler refuses to
// run until a device-level MAC request has succeeded and set ucEthHdrSet on the device.
constexpr uint8_t kTdmBusMax = 4;
constexpr uint8_t kIpAddrMax = 10;

// Picks only the log text in done(); it has no effect on how the request completes.
enum EDoneKind { kTdmDone, kMacDone, kIpDone };

// Common exit of the three handlers. Pass launch as true only while the first run of the handler
// is still going on, even if that run has already moved on to state 2.
VapiStatus done(SChnl* chnl, SVapiReq* req, VapiStatus st, bool launch, EDoneKind kind) {
    switch (kind) {
    case kTdmDone:
        UT_Log(VCORE, 2, "VCORE_SetTDMParams Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
               chnl->uiConnId);
        break;
    case kMacDone:
        UT_Log(VCORE, 2, "VCORE_SetEthMac: Completing Req (State = %d) Status = %d\r\n", req->usReqState, st);
        break;
    case kIpDone:
        UT_Log(VCORE, 2, "VCORE_SetDeviceIPAddr: Completing Req (State = %d) Status = %d\r\n", req->usReqState, st);
        break;
    }
    // The launch may have set the state to 2 before its send failed, as the MAC and IP handlers do
    // when they skip their first command. Putting 1 back keeps the completion recognisable as a
    // launch failure.
    if (launch) req->usReqState = 1;  // a failure in the launch is the submitting call's result alone
    // The lines after this call use only ret and kind, not the request, whose life may end with
    // its completion.
    VapiStatus ret = VCORE_CompleteReq(chnl, req, st);
    if (kind == kMacDone) UT_Log(VCORE, 2, "VCORE_SetEthMac: Exiting with status %d\r\n", ret);
    if (kind == kIpDone) UT_Log(VCORE, 2, "VCORE_SetDeviceIPAddr: Exiting with status %d\r\n", ret);
    return ret;
}

// MAC request data: source then destination.
struct SMacPair {
    uint8_t aucSrc[6];
    uint8_t aucDst[6];
};

}  // namespace

// ---------------------------------------------------------------- TDM

VapiStatus VAPI_SetTDMParams(DevId dev_id, const STdmParams* pstTdm, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_SetTDMParams");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_SetTDMParams for DevId = %u\r\n", dev_id);
    SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev == nullptr) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        return VAPI_ERR_INVALID_DEVID;
    }
    // The block names how many bus records it carries: at least one and no
    // more than the block holds.
    if (pstTdm == nullptr || pstTdm->ucBusCount == 0 || pstTdm->ucBusCount > kTdmBusMax) {
        UT_ErrorLog(VAPI, "Invalid TDM Parameters \r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    if (!VAPI_DevUp(dev)) {
        UT_ErrorLog(VAPI, "VAPI_SetTDMParams: Device is not up.\r\n");
        return VAPI_ERR_DEV_STATE;
    }
    // The handler works from this copy over several answers, so it does not read the caller's
    // block after the submit.
    STdmParams* copy = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&copy, "No memory avilable\r\n");
    if (req == nullptr) return VAPI_ERR_NOMEM;
    copy->usMode = pstTdm->usMode;
    copy->ucBusCount = pstTdm->ucBusCount;
    // Just the records counted by ucBusCount are copied. The check above keeps the index within
    // the four the block can hold.
    for (uint8_t i = 0; i < pstTdm->ucBusCount; i++) copy->astBus[i] = pstTdm->astBus[i];
    req->uiID = dev_id;
    req->ucLevel = 1;
    req->pvData = copy;
    req->pfnReqHdlr = VCORE_SetTDMParams;
    // Bus set-up concerns the whole device, so the request goes to the supervisory channel's list
    // and not to a connection's.
    VapiStatus st = VCORE_SubmitApiReq(&dev->stSupvChnl, req, r);
    UT_Log(VAPI, 1, "Exiting VAPI_SetTDMParams Status = %d\r\n", st);
    return st;
}

// State 1 selects the TDM set-up, state 2 enables the buses, and states 3 to 6 can each send one
// bus record. With two buses, states 3 and 4 send records 0 and 1, and state 5 checks the last
// answer and completes the request.
VapiStatus VCORE_SetTDMParams(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_SetTDMParams\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    if (VCORE_GetHeadReq(chnl) == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_SetTDMParams: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    // This must come before the state is advanced: a message that is no answer would otherwise use
    // up a step, and the real answer would be checked against the wrong function code.
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    SVapiReq* req = VCORE_GetHeadAndAdvance(chnl);
    // Read after the advance, so it names the step to do now: 1 at the launch, 2 when the first
    // answer arrives.
    const uint16_t state = req->usReqState;
    const bool launch = state == 1;
    UT_Log(VCORE, 1, "VCORE_SetTDMParams: Conn %u Req state = %d\r\n", chnl->uiConnId, state);
    const STdmParams* p = static_cast<const STdmParams*>(req->pvData);
    if (p == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_SetTDMParams: pstTdm is NULL\r\n");
        return done(chnl, req, VAPI_ERR_INVALID_PARAM, launch, kTdmDone);
    }
    VapiStatus st = 0;
    if (state == 1) {
        st = VCORE_SelectTdm(chnl, p);
    } else if (state >= 2 && state <= 7) {
        // Function code of the answer each state expects, starting at state 2: one for the select,
        // one for the bus enable, then the same code for up to four bus records. State 4, for
        // example, reads entry 2, 0x0407, the answer to record 0.
        static constexpr uint16_t kFcode[] = {0x0417, 0x0405, 0x0407, 0x0407, 0x0407, 0x0407};
        st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, kFcode[state - 2]);
        if (st == 0) {
            if (state == 2) {
                st = VCORE_TdmEnableBus(chnl, p->ucBusCount);
            } else {
                const int bus = state - 3;  // the bus record this step sends
                // Running out of records is the normal end. With four buses, state 7 checks the
                // answer to record 3, gets bus 4 and completes here without reading past the
                // array.
                if (bus >= p->ucBusCount || bus >= kTdmBusMax) {
                    UT_Log(VCORE, 2, "Exiting VCORE_SetTDMParams: Status = %d\r\n", 0);
                    return done(chnl, req, 0, false, kTdmDone);
                }
                st = VCORE_SetupTdmParam(chnl, &p->astBus[bus]);
            }
        }
    } else {
        return 0;
    }
    if (st != 0) {
        UT_Log(VCORE, 2, "Exiting VCORE_SetTDMParams: Status = %d\r\n", st);
        return done(chnl, req, st, launch, kTdmDone);
    }
    // A command is on its way; the request stays at the head of the list until the answer calls
    // this handler again.
    return 0;
}

// ---------------------------------------------------------------- Ethernet header

VapiStatus VAPI_SetEthMac(uint32_t id, uint8_t ucLevel, const uint8_t* src_mac, const uint8_t* dst_mac,
                          SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_SetEthMac");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_SetEthMac for Id(Dev or Chnl) = %u\r\n", id);
    if (src_mac == nullptr || dst_mac == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_SetEthMac: Invalid Src Mac Addr or Dest Mac Addr\r\n");
        return VAPI_ERR_NULL_POINTER;
    }
    SChnl* chnl = nullptr;
    // The level decides how id is read: 1 takes it as a device id and uses that device's
    // supervisory channel, 0 takes it as a connection id. Other levels are refused before any
    // request is allocated.
    if (ucLevel == 1) {
        SVapiDevice* dev = DMGR_GetDevice(id);
        if (dev == nullptr) {
            UT_ErrorLog(VAPI, "Invalid device id\r\n");
            return VAPI_ERR_INVALID_DEVID;
        }
        chnl = &dev->stSupvChnl;
    } else if (ucLevel == 0) {
        chnl = DMGR_GetConnection(id);
        if (chnl == nullptr) {
            UT_ErrorLog(VAPI, "SetEth Invalid Conn id %u\r\n", id);
            return VAPI_ERR_INVALID_CONNID;
        }
    } else {
        UT_ErrorLog(VAPI, "VAPI_SetEthMac: Invalid level %u\r\n", ucLevel);
        return VAPI_ERR_INVALID_PARAM;
    }
    UT_Log(VAPI, 1, "VAPI_SetEthMac: Conn: %u\r\n", chnl->uiConnId);
    if (!VAPI_DevUp(chnl->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_SetEthMac: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    SMacPair* macs = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&macs, "VAPI_SetEthMac: No memory avilable\r\n");
    if (req == nullptr) return VAPI_ERR_NOMEM;
    // Both pointers must give six readable bytes. The order source, then destination is the one
    // the handler passes on to the send.
    std::memcpy(macs->aucSrc, src_mac, 6);
    std::memcpy(macs->aucDst, dst_mac, 6);
    req->uiID = id;
    req->ucLevel = ucLevel;
    req->pvData = macs;
    req->pfnReqHdlr = VCORE_SetEthMac;
    VapiStatus st = VCORE_SubmitApiReq(chnl, req, r);
    UT_Log(VAPI, 1, "Exiting VAPI_SetEthMac Status = %d\r\n", st);
    return st;
}

// State 1 closes the voice path if needed, state 2 sends the addresses, state 3 checks their
// answer and reopens the voice path, and state 4 checks the reopening. On the supervisory channel,
// or when no closing is needed, states 1 and 2 run in one call and state 3 ends the request.
VapiStatus VCORE_SetEthMac(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_SetEthMac\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    if (VCORE_GetHeadReq(chnl) == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_SetEthMac: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    SVapiReq* req = VCORE_GetHeadAndAdvance(chnl);
    uint16_t state = req->usReqState;
    const bool launch = state == 1;
    UT_Log(VCORE, 1, "VCORE_SetEthMac: Conn %u Req state = %d\r\n", chnl->uiConnId, state);
    const SMacPair* macs = static_cast<const SMacPair*>(req->pvData);
    if (macs == nullptr) return done(chnl, req, VAPI_ERR_INVALID_PARAM, launch, kMacDone);
    const bool supv = chnl->usChnlId == SUPV_CHANNEL;
    // The parameter block is cast only for a VoIP connection; for the supervisory channel and
    // other connection types voip stays null.
    SVoIPParams* voip = !supv && chnl->usConnType == VAPI_CONN_VOIP ? static_cast<SVoIPParams*>(chnl->pvConnParams)
                                                                     : nullptr;
    VapiStatus st = 0;
    // Only state 1 goes round again, when it has sent nothing and so has no answer to wait for.
    // The other paths return from the loop.
    for (;;) {
        switch (state) {
        case 1: {
            // One zeroed byte that outlives this call: it becomes 1 if this request closed the
            // voice path, so later steps know whether to expect that answer and whether to reopen.
            uint8_t* flag = static_cast<uint8_t*>(UT_calloc(1, 1));
            if (flag == nullptr) return done(chnl, req, VAPI_ERR_NOMEM, launch, kMacDone);
            std::free(req->pvTempMsg);
            req->pvTempMsg = flag;  // released with the request
            if (!supv) {
                if (chnl->usConnType != VAPI_CONN_VOIP || voip == nullptr)
                    return done(chnl, req, VAPI_ERR_UNSUPP, launch, kMacDone);
                if (voip->stVopena.uVoiceOperation != 0 && voip->stVceopt.V4 != 1) {
                    // The voice path is closed around the change and opened
                    // again after it. Flag and state are set before the send.
                    voip->stVopena.uVoiceOperation = 0;
                    *flag = 1;
                    st = VCORE_VoipVopena(chnl, &voip->stVopena, nullptr);
                    if (st != 0) return done(chnl, req, st, launch, kMacDone);
                    return 0;
                }
            }
            // No command was sent, so state 2 follows at once with no message to check.
            state = 2;
            msg = nullptr;
            break;
        }
        case 2: {
            const uint8_t* flag = static_cast<const uint8_t*>(req->pvTempMsg);
            // When state 2 is reached straight from the launch the byte is 0, so the null message
            // is not checked as an answer.
            if (flag && *flag == 1) {
                st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8000);
                if (st != 0) return done(chnl, req, st, false, kMacDone);
            }
            // Needed when the launch came straight here, as the stored state is still 1. It is set
            // before the send so that the answer advances it to 3, not to 2, which would send the
            // addresses again.
            VCORE_SetReqState(chnl, req, 2);
            st = VCORE_SendEthMacAddr(chnl, macs->aucSrc, macs->aucDst);
            if (st != 0) return done(chnl, req, st, launch, kMacDone);
            return 0;
        }
        case 3: {
            st = VCORE_CheckStatus(msg, chnl->usChnlId, supv ? CMD_CLASS_SUPV : CMD_CLASS_CONN, CMD_TYPE_RESP,
                                   supv ? 0x0100 : 0x9010);
            if (st != 0) return done(chnl, req, st, false, kMacDone);
            if (supv) {
                // Set only once the DSP has accepted the header. VCORE_SetDeviceIPAddr tests this
                // mark; a change on a single connection does not set it.
                chnl->pstDev->ucEthHdrSet = 1;
                return done(chnl, req, 0, false, kMacDone);
            }
            const uint8_t* flag = static_cast<const uint8_t*>(req->pvTempMsg);
            // Voice is reopened only if this request closed it and it is still off. If it has been
            // turned on meanwhile, the request completes without another command.
            if (flag && *flag == 1 && voip && voip->stVopena.uVoiceOperation == 0) {
                voip->stVopena.uVoiceOperation = 1;
                st = VCORE_VoipVopena(chnl, &voip->stVopena, nullptr);
                if (st != 0) return done(chnl, req, st, false, kMacDone);
                return 0;
            }
            return done(chnl, req, 0, false, kMacDone);
        }
        case 4:
            st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8000);
            return done(chnl, req, st, false, kMacDone);
        default:
            return 0;
        }
    }
}

// ---------------------------------------------------------------- IP address

VapiStatus VAPI_SetDeviceIPAddr(DevId dev_id, const SIpAddrInfo* info, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_SetDeviceIPAddr");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_SetDeviceIPAddr for DevId = %u\r\n", dev_id);
    if (info == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_SetDeviceIPAddr: Invalid Pointer passed as Ip addr info\r\n");
        return VAPI_ERR_NULL_POINTER;
    }
    SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev == nullptr) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        return VAPI_ERR_INVALID_DEVID;
    }
    if (!VAPI_DevUp(dev)) {
        UT_ErrorLog(VAPI, "VAPI_SetDeviceIPAddr: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    if (info->ucMode > 1) {
        UT_ErrorLog(VAPI, "VAPI_SetDeviceIPAddr: Invalid mode %u\r\n", info->ucMode);
        return VAPI_ERR_INVALID_PARAM;
    }
    // The count is checked in single mode too, so it must be at least 1 even though only the first
    // address is used there.
    if (info->ucAddrCount == 0 || info->ucAddrCount > kIpAddrMax) {
        UT_ErrorLog(VAPI, "VAPI_SetDeviceIPAddr: Invalid address count %u\r\n", info->ucAddrCount);
        return VAPI_ERR_INVALID_PARAM;
    }
    // The device's mode is stored as 1 for multiple and 2 for single, unlike ucMode, where 1 is
    // multiple and 0 is single. Once one kind is recorded the other is refused; repeating the same
    // kind, or a first call with neither value recorded, passes.
    if ((info->ucMode == 1 && dev->ucIpAddrMode == 2) || (info->ucMode == 0 && dev->ucIpAddrMode == 1)) {
        UT_ErrorLog(VAPI, "VAPI_SetDeviceIPAddr:Invalid switching bw Single/Multiple mode\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    // Single mode looks at entry 0 alone, so zeros in later entries do no harm; multiple mode
    // needs each counted entry to be non-zero.
    const int checked = info->ucMode == 0 ? 1 : info->ucAddrCount;
    for (int i = 0; i < checked; i++) {
        if (info->auiIpAddr[i] == 0) {
            UT_ErrorLog(VAPI, "VAPI_SetDeviceIPAddr:Invalid SrcIpAddr at index %d\r\n", i);
            return VAPI_ERR_INVALID_PARAM;
        }
    }
    SIpAddrInfo* copy = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&copy, "No memory avilable\r\n");
    if (req == nullptr) return VAPI_ERR_NOMEM;
    *copy = *info;
    req->uiID = dev_id;
    req->ucLevel = 1;
    req->pvData = copy;
    req->pfnReqHdlr = VCORE_SetDeviceIPAddr;
    VapiStatus st = VCORE_SubmitApiReq(&dev->stSupvChnl, req, r);
    UT_Log(VAPI, 1, "Exiting VAPI_SetDeviceIPAddr Status = %d\r\n", st);
    return st;
}

// State 1 configures the IP service, state 2 sends the address or list, state 3 records it on the
// device, and states 4 and 5 follow the ARP and ICMP commands. A device already configured skips
// the first command, and one with ucBootFlag 0 ends at state 3.
VapiStatus VCORE_SetDeviceIPAddr(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_SetDeviceIPAddr\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    if (VCORE_GetHeadReq(chnl) == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_SetDeviceIPAddr: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    SVapiReq* req = VCORE_GetHeadAndAdvance(chnl);
    uint16_t state = req->usReqState;
    const bool launch = state == 1;
    SVapiDevice* dev = chnl->pstDev;
    // Tested when the request runs and not in the API call, so a device-level VAPI_SetEthMac still
    // waiting in the list at that time can meet the condition first.
    if (dev == nullptr || dev->ucEthHdrSet != 1) {
        UT_ErrorLog(VCORE, "VCORE_SetDeviceIPAddr: Ethernet header not set on Device\r\n");
        return done(chnl, req, VAPI_ERR_PREREQ, launch, kIpDone);
    }
    UT_Log(VCORE, 1, "VCORE_SetDeviceIPAddr: Conn %u Req state = %d\r\n", chnl->uiConnId, state);
    const SIpAddrInfo* info = static_cast<const SIpAddrInfo*>(req->pvData);
    if (info == nullptr) return done(chnl, req, VAPI_ERR_INVALID_PARAM, launch, kIpDone);
    VapiStatus st = 0;
    for (;;) {
        switch (state) {
        case 1:
            // The service is configured once per device. After that the flag and option in later
            // requests are not sent, and the address goes out in the launch itself.
            if (dev->ucIpServiceMode == 0) {
                st = VCORE_IpServiceConfig(chnl, info->ucIpServiceFlag, info->ucIpServiceOpt);
                if (st != 0) return done(chnl, req, st, launch, kIpDone);
                return 0;
            }
            state = 2;
            msg = nullptr;
            break;
        case 2:
            // A message here answers the service command; null means the launch skipped that
            // command. The mark is set only after a good answer, so a failed configuration is
            // tried again by the next request.
            if (msg != nullptr) {
                st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0302);
                if (st != 0) return done(chnl, req, st, false, kIpDone);
                dev->ucIpServiceMode = 1;
            }
            // Brings the stored state level with the skipped step, so that the next answer arrives
            // at state 3 on both paths.
            VCORE_SetReqState(chnl, req, 2);
            if (info->ucMode == 0)
                st = VCORE_SetIpAddr(chnl, info->auiIpAddr[0]);
            else
                st = VCORE_SetIpAddrList(chnl, info->auiIpAddr, info->ucAddrCount);
            if (st != 0) return done(chnl, req, st, launch, kIpDone);
            return 0;
        case 3:
            // The single and list commands have different answer codes, so the check follows the
            // same ucMode as the send.
            st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP,
                                   info->ucMode == 0 ? 0x0303 : 0x010F);
            if (st != 0) return done(chnl, req, st, false, kIpDone);
            // Recorded only after the DSP has accepted the address. In multiple mode just the
            // first of the list is kept here, and the mode set below is what later calls are
            // compared with.
            dev->uiIpAddr = info->auiIpAddr[0];
            dev->ucIpAddrMode = info->ucMode == 1 ? 1 : 2;
            if (dev->ucBootFlag == 0) return done(chnl, req, 0, false, kIpDone);
            st = VCORE_EnableARP(chnl);
            if (st != 0) return done(chnl, req, st, false, kIpDone);
            return 0;
        case 4:
            // ARP must be confirmed before ICMP is sent, since one answer is awaited at a time.
            st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0105);
            if (st != 0) return done(chnl, req, st, false, kIpDone);
            st = VCORE_EnableICMP(chnl);
            if (st != 0) return done(chnl, req, st, false, kIpDone);
            return 0;
        case 5:
            // Last answer of the sequence; its status, good or bad, becomes the result of the
            // request.
            st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0304);
            return done(chnl, req, st, false, kIpDone);
        default:
            return 0;
        }
    }
}
