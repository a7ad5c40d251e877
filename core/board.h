// Board core services used by start-up and the main loop: board I/O,
// network identity, registration and supervision, support library.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> g_bset_callid;   // call ids received (registration)
extern std::atomic<uint8_t> g_bset_cadence;  // cadence/greeting state received
extern uint8_t g_bdhcp_mode;                 // board interface in DHCP mode
extern uint8_t g_ucDSCP;                     // DiffServ code point of the board's packets
extern uint8_t g_oboard_type;                // 1 voice-mail board, 0 attendant board
extern uint16_t g_nation;                    // nation of the main system; 0x1FFF the µ-law one
extern uint8_t NULL_DATA;                    // silence byte of the board's law
extern uint16_t g_wVlanTag;                  // VLAN id of the board's packets, 0xFFFF none
extern uint8_t g_oPriorityTag;               // VLAN priority

// Board I/O
int _InitGpio(void);
int _InitDev(void);
void WriteLED(uint8_t mask, uint8_t on);
void watchdog_pulse(int unused);
// The hardware watchdog and the main loop's pulses ("watchdog_disable" and
// "watchdog_enable" printed at each switch). A pause (watchdog_pause until
// watchdog_resume, or a WatchdogPause) brackets long flash or file work;
// pauses nest, on every thread: the first switches the watchdog off, the
// last to end switches it on, also after a watchdog_disable. The two plain
// switches do not count: watchdog_disable switches it off until the next
// switch on; watchdog_enable switches it on unless a pause is open (its end
// does then). watchdog_force_on switches it on whatever is open: the
// restart paths, which then stop the pulses so that it fires.
void watchdog_disable(void);
void watchdog_enable(void);
void watchdog_force_on(void);
void watchdog_pause(void);
void watchdog_resume(void);
class WatchdogPause {
public:
    WatchdogPause() { watchdog_pause(); }
    ~WatchdogPause() { watchdog_resume(); }
    WatchdogPause(const WatchdogPause&) = delete;
    WatchdogPause& operator=(const WatchdogPause&) = delete;
};
void timed_service(void);
void s1_led_control(void);
// DSP network link state, called by the DSP library's receive thread.
void check_link_status(uint8_t up);

// Network identity and start-up configuration
int _InitVal(void);

// Registration and supervision
int init_ipktsprot(void);
void process_registration(void);
void process_polling(void);

// Support library
int setthreadname(const char* name);
// thread: a thread handle (pthread_t), or 0 for the calling thread.
int delthreadname(unsigned long thread);
int resizefaultlog(int keep);
// An empty value deletes the variable. -1 null/empty name or a name or value
// longer than the device takes, -2 no device, -3 refused.
int setbootenv(const char* name, const char* value);
