// The e-mail queue, the control board's e-mail commands and the sender
// thread.
#include "voicemail/email_queue.h"

#include <arpa/inet.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "core/brd_thread.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/tarn_handlers.h"
#include "voicemail/smtp_client.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "web/web_services.h"

// A ring: head is the oldest mail and tail the next free slot, so equal values mean an empty
// queue. Sending moves head, voice_message_queue moves tail, and init_vm_q sets both back to 0.
VmQueue vm_q;
char g_sndemail[40];
char g_domain_name[32];
std::atomic<uint8_t> tr1_Flag{0};
// Works in both directions: a non-zero value ends the sender's loop, and the thread sets it to 1
// itself on its way out. create_thread_for_vmsg_q has to put it back to 0 before a new thread
// starts.
std::atomic<uint32_t> thread_done{0};
std::atomic<uint8_t> bl_thread_active{0};
std::atomic<pthread_t*> p_vmsg_q_thread{nullptr};

namespace {

std::mutex g_vmqLock;  // appends and the clear of the queue
void print_record(int index, const VmQueueMsg& m);
uint8_t g_permis = 0;

long tick() { return static_cast<long>(vm_timer_ticks.load()); }
bool trace() { return tr1_Flag.load() != 0; }
// Ring step with wrap: 0 gives 1, and 1499 gives 0.
int next(int i) { return i + 1 >= VM_Q_SIZE ? 0 : i + 1; }

// Copies an IE's text: at most `max` bytes of the value (and up to a NUL
// when to_nul), then a NUL. With clean, control characters are left out
// (texts that reach SMTP commands or mail headers).
void copy_text(char* dst, size_t dst_size, const uint8_t* v, int len, size_t max, bool to_nul,
               bool clean) {
    size_t n = 0;
    // max counts bytes read, not bytes written, so a control character that is left out still uses
    // up one of them. The test n + 1 < dst_size keeps the last byte for the NUL, and a len of 0
    // leaves an empty string.
    for (int i = 0; i < len && static_cast<size_t>(i) < max && n + 1 < dst_size; i++) {
        uint8_t c = v[i];
        if (to_nul && c == 0) break;
        if (clean && (c < 0x20 || c == 0x7F)) continue;
        dst[n++] = static_cast<char>(c);
    }
    dst[n] = 0;
}

// "(" name ")" with at most 61 bytes of the name.
void name_text(char (&dst)[VM_Q_TEXT], const uint8_t* v, int len) {
    // The sizes fit exactly: 61 bytes of name, two brackets and the NUL fill the 64 bytes of
    // VM_Q_TEXT. A larger limit here would write past dst.
    char t[62];
    copy_text(t, sizeof t, v, len, 61, true, true);
    size_t n = std::strlen(t);
    dst[0] = '(';
    std::memcpy(dst + 1, t, n);
    dst[n + 1] = ')';
    dst[n + 2] = 0;
}

bool has_angle(const char* s) { return std::strpbrk(s, "<>") != nullptr; }

// A view into the command buffer, not a copy: v lives only as long as the command, and len rather
// than a NUL marks the end of the value.
struct Ie {
    const uint8_t* v;
    int len;
};
// The value of an IE inside the list, or {null, 0}.
Ie find_ie(const uint8_t* list, uint16_t list_len, uint8_t code) {
    const uint8_t* p = search_ie(list, code, list_len);
    // An element is code, length, value, so the value starts two bytes in. Codes above 127 are not
    // read as having a length byte.
    if (!p || code > 127) return {nullptr, 0};
    return {p + 2, p[1]};
}

uint32_t be32(const uint8_t* p) {
    // High byte first: 00 00 01 A3 gives 0x1A3. The casts before the shifts keep a first byte of
    // 0x80 or more out of the sign bit of an int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Sender address of an IE value: true when it is usable (first byte not
// NUL, an '@' within its length, no angle brackets); email and the domain
// after the first '@' are then filled.
bool sender_from_ie(const uint8_t* v, int len, char* email, size_t esize, size_t emax,
                    char* domain, size_t dsize, size_t dmax) {
    if (len <= 0 || v[0] == 0) return false;
    int at = -1;
    for (int i = 0; i < len; i++) {
        if (v[i] == 0) break;
        if (v[i] == '@') {
            at = i;
            break;
        }
    }
    if (at < 0) return false;
    // The second search for '@' looks at the shortened copy: an '@' at byte 70 passes the loop but
    // is cut off when emax is 63, and the address is refused. email and domain are written only
    // after the last check, so on false the caller's earlier values stay.
    char e[VM_Q_TEXT], d[VM_Q_TEXT];
    copy_text(e, sizeof e, v, len, emax, true, true);
    copy_text(d, sizeof d, v + at + 1, len - at - 1, dmax, true, true);
    if (has_angle(e) || !std::strchr(e, '@')) return false;
    std::snprintf(email, esize, "%s", e);
    std::snprintf(domain, dsize, "%s", d);
    return true;
}

void vmsg_record_reset(VmQueueMsg& m) {
    // 0 is a valid descriptor number, so after the clearing the socket and both files are set to
    // -1; an unused field would otherwise look open.
    std::memset(&m, 0, sizeof m);
    m.hSocket = -1;
    m.mfile.usr.fd = -1;
    m.mfile.pre.fd = -1;
}

}  // namespace

void ums_default_sender(char* email, size_t esize, char* domain, size_t dsize) {
    const bool ulaw = g_nation == 0x1FFF;
    char v[100] = {0};
    // The setting counts only when it reads without error, holds an '@' and has no angle brackets.
    // This also guarantees the '@' that the strchr below steps past, since both built-in addresses
    // contain one.
    if (ConfigGetParam(ulaw ? UMS_KEY_SENDER_ULAW : UMS_KEY_SENDER_OTHER, v, sizeof v) != 0 ||
        !std::strchr(v, '@') || has_angle(v))
        std::snprintf(v, sizeof v, "%s", ulaw ? UMS_DEFAULT_SENDER_ULAW : UMS_DEFAULT_SENDER_OTHER);
    std::snprintf(email, esize, "%s", v);
    std::snprintf(domain, dsize, "%s", std::strchr(v, '@') + 1);
}

// ---- thread ----

void cam_sleep(int ms) {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes
    // the time left into ts, so the loop sleeps only the rest.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void register_signal_for_broken_pipe(void) {
    // Holds for the whole process: a write to a connection the peer has closed then fails with
    // EPIPE instead of ending the program.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
}

void* vmsg_q_check_thread(void*) {
    setthreadname("vmsg_q_check_thread");
    register_signal_for_broken_pipe();
    if (!p_vmsg_q_thread.load()) return nullptr;
    // Each new thread starts with an empty queue; records appended before this point are dropped.
    init_vm_q();
    while (thread_done.load() == 0) {
        // At most one mail is handled per turn, so thread_done is looked at only between mails,
        // not during one.
        process_email_send();
        cam_sleep(100);
    }
    std::printf("smtp> free p_vmsg_q_thread \r");
    // Whoever takes the handle storage frees it (the clear may have).
    delete p_vmsg_q_thread.exchange(nullptr);
    thread_done = 1;
    std::printf("smtp> end of memory thread\r");
    delthreadname(0);
    // Last: whoever waits for the thread to end may then tear things down.
    bl_thread_active = 0;
    return nullptr;
}

int create_thread_for_vmsg_q(void* arg) {
    // A second thread would compete for the same head, so an existing handle stops the start. The
    // result is -1 here too, so -1 does not mean that no sender exists.
    if (p_vmsg_q_thread.load()) {
        bl_thread_active = 1;
        std::printf("smtp> vmsg_q thread already created!!\r");
        return -1;
    }
    // The board-wide sender until the control board names one.
    if (g_sndemail[0] == 0) ums_default_sender(g_sndemail, sizeof g_sndemail, g_domain_name, sizeof g_domain_name);
    pthread_t* t = new (std::nothrow) pthread_t;
    if (!t) {
        std::printf("smtp> create vmsg_q thread failed!!\r");
        return -1;
    }
    // Both values must be set before the thread is created: it returns at once when the handle is
    // null and skips its loop when thread_done is non-zero.
    p_vmsg_q_thread = t;
    thread_done = 0;
    if (brd_thread_create(t, "vmsg_q_check_thread", 0, 0x30000, true, vmsg_q_check_thread, arg) != 0) {
        // Taking the handle back lets a later call try again; left in place, it would be reported
        // as a thread already created.
        delete p_vmsg_q_thread.exchange(nullptr);
        std::printf("smtp> create vmsg_q thread failed!!\r");
        return -1;
    }
    bl_thread_active = 1;
    return 0;
}

void clear_vmsg_q_thread(void) {
    std::printf("smtp> clear memory thread \r");
    thread_done = 1;
    // An idle sender looks at thread_done about every 100 ms, so it normally ends within this
    // second and frees the handle itself. The exchange below then yields null and nothing is
    // deleted twice.
    cam_sleep(1000);
    if (pthread_t* t = p_vmsg_q_thread.exchange(nullptr)) {
        delete t;
        std::printf("smtp> clear and free p_vmsg_q_thread \r");
    }
    bl_thread_active = 0;
}

// ---- queue ----

int voice_message_queue(VmQueueMsg rec) {
    std::lock_guard<std::mutex> g(g_vmqLock);
    int tail = vm_q.tail;
    // One slot always stays unused, because otherwise a full ring would look like an empty one:
    // 1500 slots hold 1499 mails. With head 0 and tail 1499 the next index is 0, so the record is
    // refused.
    if (next(tail) == vm_q.head) {
        std::printf(" > error code#%d, %s\r\n", 1, "ecode");
        return -1;
    }
    vm_q.msg[tail] = rec;
    // The tail moves only after the record is complete. This release store pairs with the acquire
    // load in vm_q_is_running, so a sender that sees the new tail also sees the whole record.
    __atomic_store_n(&vm_q.tail, next(tail), __ATOMIC_RELEASE);
    return 0;
}

void init_vm_q(void) {
    std::lock_guard<std::mutex> g(g_vmqLock);
    std::memset(vm_q.msg, 0, sizeof vm_q.msg);
    __atomic_store_n(&vm_q.head, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&vm_q.tail, 0, __ATOMIC_RELEASE);
}

void init_processed_vmsg_q(int index) {
    if (index < 0 || index >= VM_Q_SIZE) return;
    // Only the contents are reset; moving the head is left to process_email_send.
    vmsg_record_reset(vm_q.msg[index]);
}

int how_many_idle_ch(void) {
    int n = 0;
    for (int i = 0; i < VSF_CHANNELS; i++)
        if (vsf_chan[i].state == 0) n++;
    return n;
}

bool vm_q_is_running(void) {
    return __atomic_load_n(&vm_q.head, __ATOMIC_ACQUIRE) != __atomic_load_n(&vm_q.tail, __ATOMIC_ACQUIRE);
}

int process_email_send(void) {
    // At least six idle voice channels are needed before a mail goes out. When a condition fails
    // the mail just stays at the head until a later turn.
    if (g_bDownloading.load() || !vm_q_is_running() || how_many_idle_ch() <= 5) return 0;
    int h = vm_q.head;
    VmQueueMsg& m = vm_q.msg[h];
    // A mail cancelled while it waited is not sent, but its slot is released below like that of a
    // finished one.
    if (m.minfo.cancel == 1) {
        if (trace()) mt_printf("smtp> skip send message - %d(msgno# %d)\r\n", h, m.minfo.msg_no);
    } else {
        int r = email_send(h);
        if (r >= 0) {
            // sent has to be set first, because csmtp_check_delete_option does nothing without it.
            // Both steps need the record's paths, so they come before the slot is reset.
            m.minfo.sent = 1;
            csmtp_check_delete_option(h);
        }
        if (trace())
            mt_printf("%06ld smtp-h%04d> e-mail sent: %s,  delete option: %d, msg#: %d\r\n", tick(), h,
                      r >= 0 ? "success" : "failed", m.minfo.del, m.minfo.msg_no);
        // Result -2 keeps the mail at the head for another turn, and the mails behind it wait.
        // retry goes from 0 to 1 to 2, so a mail gets at most three attempts; any other failure
        // drops it after the first.
        if (r == -2 && (m.retry == 0 || m.retry == 1)) {
            m.retry++;
            return 0;
        }
    }
    {
        // The lock is the one appends take, and the reset comes before the head moves: a new
        // record can only enter this slot once the old one is gone.
        std::lock_guard<std::mutex> g(g_vmqLock);
        init_processed_vmsg_q(h);
        __atomic_store_n(&vm_q.head, next(h), __ATOMIC_RELEASE);
    }
    // Reached only when a mail has left the queue, not when it is kept for a retry. If either flag
    // is off, all waiting mails are dropped as well.
    if (!g_bset_callid.load() || !g_bset_cadence.load()) {
        mt_printf("%06ld smtp-h> REGISTRATION ERROR - INIT VM_Q!!\r\n", tick());
        init_vm_q();
    }
    return 0;
}

// ---- commands ----

int qorm_ums_send_msg(uint8_t channel, uint8_t* cmd) {
    if (!cmd) return -1;
    // The length follows the first command byte. The body holds one byte, a two-byte message
    // number and then the elements, so a length of 13 leaves 10 bytes of elements and one below 3
    // is refused.
    const uint16_t body_len = be16(cmd + 1);
    const uint8_t* body = cmd + 3;
    if (body_len < 3) return -1;
    const uint8_t* ies = body + 3;
    const uint16_t ies_len = static_cast<uint16_t>(body_len - 3);

    VmQueueMsg m;
    vmsg_record_reset(m);
    m.minfo.ch = channel;
    m.minfo.msg_no = be16(body + 1);

    Ie ie = find_ie(ies, ies_len, 1);
    // Two bytes of pcallee, then four of callee: 00 04 00 00 01 A3 gives 4 and 0x1A3. A missing or
    // shorter element leaves both at 0.
    if (ie.v && ie.len >= 6) {
        m.sta.pcallee = be16(ie.v);
        m.sta.callee = be32(ie.v + 2);
    }
    ie = find_ie(ies, ies_len, 51);
    if (ie.v && ie.len > 0) {
        name_text(m.sta.callee_name, ie.v, ie.len);
    }
    ie = find_ie(ies, ies_len, 2);
    if (ie.v && ie.len >= 6) m.sta.caller = be32(ie.v + 2);
    ie = find_ie(ies, ies_len, 50);
    if (ie.v && ie.len > 0) {
        name_text(m.sta.caller_name, ie.v, ie.len);
    }
    ie = find_ie(ies, ies_len, 3);
    if (ie.v) copy_text(m.sta.cli, sizeof m.sta.cli, ie.v, ie.len, 63, true, true);
    uint32_t server_ip = 0;  // host order
    ie = find_ie(ies, ies_len, 8);
    if (ie.v && ie.len >= 4) server_ip = be32(ie.v);

    // The board's own addresses are stored in network order and server_ip is in host order, so
    // they are converted before the comparison. A server outside the board's subnet can only be
    // reached through a router; without one the message is refused before it takes a queue slot.
    const uint32_t own = ntohl(g_local_ip), mask = ntohl(g_netmask);
    if ((server_ip & mask) != (own & mask) && g_router_ip == 0) {
        if (trace())
            mt_printf("%06ld smtp-h%d> NO-WAY for CSMTP : no router[0x%lx]->[0x%lx] \r\n", tick(), channel,
                      static_cast<unsigned long>(own), static_cast<unsigned long>(server_ip));
        return -1;
    }

    ie = find_ie(ies, ies_len, 9);
    if (ie.v) copy_text(m.addr.to, sizeof m.addr.to, ie.v, ie.len, 63, true, true);
    // SMTP commands put the recipient between angle brackets, so an address with brackets of its
    // own would change the command. The whole message is refused rather than the address altered.
    if (has_angle(m.addr.to)) {
        if (trace())
            mt_printf("%06ld smtp-h%04d> recipient address refused: %s\r\n", tick(), channel, m.addr.to);
        return -1;
    }
    ie = find_ie(ies, ies_len, 49);
    if (ie.v) {
        copy_text(m.addr.system, sizeof m.addr.system, ie.v, ie.len, 63, false, false);
    } else {
        // Without a system name in element 49, the type byte picks a built-in one. A missing type
        // counts as 0 and gets the general name.
        Ie t = find_ie(ies, ies_len, 10);
        uint8_t type = (t.v && t.len >= 1) ? t.v[0] : 0;
        std::snprintf(m.addr.system, sizeof m.addr.system, "%s",
                      type == 16 ? "Tavro-QX100" : type == 17 ? "Tavro-QX300" : "Tavro-QX");
    }
    ie = find_ie(ies, ies_len, 48);
    if (ie.v) copy_text(m.addr.site, sizeof m.addr.site, ie.v, ie.len, 63, false, false);
    ie = find_ie(ies, ies_len, 11);
    if (ie.v && ie.len >= 4) {
        m.date.day = ie.v[0];
        m.date.month = ie.v[1];
        m.date.year = ie.v[2];
        m.date.wday = ie.v[3];
    } else {
        m.date.day = 1, m.date.month = 6, m.date.year = 6, m.date.wday = 4;
    }
    ie = find_ie(ies, ies_len, 12);
    if (ie.v && ie.len >= 3) {
        m.time.hour = ie.v[0];
        m.time.min = ie.v[1];
        m.time.sec = ie.v[2];
    } else {
        m.time.hour = 1, m.time.min = 6, m.time.sec = 6;
    }
    ie = find_ie(ies, ies_len, 18);
    if (ie.v) copy_text(m.addr.usr_id, sizeof m.addr.usr_id, ie.v, ie.len, 63, false, false);
    ie = find_ie(ies, ies_len, 19);
    if (ie.v) copy_text(m.addr.passwd, sizeof m.addr.passwd, ie.v, ie.len, 63, false, false);
    ie = find_ie(ies, ies_len, 20);
    // The recording is attached unless the element says otherwise.
    m.minfo.attach = (ie.v && ie.len >= 1) ? ie.v[0] : 1;
    ie = find_ie(ies, ies_len, 26);
    m.minfo.del = (ie.v && ie.len >= 1) ? ie.v[0] : 0;
    // Without the recording in the mail, deleting the stored message would lose it, so the delete
    // option is dropped.
    if (m.minfo.attach == 0) m.minfo.del = 0;
    ie = find_ie(ies, ies_len, 23);
    if (ie.v && ie.len >= 3) {
        // The bytes 1, 9, 30 become "+", "09" and "30". Only the last two digits are kept, so an
        // hour byte of 109 also gives "09". The closing NULs come from the reset of the record.
        std::snprintf(m.gmt.sign, sizeof m.gmt.sign, "%s", ie.v[0] == 0 ? "-" : "+");
        m.gmt.hh[0] = static_cast<char>('0' + (ie.v[1] / 10) % 10);
        m.gmt.hh[1] = static_cast<char>('0' + ie.v[1] % 10);
        m.gmt.mm[0] = static_cast<char>('0' + (ie.v[2] / 10) % 10);
        m.gmt.mm[1] = static_cast<char>('0' + ie.v[2] % 10);
    } else {
        std::snprintf(m.gmt.sign, sizeof m.gmt.sign, "+");
        std::snprintf(m.gmt.hh, sizeof m.gmt.hh, "00");
        std::snprintf(m.gmt.mm, sizeof m.gmt.mm, "00");
    }
    uint16_t port = 25;
    ie = find_ie(ies, ies_len, 24);
    if (ie.v && ie.len >= 2) port = be16(ie.v);

    // The default goes in first, because sender_from_ie writes its outputs only for a usable
    // address.
    ums_default_sender(m.snd.email, sizeof m.snd.email, m.snd.domain, sizeof m.snd.domain);
    ie = find_ie(ies, ies_len, 52);
    if (ie.v)
        sender_from_ie(ie.v, ie.len, m.snd.email, sizeof m.snd.email, 63, m.snd.domain,
                       sizeof m.snd.domain, 63);

    ie = find_ie(ies, ies_len, 29);
    if (ie.v && ie.len >= 1) m.tls.m_type = ie.v[0];
    ie = find_ie(ies, ies_len, 30);
    // The last port present wins: 25 is the start value, element 24 replaces it, and this element
    // replaces both.
    if (ie.v && ie.len >= 2) port = be16(ie.v);
    m.server.sin_family = AF_INET;
    m.server.sin_port = htons(port);
    m.server.sin_addr.s_addr = htonl(server_ip);

    if (voice_message_queue(m) != 0) {
        if (trace())
            mt_printf("\r\n%06ld smtp-h%04d> voice message queueing failed!! : queue full \r\n", tick(),
                      channel);
        return -1;
    }
    if (trace()) {
        mt_printf("\r\n%06ld smtp-h%04d> show queued voice message information.\r\n", tick(), channel);
        // The sender may be at work on the queued record already: print the copy.
        int t = __atomic_load_n(&vm_q.tail, __ATOMIC_ACQUIRE);
        // The record went in just before the tail, so a tail of 0 means slot 1499.
        print_record(t == 0 ? VM_Q_SIZE - 1 : t - 1, m);
    }
    return 0;
}

int qorm_ums_change_sender_addr(uint8_t, uint8_t* cmd) {
    if (!cmd) return -1;
    const uint16_t body_len = be16(cmd + 1);
    // The elements start right after the length here, without the three leading bytes that the
    // message command has.
    Ie ie = find_ie(cmd + 3, body_len, 17);
    char email[sizeof g_sndemail], domain[sizeof g_domain_name];
    // The limits leave room for the NUL: 39 bytes of address and 31 of domain. An unusable address
    // brings back the nation's default instead of keeping the sender set before.
    if (!ie.v || !sender_from_ie(ie.v, ie.len, email, sizeof email, sizeof email - 1, domain,
                                 sizeof domain, sizeof domain - 1))
        ums_default_sender(email, sizeof email, domain, sizeof domain);
    std::memcpy(g_sndemail, email, sizeof g_sndemail);
    std::memcpy(g_domain_name, domain, sizeof g_domain_name);
    if (trace())
        mt_printf("%06ld change> sender e-mail addr[%s], domain_name[%s]\r\n", tick(), g_sndemail,
                  g_domain_name);
    return 0;
}

// ---- delete and cancel ----

int csmtp_send_delete_event(uint8_t channel, uint16_t msg_no, uint16_t pcallee) {
    // Both numbers go high byte first: message 300 for pcallee 4 gives the bytes 1, 1, 44, 0, 4.
    const uint8_t body[5] = {1, static_cast<uint8_t>(msg_no >> 8), static_cast<uint8_t>(msg_no),
                             static_cast<uint8_t>(pcallee >> 8), static_cast<uint8_t>(pcallee)};
    return send_event_to_tarn(channel, UMS_SENT_EVENT, sizeof body, body);
}

void csmtp_check_delete_option(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    // The files go only when the recording was attached, deletion was asked for and the mail was
    // sent. In a preamble path the word "empty" means that there is none. The event follows the
    // removals.
    if (m.minfo.attach != 1 || m.minfo.del != 1 || m.minfo.sent != 1) return;
    if (std::strcmp(m.mfile.pre.path, "empty") != 0 && m.mfile.pre.path[0]) {
        VmFileRemove(m.mfile.pre.path);
        if (trace()) mt_printf("%06ld smtp-h%04d> pre - %s : removed\r\n", tick(), index, m.mfile.pre.path);
    }
    if (m.mfile.usr.path[0]) {
        VmFileRemove(m.mfile.usr.path);
        if (trace()) mt_printf("%06ld smtp-h%04d> usr - %s : removed\r\n", tick(), index, m.mfile.usr.path);
    }
    csmtp_send_delete_event(m.minfo.ch, m.minfo.msg_no, m.sta.pcallee);
}

uint8_t smtp_set_delete_option(uint16_t msg_no) {
    int h = vm_q.head, t = vm_q.tail;
    if (h == t) return 0;
    // The head mail may be on its way already, so it is not cancelled. It gets the delete flag
    // instead, which process_email_send acts on after a successful send; 1 tells the caller that
    // this was arranged.
    if (vm_q.msg[h].minfo.msg_no == msg_no) {
        if (vm_q.msg[h].minfo.attach == 1) {
            vm_q.msg[h].minfo.del = 1;
            if (trace()) mt_printf("smtp> smtp_set_delete_option - set delete option: %d\r\n", msg_no);
            return 1;
        }
        return 0;
    }
    // Waiting mails can still be cancelled. The walk does not stop at the first match, so each
    // waiting mail of this message is marked, and the result is 0 whether or not one was found.
    for (int i = next(h); i != t; i = next(i)) {
        if (vm_q.msg[i].minfo.msg_no == msg_no) {
            vm_q.msg[i].minfo.cancel = 1;
            if (trace()) mt_printf("smtp> smtp_set_delete_option - %d\r\n", msg_no);
        }
    }
    return 0;
}

void csmtp_check_cancel_option(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    // Removes the same files as the delete option, but depends on cancel alone and sends no event
    // to the control board.
    if (m.minfo.cancel != 1) return;
    if (std::strcmp(m.mfile.pre.path, "empty") != 0 && m.mfile.pre.path[0]) {
        VmFileRemove(m.mfile.pre.path);
        if (trace())
            mt_printf("%06ld smtp-h%04d> cancel pre - %s : removed\r\n", tick(), index, m.mfile.pre.path);
    }
    if (m.mfile.usr.path[0]) {
        VmFileRemove(m.mfile.usr.path);
        if (trace())
            mt_printf("%06ld smtp-h%04d> cancel usr - %s : removed\r\n", tick(), index, m.mfile.usr.path);
    }
}

// ---- console ----

void ShowUmsChanStatus(void) { vm_q_print(); }

void vm_q_print(void) {
    if (!trace()) return;
    // Both ends are read once, so mails appended during the slow walk do not lengthen it.
    int h = vm_q.head, t = vm_q.tail;
    if (h == t) {
        mt_printf("smtp> no messages in vm_q(h:%d, t:%d)\r\n", h, h);
        return;
    }
    mt_printf("smtp> messages in vm_q(h:%d, t:%d)\r\n", h, t);
    for (int i = h; i != t; i = next(i)) {
        vm_q_print_in_detail(i);
        // The pause adds up: a full ring of 1499 mails takes about 75 seconds to print.
        cam_sleep(50);
    }
}

void vm_q_print_in_detail(int i) {
    if (i < 0 || i >= VM_Q_SIZE) return;
    print_record(i, vm_q.msg[i]);
}

namespace {

void print_record(int i, const VmQueueMsg& m) {
    auto s = [](const char* v) { return v[0] ? v : "NULL"; };
    auto line = [i](const char* label, const char* value, int width = 18) {
        mt_printf("vm_q.msg[%d].%-*s= %s\r\n", i, width, label, value);
    };
    char v[96];
    std::snprintf(v, sizeof v, "%d", m.hSocket);
    line("hSocket", v);
    std::snprintf(v, sizeof v, "0x%08x", ntohl(m.server.sin_addr.s_addr));
    line("server.ip...", v);
    std::snprintf(v, sizeof v, "%d", m.server.sin_family);
    line("server.sin_family", v);
    std::snprintf(v, sizeof v, "0x%04x", ntohs(m.server.sin_port));
    line("server.sin_port", v);
    mt_printf("\r\n");
    line("addr.system", m.addr.system);
    // A mail without its own sender shows the board-wide one, and the label tells which of the two
    // was printed.
    if (m.snd.email[0])
        line("addr.from:snd.email", m.snd.email, 26);
    else
        line("addr.from:g_sndemail", g_sndemail, 26);
    if (m.snd.domain[0])
        line("addr.domain:snd.domain", m.snd.domain, 26);
    else
        line("addr.domain:g_domain_name", g_domain_name, 26);
    line("addr.to", m.addr.to);
    line("addr.usr_id", s(m.addr.usr_id));
    // Shows only whether a password is set.
    line("addr.passwd", m.addr.passwd[0] ? "****" : "NULL");
    mt_printf("\r\n");
    const struct {
        const char* label;
        int value;
    } minfo[] = {{"minfo.msg_no", m.minfo.msg_no}, {"minfo.ch", m.minfo.ch}, {"minfo.attach", m.minfo.attach},
                 {"minfo.del", m.minfo.del}, {"minfo.inbound", m.minfo.inbound}};
    for (const auto& f : minfo) {
        std::snprintf(v, sizeof v, "%d", f.value);
        line(f.label, v);
    }
    mt_printf("\r\n");
    std::snprintf(v, sizeof v, "0x%08X", m.sta.pcallee);
    line("sta.pcallee", v);
    std::snprintf(v, sizeof v, "0x%08X", m.sta.callee);
    line("sta.callee", v);
    std::snprintf(v, sizeof v, "0x%08X", m.sta.caller);
    line("sta.caller", v);
    line("sta.cli", s(m.sta.cli));
    mt_printf("\r\n");
    const struct {
        const char* label;
        int value;
    } dt[] = {{"date.day", m.date.day}, {"date.month", m.date.month}, {"date.year", m.date.year},
              {"date.wday", m.date.wday}, {nullptr, 0}, {"time.hour", m.time.hour},
              {"time.min", m.time.min}, {"time.sec", m.time.sec}};
    for (const auto& f : dt) {
        // The entry without a label is the blank line between date and time.
        if (!f.label) {
            mt_printf("\r\n");
            continue;
        }
        std::snprintf(v, sizeof v, "%d", f.value);
        line(f.label, v);
    }
    mt_printf("\r\n");
    line("gmt.hh", m.gmt.hh);
    line("gmt.mm", m.gmt.mm);
    line("gmt.sign", m.gmt.sign);
    line("snd.email", s(m.snd.email));
    line("snd.domain", s(m.snd.domain));
    line("tls.m_type", m.tls.m_type == 0 ? "no-security" : m.tls.m_type == 1 ? "SSL" : "TLS");
    mt_printf("\r\n\r\n");
}

}  // namespace

int vsf_smtp_test(uint16_t msg_no, int security, int attach, int iterations, const char* passwd) {
    mt_printf(">TLS TEST!! security[%d], msg[%d], attach[%d], iter[%d]\r\n", security, msg_no, attach,
              iterations);
    // The count is held between 1 and 10: 0 becomes 1 and 50 becomes 10.
    if (iterations <= 0) iterations = 1;
    if (iterations > 10) iterations = 10;
    VmQueueMsg m;
    vmsg_record_reset(m);
    auto setting = [](const char* key, const char* dflt, char* out, size_t size) {
        char v[100] = {0};
        if (ConfigGetParam(key, v, sizeof v) != 0) std::snprintf(v, sizeof v, "%s", dflt);
        std::snprintf(out, size, "%s", v);
    };
    setting(UMS_KEY_TEST_SYSTEM, "Tavro-QX", m.addr.system, sizeof m.addr.system);
    setting(UMS_KEY_TEST_TO, "test@zelk.board", m.addr.to, sizeof m.addr.to);
    char from[VM_Q_TEXT];
    setting(UMS_KEY_TEST_FROM, UMS_DEFAULT_SENDER_ULAW, from, sizeof from);
    // The step past '@' two lines below needs one to be there, so a sender without it is replaced.
    if (!std::strchr(from, '@')) std::snprintf(from, sizeof from, "%s", UMS_DEFAULT_SENDER_ULAW);
    std::snprintf(m.snd.email, sizeof m.snd.email, "%s", from);
    std::snprintf(m.snd.domain, sizeof m.snd.domain, "%s", std::strchr(from, '@') + 1);
    setting(UMS_KEY_TEST_USER, "", m.addr.usr_id, sizeof m.addr.usr_id);
    char server[VM_Q_TEXT];
    setting(UMS_KEY_TEST_SERVER, "127.0.0.1", server, sizeof server);
    if (passwd) std::snprintf(m.addr.passwd, sizeof m.addr.passwd, "%s", passwd);
    m.minfo.msg_no = msg_no;
    m.minfo.attach = attach ? 1 : 0;
    m.sta.pcallee = 4;
    m.sta.callee = 0x1A3;
    m.sta.caller = 0x119;
    m.date.day = 10, m.date.month = 1, m.date.year = 12, m.date.wday = 3;
    m.time.hour = 11, m.time.min = 8, m.time.sec = 8;
    std::snprintf(m.gmt.sign, sizeof m.gmt.sign, "+");
    std::snprintf(m.gmt.hh, sizeof m.gmt.hh, "09");
    std::snprintf(m.gmt.mm, sizeof m.gmt.mm, "00");
    uint16_t port = 25;
    m.tls.m_type = UMS_SEC_NONE;
    // 0 stays on port 25 without encryption, 1 selects TLS on port 465, and any other value
    // selects STARTTLS on port 587.
    if (security == 1) {
        port = 465;
        m.tls.m_type = UMS_SEC_TLS;
    } else if (security != 0) {
        port = 587;
        m.tls.m_type = UMS_SEC_STARTTLS;
    }
    m.server.sin_family = AF_INET;
    m.server.sin_port = htons(port);
    // inet_pton takes only a dotted address, so a host name in the setting ends up at the loopback
    // address.
    if (inet_pton(AF_INET, server, &m.server.sin_addr) != 1) m.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = 0;
    // A full queue on any round makes the result -1, but the copies appended before it stay queued
    // and are sent.
    for (int i = 0; i < iterations; i++)
        if (voice_message_queue(m) != 0) r = -1;
    std::memset(&m.addr.passwd, 0, sizeof m.addr.passwd);
    return r;
}

uint8_t get_smtp_status(void) { return m_bConnected.load(); }

void change_sender_domain(void) {
    g_permis = g_permis ? 0 : 1;
    mt_printf("smtp> sender domain: %s\r\n", g_permis ? "second built-in domain" : "first built-in domain");
}

int CharToUnsignedChar(void) { return 0; }
