// E-mail delivery of voice messages: the queue of mails (`vm_q`), the
// control board's e-mail commands (173 queue a message, 174 set the sender
// address), the sender thread and the queue display.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "voicemail/vm_services.h"

struct ssl_ctx_st;
struct ssl_st;

constexpr int VM_Q_SIZE = 1500;
constexpr int VM_Q_TEXT = 64;
constexpr uint8_t UMS_SENT_EVENT = 0xA9;

// Security of an SMTP connection.
enum UmsSecurity : uint8_t { UMS_SEC_NONE = 0, UMS_SEC_TLS = 1, UMS_SEC_STARTTLS = 2 };

struct VmQueueMsg {
    struct {
        uint8_t m_type;      // UmsSecurity
        ssl_ctx_st* m_ctx;   // TLS client context, null when none
        ssl_st* m_ssl;       // TLS connection; while set all I/O goes through it
    } tls;
    struct {
        char email[VM_Q_TEXT];
        char domain[VM_Q_TEXT];
    } snd;
    int32_t hSocket;
    sockaddr_in server;      // network byte order
    struct {
        char system[VM_Q_TEXT];
        char domain[VM_Q_TEXT];
        char from[VM_Q_TEXT];
        char to[VM_Q_TEXT];
        char usr_id[VM_Q_TEXT];
        char passwd[VM_Q_TEXT];
        char site[VM_Q_TEXT];
    } addr;
    struct {
        uint16_t msg_no;
        uint8_t ch;
        uint8_t attach;
        uint8_t del;
        uint8_t sent;
        uint8_t inbound;
        uint8_t cancel;
    } minfo;
    struct {
        uint16_t pcallee;
        uint32_t callee;
        uint32_t caller;
        char cli[VM_Q_TEXT];
        char caller_name[VM_Q_TEXT];
        char callee_name[VM_Q_TEXT];
    } sta;
    struct {
        struct {
            char path[VM_Q_TEXT];
            int32_t fd;
            int32_t len;
        } usr, pre;
        int32_t total;
    } mfile;
    struct {
        uint8_t day, month, year, wday;
    } date;
    struct {
        uint8_t hour, min, sec;
    } time;
    struct {
        char hh[3];
        char mm[3];
        char sign[2];
    } gmt;
    int32_t retry;
};

struct VmQueue {
    int32_t head;
    int32_t tail;
    VmQueueMsg msg[VM_Q_SIZE];
};

extern VmQueue vm_q;
extern char g_sndemail[40];
extern char g_domain_name[32];
extern std::atomic<uint8_t> tr1_Flag;       // e-mail trace switch (console)
extern std::atomic<uint32_t> thread_done;
extern std::atomic<uint8_t> bl_thread_active;
extern std::atomic<pthread_t*> p_vmsg_q_thread;  // non-null while the thread exists

// Settings: the built-in default sender of the µ-law nation (0x1FFF) and of
// every other nation; the console test's profile.
constexpr const char* UMS_KEY_SENDER_ULAW = "UMS_SENDER_1FFF";
constexpr const char* UMS_KEY_SENDER_OTHER = "UMS_SENDER";
constexpr const char* UMS_DEFAULT_SENDER_ULAW = "voicemail@zelk.board";
constexpr const char* UMS_DEFAULT_SENDER_OTHER = "voicemail@zelk-board.net";
constexpr const char* UMS_KEY_TEST_SYSTEM = "UMS_TEST_SYSTEM";
constexpr const char* UMS_KEY_TEST_TO = "UMS_TEST_TO";
constexpr const char* UMS_KEY_TEST_FROM = "UMS_TEST_FROM";
constexpr const char* UMS_KEY_TEST_USER = "UMS_TEST_USER";
constexpr const char* UMS_KEY_TEST_SERVER = "UMS_TEST_SERVER";

// The nation's built-in default sender address and its domain.
void ums_default_sender(char* email, size_t email_size, char* domain, size_t domain_size);

// Thread
void* vmsg_q_check_thread(void* arg);
void clear_vmsg_q_thread(void);
void cam_sleep(int ms);

// Queue
int voice_message_queue(VmQueueMsg rec);
void init_vm_q(void);
void init_processed_vmsg_q(int index);
int how_many_idle_ch(void);
bool vm_q_is_running(void);
int process_email_send(void);

// The control board's commands (qorm_ums_send_msg,
// qorm_ums_change_sender_addr) and the thread's start
// (create_thread_for_vmsg_q, register_signal_for_broken_pipe):
// voicemail/vm_services.h.

// Delete and cancel options.
void csmtp_check_delete_option(int index);
int csmtp_send_delete_event(uint8_t channel, uint16_t msg_no, uint16_t pcallee);
uint8_t smtp_set_delete_option(uint16_t msg_no);
void csmtp_check_cancel_option(int index);

// Console
void ShowUmsChanStatus(void);
void vm_q_print(void);
void vm_q_print_in_detail(int index);
int vsf_smtp_test(uint16_t msg_no, int security, int attach, int iterations, const char* passwd);
uint8_t get_smtp_status(void);
void change_sender_domain(void);
int CharToUnsignedChar(void);
