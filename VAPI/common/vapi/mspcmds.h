// DSP command builders: each turns one parameter record into one DSP
// command, checks its values, and sends it at once (single mode) or
// appends it to the caller's multi-command message (multi mode).
#pragma once
#include <cstdint>

#include "VAPI/common/vapi/vcore.h"

// VLAN of the board's packets (0xFFFF: none) and its priority.
extern uint16_t g_wVlanTag;
extern uint8_t g_oPriorityTag;

// Record of the RTP payload-header command.
struct SRpphParams {
    uint8_t aucByte[4];
    uint16_t ausWord[5];
};

void VCORE_SetupCmdMsg(SGtlMsg* msg, uint16_t chnl_id, uint8_t cmdclass, uint8_t cmdtype, uint16_t fcode,
                       uint8_t length);

VapiStatus VCORE_CreateChannel(SChnl* ch, uint16_t type, uint16_t timeslot);
VapiStatus VCORE_DestroyChannel(SChnl* ch, uint16_t chnl_id);
VapiStatus VCORE_VoipVceopt(SChnl* ch, const SVceOpt* p, SGtlMsg* multi);
VapiStatus VCORE_VoipVopena(SChnl* ch, const SVoPena* p, SGtlMsg* multi);
VapiStatus VCORE_VoipEchoCancel(SChnl* ch, const SEchoCan* p, SGtlMsg* multi);
VapiStatus VCORE_VoipRPPH(SChnl* ch, const SRpphParams* p);
VapiStatus VCORE_VoipJbopt(SChnl* ch, const SJbOpt* p, SGtlMsg* multi);
VapiStatus VCORE_VoipDgain(SChnl* ch, const SDgain* p, SGtlMsg* multi);
VapiStatus VCORE_VoipDtmfOpt(SChnl* ch, const SDtmfOpt* p, SGtlMsg* multi);
VapiStatus VCORE_SendEthMacAddr(SChnl* ch, const uint8_t* src_mac, const uint8_t* dst_mac);
VapiStatus VCORE_IpServiceConfig(SChnl* ch, uint8_t flag, uint8_t option);
VapiStatus VCORE_SetIpAddr(SChnl* ch, uint32_t addr);
VapiStatus VCORE_SetIpAddrList(SChnl* ch, const uint32_t* addrs, uint8_t count);
VapiStatus VCORE_EnableARP(SChnl* ch);
VapiStatus VCORE_EnableICMP(SChnl* ch);
VapiStatus VCORE_SelectTdm(SChnl* ch, const STdmParams* p);
VapiStatus VCORE_TdmEnableBus(SChnl* ch, uint8_t count);
VapiStatus VCORE_SetupTdmParam(SChnl* ch, const STdmBusParams* p);
VapiStatus VCORE_SPUFeatureControl(SChnl* ch);
VapiStatus VCORE_SetFaxOptions(SChnl* ch, const SFaxOpt* p, SGtlMsg* multi);
VapiStatus VCORE_SetFaxLvl(SChnl* ch, uint8_t level, SGtlMsg* multi);
VapiStatus VCORE_SetToneCtrlOptions(SChnl* ch, const SToneCtrl* p, SGtlMsg* multi);
VapiStatus VCORE_SetToneRelayOptions(SChnl* ch, const SToneRelay* p, SGtlMsg* multi);
VapiStatus VCORE_EnableMultiCmds(SChnl* ch, uint8_t on);

// Keeps a VoIP connection's parameter block in step with one command of a
// pass-through FIFO: `cmd` views the command (its FIFO pointer at the
// command, fifo_size the bytes left in the FIFO).
void VCORE_ExtractVoIPParams(SChnl* ch, SVoIPParams* p, const SGtlMsg* cmd);
