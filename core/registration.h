// Registration with the control board and supervision of the link: the
// registration timer, polling in both directions, restarts on a silent
// control board, the status answer and the prompt-version event.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/board.h"
#include "core/tarn_handlers.h"

extern int32_t retry_interval;          // ticks until the next registration attempt
extern int32_t retry_cnt;               // attempts since start or control-board restart
extern uint8_t g_bunicast;              // registration to the control board's address
extern uint8_t g_reset_cause;           // IE 50 of the registration
extern uint8_t g_bremote_mode;
extern uint16_t g_wtarv_polling;        // 0: control board not polling; else ticks since its poll + 1
extern uint16_t g_wEventPolling;        // ticks of unanswered board polls
extern uint8_t g_CabinetCheck;
extern uint8_t g_PLD_version;
extern uint16_t g_reset_cnt;            // last control-board reset count taken
extern const char g_ascVersion[];       // "1.0Jd"
extern const char g_ascRevDate[];       // "30 OCT 2012"

constexpr int REG_BODY_LEN = 73;
constexpr int STATUS_BODY_LEN = 72;
constexpr int PPT_EVENT_BODY_LEN = 26;
constexpr int REG_RETRY_TICKS = 500;
constexpr uint16_t POLL_TARN_SILENCE = 13999;  // a count above it restarts
constexpr uint16_t POLL_BOARD_PERIOD = 2000;
constexpr uint16_t POLL_BOARD_LIMIT = 8000;

// Start-up, registration and polling passes of the main loop: core/board.h;
// the handlers of the dispatcher: core/tarn_handlers.h.
int send_vurez_regmsg(uint8_t unicast, uint8_t reset_cause);
// The registration body as it is sent (out: REG_BODY_LEN bytes).
int build_regmsg_body(uint8_t* out, uint8_t reset_cause);
int build_vstatus_body(uint8_t* out);
int Polling_Event(void);
int send_prompt_version_event(void);
int Send_CabinetCheck_Msg(uint32_t len, const uint8_t* data);
void init_flashing_control(int unused);
