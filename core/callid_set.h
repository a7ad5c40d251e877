// Call-id set of the control board (its answer to the registration) and the
// board settings it carries; DiffServ marking of the board's voice packets;
// the two time settings of the board attributes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/board.h"
#include "core/tarn_handlers.h"

extern uint8_t g_TDMCodec;                  // 1 µ-law, 0 A-law
extern uint8_t g_ucRtpDSCPParam;            // type of service of voice packets (DSCP x 4)
extern uint8_t g_blRtpDiffServEnabled;      // DiffServ marking of voice packets configured
extern uint32_t g_priv_netmask;             // IE 4, network order
extern uint32_t g_priv_ipaddr;              // IE 5, network order
extern uint8_t g_NumOfPort;                 // IE 8: TDM ports, 0 means 8
extern uint32_t g_dw2ndPrivateIpAddr;       // IE 99, network order
extern uint32_t g_dw2ndPrivateNetMaskAddr;  // IE 100, network order

// Voice-mail state the busy test reads (defined by the voice-mail
// application; weak least definitions here until it is linked in):
// DSP connection id per channel, negative when none, and the control state
// of FTP transfer slot 0-3 (non-zero = busy; ftp_clisock_state,
// voicemail/vm_services.h).
constexpr int VM_CONID_COUNT = 32;
constexpr int VM_FTP_SLOTS = 4;
extern int g_uiConId[VM_CONID_COUNT];

constexpr uint16_t NATION_ULAW = 0x1FFF;
constexpr int CALLID_SENDER_MAX = 39;  // characters of the e-mail sender address
constexpr int CALLID_DOMAIN_MAX = 31;

int parse_callid_set(uint8_t channel, uint16_t len, uint8_t* body);
// 1 when a channel has a DSP connection or an FTP transfer slot is busy.
int check_all_msp_ch_state(void);
// Nation code: codec and silence byte with it, and the nation line.
void callid_apply_nation(uint16_t nation);
// Whether an e-mail sender address can go into the mail commands as it is:
// printable, no blanks, no CR, LF, "<" or ">", one "@" with text after it,
// within the field lengths.
bool callid_sender_ok(const char* text, size_t len);

void _InitializeDiffServParam(void);
// DSCP 255 switches DiffServ off; stores the keys and commits.
int SetDiffServCodePointAll(uint8_t dscp);

// Time bytes: day, month 1-12, year of the century (below 90: 20xx),
// weekday 0 Monday to 6 Sunday, hour, minute, second.
int setSystemTime(const uint8_t* t);
void set_systemUptime(const uint8_t* t);
// Older start-up of the link settings from the configuration (nothing
// calls it): registration interval, direct sending, DHCP mode, the control
// board's address, MAC and netmask, and the board's own addresses stored.
int vurez_setparams(void);
