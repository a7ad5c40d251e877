// SMTP client of the e-mail sender: a non-blocking TCP connection to the
// record's server, the SMTP dialogue, the reply parser and the TLS layer
// (TLS from the first byte or after STARTTLS).
#pragma once
#include <atomic>
#include <cstdint>

// A row of the dialogue table: step, send and receive time-outs (s),
// expected reply code, error number.
struct SmtpCommand {
    uint32_t id;
    uint32_t send_timeout;
    uint32_t recv_timeout;
    uint32_t expect;
    uint32_t error;
};

enum SmtpStep : uint32_t {
    SMTP_GREETING = 0, SMTP_EHLO = 1, SMTP_AUTH_PLAIN = 2, SMTP_AUTH_LOGIN = 3,
    SMTP_AUTH_USER = 7, SMTP_AUTH_PASS = 8, SMTP_MAIL_FROM = 9, SMTP_RCPT_TO = 10,
    SMTP_DATA = 11, SMTP_DATA_BODY = 12, SMTP_DATA_END = 13, SMTP_QUIT = 14,
    SMTP_STARTTLS = 15,
};

constexpr int SMTP_COMMANDS = 16;
constexpr int SMTP_RCV_BUF = 10240;
constexpr uint32_t SMTP_CONNECT_UNITS = 3000;     // 30 s in 10 ms units
constexpr uint32_t SMTP_TLS_WAIT_BUDGET_S = 180;
// Setting: a CA file; when set, the server's certificate is verified.
constexpr const char* SMTP_KEY_TLS_CA = "UMS_TLS_CA";

extern const SmtpCommand command_list[SMTP_COMMANDS];
extern std::atomic<uint8_t> m_bConnected;
extern char rcvBuffer[SMTP_RCV_BUF];
extern uint32_t smtp_tls;

const SmtpCommand* FindCommandEntry(uint32_t id);

// 0 delivered (the server took the mail), -1 failed, -2 the connection broke.
int email_send(int index);
int server_connection(int index);
int process_smtp(int index);
int SayHello(int index);
int SayQuit(int index);
int server_disconnection(int index);
int clean_broken_pipe(int index);

int smtp_SendData(int index, int timeout_s);
int smtp_SendFileDataBlock(int index, int timeout_s, int length);
int smtp_Response(int index, int timeout_s, int expected);
int ReceiveData(int index, int timeout_s);
int IsKeywordSupported(const char* text, const char* keyword);
int tavro_strnicmp(const char* a, const char* b, int n);
int tavro_toupper(int c);
uint8_t GetSecurityType(int index);
void SetSecurityType(int index, uint8_t type);

int InitOpenSSL(int index);
int OpenSSLConnect(int index);
int smtp_StartTls(int index);
int smtp_SendData_SSL(int index, int timeout_s, int length);
int smtp_ReceiveData_SSL(int index, int timeout_s);
void CleanupOpenSSL(int index);

int check_socket_connection(int sock);
void _1us_base_sleep(int n);
void create_tls_dev_node(void);
int smtp_tls_ssl(const char* server);
void smtp_tls_configure(uint32_t word);
uint32_t get_smtp_tls_status(void);

// Time in 10 ms units of the monotonic clock; differences are unsigned.
void set_current_time(uint32_t* out);
bool check_timeout(uint32_t start, uint32_t span);

// Caps every wait of the dialogue at this many seconds (0: the table's
// values). For test rigs that must not wait 15 minutes for a mute server.
void smtp_set_wait_cap(uint32_t seconds);
