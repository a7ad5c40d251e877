// Board handlers of control-board messages that the dispatcher calls
// (registration and supervision, call-id set, board commands, prompt start),
// and the board's network identity they read.
#pragma once
#include <cstdint>

// Network identity, network order.
extern uint32_t g_local_ip;
extern uint32_t g_router_ip;
extern uint32_t g_netmask;

// Registration and supervision
int send_vstatus_msg(void);
int Cmd_Polling(uint8_t channel, uint8_t* body, uint16_t len);
int polling_ack(uint8_t channel);
int tarn_restart(uint8_t channel, uint8_t* body, uint16_t len);
void end_of_recv_cmd(void);
// Call-id set
int callid_set_ack(uint8_t channel, uint8_t slot, uint8_t* body, uint16_t len);
// Board commands
int cmd_restart(uint8_t channel, uint8_t* body, uint16_t len);
int process_led_flash(uint8_t flag);
int set_board_attributes(uint8_t* body, uint16_t len);
int config_upgrade(uint8_t* body, uint16_t len, int commit);
int parse_tarn_info(uint16_t len, uint8_t* body);
// Board I/O: the prompt-start bit of a channel.
void write_prompt_start(uint8_t channel, uint8_t on);
