// The web application: page variables, the management forms (login, new
// password, restart, log view, greeting deletion, settings), the log page,
// the greeting list, upload and download error pages, greeting and prompt
// services and the stored web-server port.
#include "web/web_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/brd_bootenv.h"
#include "core/brd_io.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/lm_monitor.h"
#include "core/mainapp.h"
#include "core/registration.h"
#include "voicemail/ppt_store.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_handlers.h"

// Serves the web server's callbacks. DefaultWebSubstCallback fills a page variable with escaped
// text, and DefaultWebPostCallback walks the posted pairs in order, gathers settings in a
// SettingsChange and commits them together, or hands over to check_password, LogView or
// sg_del_process. Any failure undoes the gathered changes and puts an error page in the slot's
// buffer. The login records and the board-wide failure count are shared by check_password,
// web_login_note and the LOGINNOTE variable. The greeting and prompt functions work by probing
// numbered files one by one, and the port functions keep the port as hexadecimal text.
void (*g_pfnWebReset)(void) = reset_gw;

namespace {

// A single path for all slots: http_open_logview replaces the file on every log view.
constexpr const char* kLogViewPath = "/home/http/logview.tmp";

// The escaped text is limited to one byte less than the field, so the copy of e.size() + 1 bytes,
// with the closing NUL, always fits. A longer value is cut, but never in the middle of an entity.
void set_value(HttpSubstVar* var, const char* text) {
    std::string e = html_escaped(text, sizeof var->achValue - 1);
    std::memcpy(var->achValue, e.c_str(), e.size() + 1);
}

// The page variables that files served without login may show: the
// board's kind and versions, nothing of its settings.
bool harmless_variable(const char* name) {
    // Names listed here that have no branch in DefaultWebSubstCallback, such as MAC, come out
    // there as empty text instead of being looked up in the configuration.
    static constexpr std::array<const char*, 18> kHarmless = {
        ".PASSWORD", "SWREVISION",   "BOOTVER",     "PPT_VER0",    "PPT_VER1",   "PPT_VER2",
        "LANG_TYPE0", "LANG_TYPE1",  "LANG_TYPE2",  "GWPORTTYPE",  "APPSWVERSION", "ROMAVERSION",
        "ROMBVERSION", "ROMATYPE",   "ROMBTYPE",    "MAC",         "LOGINNOTE",  "WEBPWSTATE"};
    for (const char* h : kHarmless)
        if (std::strcmp(name, h) == 0) return true;
    return false;
}

// A redirect target is a plain page name, else the default page.
void set_redirect(HttpPostVars* vars, const char* page) {
    size_t n = std::strlen(page);
    // With only letters, digits, '_', '-' and '.' allowed, the target can hold no slash, colon,
    // space or line break. So it can name no other host or directory, and it cannot break up a
    // response header.
    bool plain = n > 0 && n <= 64;
    for (size_t i = 0; plain && i < n; i++) {
        // isalnum is undefined for negative values, which a plain char above 127 could give.
        unsigned char c = static_cast<unsigned char>(page[i]);
        plain = std::isalnum(c) || c == '_' || c == '-' || c == '.';
    }
    if (plain && std::strstr(page, "..") != nullptr) plain = false;
    std::snprintf(vars->redirect, sizeof vars->redirect, "%s", plain ? page : "index.htm");
}

// Wrong passwords per address, and what the login page tells the address
// about its last attempt.
struct LoginRecord {
    uint32_t addr;
    // Wrong passwords since the last success or lockout; set back to 0 when a lockout begins, so a
    // full count is allowed again after it.
    int fails;
    // 0 when there was no lockout since the last success; otherwise the http_now() time at which
    // it ends, which may already have passed.
    uint32_t locked_until;
    // Time of the last login attempt or note; login_record reuses the record with the smallest
    // value.
    uint32_t last;
    int note;  // WebLoginNote
};
// Address 0 marks an unused record, so web_login_note and the LOGINNOTE variable leave out address
// 0.
std::array<LoginRecord, 8> g_astLogins{};
// Wrong passwords from all addresses in the current window: guessing from
// many addresses is slowed for all of them.
uint32_t g_dwFailWindowStart = 0;
int g_iFailWindowCount = 0;

// Returns the record of the address, or takes over the least recently used one with cleared
// counters. With eight addresses on record, a ninth replaces the one whose last is smallest. The
// caller must update last on a record that was found, since only a new one gets it here.
LoginRecord* login_record(uint32_t addr, uint32_t now) {
    LoginRecord* oldest = &g_astLogins[0];
    for (auto& r : g_astLogins) {
        if (r.addr == addr) return &r;
        if (r.last < oldest->last) oldest = &r;
    }
    *oldest = LoginRecord{addr, 0, 0, now, WEB_NOTE_NONE};
    return oldest;
}

// Tells the salted digest from the legacy number by its exact length and the '$' at index 16;
// check_password picks the comparison by this.
bool digest_text(const char* v) {
    return std::strlen(v) == static_cast<size_t>(LM_PW_DIGEST_TEXT) && v[16] == '$';
}

// A stored value of the older kind: the decimal (or 0x, 0) text of the
// password's CRC-16.
bool legacy_matches(const char* stored, const char* word) {
    char* end = nullptr;
    long want = std::strtol(stored, &end, 0);
    // The whole text must be a number: an empty value or one with trailing characters matches no
    // password.
    if (end == stored || *end != 0) return false;
    return EccCrc16(0, word, std::strlen(word)) == want;
}

// Replaces a legacy value by the salted digest of the password just given;
// a store that cannot take it keeps the legacy value.
void upgrade_stored_password(const char* stored, const char* word) {
    // The login has already succeeded when this runs, so each failure here only leaves the legacy
    // value in use until the next login tries again.
    char d[LM_PW_DIGEST_TEXT + 1];
    if (!lm_PasswordDigest(word, d, sizeof d)) return;
    if (ConfigSetParam("$PWVAL", d) != CONFIG_OK) {
        mt_printf("Web password: the stored digest could not be renewed (configuration full)\r\n");
        return;
    }
    if (ConfigCommit() != 0) {
        // The new digest was set but not written to flash, so the old text is put back and the
        // running configuration does not differ from what a restart would load.
        ConfigSetLogged("$PWVAL", stored);
        mt_printf("Web password: the stored digest could not be renewed (commit failed)\r\n");
    }
}

// Runs the checks in a fixed order: lockout of the address, board-wide limit, then the password
// itself. The first two refuse even the right password and add nothing to the counts, so waiting
// is enough to end them. Returns HTTP_POST_AUTHENTICATED only on a match; every other outcome is
// HTTP_POST_NONE, mostly with a note for the login page.
int32_t check_password(HttpSocket* slot, const char* value) {
    uint32_t now = http_now();
    LoginRecord* rec = login_record(http_peer_addr(slot), now);
    rec->last = now;
    if (rec->locked_until != 0 && now < rec->locked_until) {
        HTTP_TRACE("login refused: too many wrong passwords from this address");
        rec->note = WEB_NOTE_LOCKED;
        return HTTP_POST_NONE;
    }
    // The window is not sliding: the first attempt that gets here after it has run out starts a
    // new one with a count of 0. Unsigned subtraction keeps the elapsed time right even if the
    // clock value wraps.
    if (now - g_dwFailWindowStart >= WEB_LOGIN_GLOBAL_WINDOW_SECONDS) {
        g_dwFailWindowStart = now;
        g_iFailWindowCount = 0;
    }
    if (g_iFailWindowCount >= WEB_LOGIN_GLOBAL_MAX_FAILS) {
        HTTP_TRACE("login refused: too many wrong passwords on the board");
        rec->note = WEB_NOTE_BUSY;
        return HTTP_POST_NONE;
    }
    char stored[100];
    // Without a stored password there is nothing to match, so no attempt succeeds and none is
    // counted as wrong.
    if (ConfigGetParam("$PWVAL", stored, sizeof stored) != CONFIG_OK) return HTTP_POST_NONE;
    bool ok = false;
    if (digest_text(stored)) {
        ok = lm_PasswordDigestMatches(stored, value);
    } else if (legacy_matches(stored, value)) {
        ok = true;
        // Only here is the clear password at hand together with proof that it is right, so this is
        // the moment to replace the legacy value.
        upgrade_stored_password(stored, value);
    }
    if (ok) {
        // Success clears the counters of this address only; the board-wide count runs on until its
        // window ends.
        rec->fails = 0;
        rec->locked_until = 0;
        rec->note = WEB_NOTE_NONE;
        return HTTP_POST_AUTHENTICATED;
    }
    HTTP_TRACE("password did not match");
    g_iFailWindowCount++;
    rec->note = WEB_NOTE_WRONG;
    // With a limit of 3, for example, the third wrong password in a row sets locked_until to now
    // plus the lockout time and changes the note from wrong to locked.
    if (++rec->fails >= WEB_LOGIN_MAX_FAILS) {
        rec->fails = 0;
        rec->locked_until = now + WEB_LOGIN_LOCKOUT_SECONDS;
        rec->note = WEB_NOTE_LOCKED;
    }
    return HTTP_POST_NONE;
}

const char* note_text(int note) {
    switch (note) {
    case WEB_NOTE_WRONG: return "Wrong password.";
    case WEB_NOTE_LOCKED: return "Too many wrong passwords from this address: wait a minute and try again.";
    case WEB_NOTE_BUSY: return "Too many wrong passwords on this board: wait a minute and try again.";
    case WEB_NOTE_EXPIRED:
        return "Your session has ended (5 minutes without a request, or a login from another address): "
               "log in again.";
    case WEB_NOTE_NOT_SAVED:
        return "You were not logged in, so nothing was saved or uploaded: log in and try again.";
    default: return "";
    }
}

// Settings names that are secrets: they are set only through their own
// forms or commands.
bool secret_setting(const char* name) {
    // Any one of three sources makes a name secret: the two key checks, the keys of the password
    // table, or the fixed list below. DefaultWebSubstCallback then shows empty text for it, and
    // DefaultWebPostCallback refuses the whole form.
    if (ConfigIsSecretKey(name) || http_secret_name(name)) return true;
    for (int i = 0; i < LM_PW_COUNT; i++)
        if (std::strcmp(name, lm_PasswordKey(i)) == 0) return true;
    static constexpr std::array<const char*, 3> kSecrets = {"MNTPW", "FTPPASSWD", "SMTP_PASSWORD"};
    for (const char* k : kSecrets)
        if (std::strcmp(name, k) == 0) return true;
    return false;
}

// The settings of one form: each change is kept with the value before it,
// so that a setting the store cannot take leaves the store as it was.
class SettingsChange {
public:
    // 0, or the store's result.
    int set(const char* key, const char* value) {
        // The old value must be read before ConfigSetParam overwrites it. It is kept only if the
        // store took the new one, so undo touches nothing that was not changed.
        Old o{key, false, ""};
        char v[100];
        if (ConfigGetParam(key, v, sizeof v) == CONFIG_OK) {
            o.had = true;
            o.value = v;
        }
        int r = ConfigSetParam(key, value);
        if (r == CONFIG_OK) done_.push_back(o);
        return r;
    }
    void undo() {
        // Goes backwards so that a key set twice ends at its first value: with A=1 set to 2 and
        // then 3, undo writes 2 and then 1. A key that had no value gets the empty string. Nothing
        // is committed here, as the changes never reached a successful commit.
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) ConfigSetLogged(it->key.c_str(), it->had ? it->value.c_str() : "");
        done_.clear();
    }
    // 0 when committed; else every change is undone.
    int commit() {
        // Calls the store even when no setting was changed. After a failure the list is already
        // empty, so a further undo by the caller does nothing.
        int r = ConfigCommit();
        if (r != 0) undo();
        return r;
    }

private:
    struct Old {
        std::string key;
        // False when the key could not be read before the change; value is then unused.
        bool had;
        std::string value;
    };
    std::vector<Old> done_;
};

// Covers the results of both ConfigSetParam and ConfigCommit; -1 is the one read as a failed write
// to flash.
const char* store_error_text(int r) {
    switch (r) {
    case CONFIG_FULL: return "the configuration store is full";
    case CONFIG_TOO_LONG: return "a name or value is longer than 99 characters";
    case -1: return "the configuration could not be written to flash";
    default: return "the configuration store refused it";
    }
}

// Form vocabulary that is read by the form's handler, never stored.
bool form_vocabulary(const char* name) {
    // These names can arrive without the LOGVIEW or SGDELLIST pair ahead of them; unless skipped,
    // they would be stored as settings.
    static constexpr std::array<const char*, 9> kVocab = {"FILEDUMP_OPT", "LAST_OPT", "STACK_OPT", "LOG_CLEAR",
                                                         "SGLIST1",      "SGLIST2",  "SGLIST3",   "VSFPT_UPLOAD",
                                                         "uploadfile"};
    for (const char* v : kVocab)
        if (std::strcmp(name, v) == 0) return true;
    return false;
}

// write may take only part of the data, so the loop goes on from where it stopped. False means
// that part of the text may already be in the file.
bool write_all(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w <= 0) return false;
        text += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
bool write_text(int fd, const char* text) { return write_all(fd, text, std::strlen(text)); }

// One fault-log record as HTML: each line with its LF and "<BR>"; the CR
// that follows each LF (and a second one behind it) is dropped.
std::string record_html(int index, const char* rec) {
    std::string out = "index(" + std::to_string(index) + ")<BR>" + std::string(60, '*') + "<BR>";
    for (const char* p = rec; *p != 0; p++) {
        if (*p == '\n') {
            out += "\n<BR>";
            // For "a\n\r\rb" the output is "a\n<BR>b": both CRs are stepped over, and the loop's
            // own step then reaches b. Looking at p[1] stays inside the text because the closing
            // NUL ends it.
            if (p[1] == '\r') p++;
            if (p[1] == '\r') p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// An HTML page with the message centred in a red, bold font.
int error_page(char* buffer, int size, const char* title, int font_size, const char* message, const char* note,
               const char* note_color) {
    // The title, message and note go in as HTML without escaping, so a caller that passes posted
    // text must escape it first, as DefaultWebPostCallback does. Without a note, the five pieces
    // after the message are all empty.
    int n = std::snprintf(buffer, static_cast<size_t>(size),
                          "<html><head><title>%s</title>"
                          "<link rel=\"stylesheet\" href=\"style.css\" type=\"text/css\"></head>\r\n"
                          "<body><table width=\"100%%\" height=\"100%%\"><tr><td align=\"center\">"
                          "<font color=\"red\" size=\"%d\"><b>%s</b></font>%s%s%s%s%s"
                          "<br><br><a href=\"index.htm\">Back</a></td></tr></table></body></html>\r\n",
                          title, font_size, message, note ? "<font color=\"" : "", note ? note_color : "",
                          note ? "\">" : "", note ? note : "", note ? "</font>" : "");
    usleep(100);
    // snprintf returns the length it wanted to write; for a page that was cut, the length really
    // in the buffer is size - 1.
    return n < size ? n : size - 1;
}

// Replaces the slot's buffer, so the message must not point into the old one. Returns the page
// length, or 0 when there is no buffer; the caller sets iDataLength.
int slot_error_page(HttpSocket* slot, int size, const char* title, int font_size, const char* message,
                    const char* note = nullptr, const char* color = "blue") {
    if (!http_slot_new_buffer(slot, size)) return 0;
    return error_page(reinterpret_cast<char*>(slot->pucData), size, title, font_size, message, note, color);
}

// Tests by opening the file for reading, so a greeting that cannot be opened counts as absent.
bool greeting_exists(int set, int n) {
    char path[40];
    if (vs_greeting_path(path, set, n) != 0) return false;
    int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    VmFileClose(fd);
    return true;
}

// Greeting number of an uploaded file name ("2_15.wav" or "15.wav"); 0 when
// the name gives no number 1-100.
int greeting_number_of(const char* name) {
    // A single character before '_' is skipped without being compared to the set, which the caller
    // gives separately: "2_15.wav" is read from "15.wav" and gives 15. The test of name[0] keeps
    // an empty name from being read past its end.
    const char* p = (name[0] != 0 && name[1] == '_') ? name + 2 : name;
    // strtol would accept leading spaces and a sign; the name must start with a digit here.
    if (*p < '0' || *p > '9') return 0;
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    // The number must run right up to a dot: "15.wav" gives 15, while "15", "15a.wav" and
    // "101.wav" give 0.
    if (end == nullptr || *end != '.' || n < 1 || n > 100) return 0;
    return static_cast<int>(n);
}

}  // namespace

// Forgets all lockouts, notes and counts, so every address starts afresh.
void web_login_reset(void) {
    g_astLogins.fill(LoginRecord{});
    g_dwFailWindowStart = 0;
    g_iFailWindowCount = 0;
}

// Leaves a message for the next login page shown to this address, without touching its count of
// wrong passwords or its lockout. An address not yet on record may push out the oldest one.
void web_login_note(uint32_t addr, int note) {
    if (addr == 0) return;
    uint32_t now = http_now();
    LoginRecord* rec = login_record(addr, now);
    rec->last = now;
    rec->note = note;
}

// The limit counts bytes of the escaped result without a closing NUL. The text ends at the first
// character that does not fit: "ab<c" with a limit of 5 gives "ab", since "&lt;" would make 6, and
// the c is not tried.
std::string html_escaped(const char* text, size_t limit) {
    std::string out;
    for (const char* p = text; *p != 0; p++) {
        const char* e = nullptr;
        switch (*p) {
        case '&': e = "&amp;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        case '"': e = "&quot;"; break;
        case '\'': e = "&#39;"; break;
        default: break;
        }
        size_t n = e != nullptr ? std::strlen(e) : 1;
        if (out.size() + n > limit) break;  // an entity goes whole or not at all
        if (e != nullptr)
            out += e;
        else
            out += *p;
    }
    return out;
}

// Tries the names with a fixed meaning first, then blanks the harmless and secret ones that are
// left, and only then looks the name up as a setting. That order keeps a secret from reaching the
// configuration lookup. The return value is 1 in all cases; an unknown or refused name simply
// leaves the value empty.
int32_t DefaultWebSubstCallback(HttpSubstVar* var) {
    std::memset(var->achValue, 0, sizeof var->achValue);
    const char* name = var->pchName;
    // The value has been cleared already, so a name refused on a page served without login shows
    // as empty text.
    if (g_bHttpSubstRestricted.load() && !harmless_variable(name)) return 1;
    char text[256] = "";
    if (std::strcmp(name, ".PASSWORD") == 0) {
        char v[100];
        // Shows only whether a password value can be read, never the value itself.
        set_value(var, ConfigGetParam("$PWVAL", v, sizeof v) == CONFIG_OK ? "Y" : "");
    } else if (std::strncmp(name, "CFGPARAMNAME", 12) == 0) {
        // atoi gives 0 for a missing or unreadable number, which the test below refuses:
        // "CFGPARAMNAME3" asks for the name at index 3, plain "CFGPARAMNAME" for none.
        int idx = std::atoi(name + 12);
        char key[100] = "";
        if (idx > 0 && ConfigGetParamName(idx, key, sizeof key) == CONFIG_OK) set_value(var, key);
    } else if (std::strcmp(name, "SYSUPTIME") == 0) {
        set_value(var, sysupstring);
    } else if (std::strcmp(name, "IF0ENABLED") == 0) {
        set_value(var, "Yes");
    } else if (std::strcmp(name, "IF0CONNSTATUS") == 0) {
        set_value(var, "Up");
    } else if (std::strcmp(name, "SWREVISION") == 0) {
        // The time and date are those of compiling this source file, so they change only when it
        // is built again.
        std::snprintf(text, sizeof text, "%s - %s, %s", g_ascVersion, __TIME__, __DATE__);
        set_value(var, text);
    } else if (std::strcmp(name, "BOOTVER") == 0) {
        char n[256] = "board_version", v[256] = "";
        set_value(var, getbootenv(n, v, -1) == 0 && v[0] != 0 ? v : "N/A");
    } else if (std::strncmp(name, "PPT_VER", 7) == 0 && name[7] >= '0' && name[7] <= '2' && name[8] == 0) {
        get_prompt_version(name[7] - '0', text);
        set_value(var, text);
    } else if (std::strncmp(name, "LANG_TYPE", 9) == 0 && name[9] >= '0' && name[9] <= '2' && name[10] == 0) {
        get_language_type(name[9] - '0', text);
        set_value(var, text);
    } else if (std::strcmp(name, "GWPORTTYPE") == 0) {
        set_value(var, g_ascUtilName);
    } else if (std::strcmp(name, "LOGINNOTE") == 0) {
        uint32_t peer = g_dwHttpSubstPeer.load();
        for (const auto& r : g_astLogins)
            if (peer != 0 && r.addr == peer) set_value(var, note_text(r.note));
    } else if (std::strcmp(name, "WEBPWSTATE") == 0) {
        char v[100];
        set_value(var, ConfigGetParam("$PWVAL", v, sizeof v) == CONFIG_OK
                           ? "A web password is set."
                           : "No web password is set: every address on the network can change the settings.");
    } else if (harmless_variable(name) || secret_setting(name)) {
        // empty text
    } else {
        char v[100];
        if (ConfigGetParam(name, v, sizeof v) == CONFIG_OK) set_value(var, v);
    }
    return 1;
}

// Handles the pairs strictly in the order they were posted and stops at the first failure.
// NEWPASSWORD, RESET, LOGVIEW and SGDELLIST end the form at once when they succeed, so pairs
// behind them are not handled here and a REDIRECT must come first to count. All of them first
// commit the settings gathered so far.
int32_t DefaultWebPostCallback(HttpSocket* slot, HttpPostVars* vars) {
    std::snprintf(vars->redirect, sizeof vars->redirect, "%s", g_chDefaultPage);
    int32_t result = HTTP_POST_NONE;
    SettingsChange change;
    std::string failed;  // what could not be saved, and why
    for (int i = 0; i < vars->count && failed.empty(); i++) {
        const char* name = vars->pairs[i].name;
        const char* value = vars->pairs[i].value;
        if (std::strcmp(name, "REDIRECT") == 0 || std::strcmp(name, ".REDIRECT") == 0) {
            set_redirect(vars, value);
        } else if (std::strcmp(name, ".PASSWORD") == 0) {
            int32_t r = check_password(slot, value);
            // A refused password leaves the result as it is; the reason reaches the user through
            // the LOGINNOTE variable.
            if (r != HTTP_POST_NONE) result = r;
        } else if (std::strcmp(name, "NEWPASSWORD") == 0) {
            // Authentication goes on only once the digest is committed.
            char digest[LM_PW_DIGEST_TEXT + 1] = "";
            // An empty new password stores an empty value and reports HTTP_POST_PASSWORD_OFF. The
            // -2 stands for a digest that could not be made, so the message below can tell it from
            // a refusal by the store.
            int r = value[0] == 0 || lm_PasswordDigest(value, digest, sizeof digest) ? change.set("$PWVAL", digest) : -2;
            if (r == CONFIG_OK) r = change.commit();
            if (r == CONFIG_OK) return value[0] != 0 ? HTTP_POST_PASSWORD_ON : HTTP_POST_PASSWORD_OFF;
            failed = std::string("The web password was not changed: ") +
                     (r == -2 ? "no digest could be made" : store_error_text(r)) + ".";
        } else if (std::strcmp(name, "RESET") == 0) {
            int r = change.set("UPGRADE", "NO");
            // Must be committed before the restart, which would lose a change held only in memory.
            // If that fails, the board keeps running and the user gets the error page.
            if (r == CONFIG_OK) r = change.commit();
            if (r != CONFIG_OK) {
                failed = std::string("The board was not restarted: ") + store_error_text(r) + ".";
                break;
            }
            HTTP_TRACE("DefaultWebPostCallback");
            g_pfnWebReset();
            return result;
        } else if (std::strcmp(name, "LOGVIEW") == 0 || std::strcmp(name, "SGDELLIST") == 0) {
            int r = change.commit();
            if (r != 0) {
                failed = std::string("Nothing was saved: ") + store_error_text(r) + ".";
                break;
            }
            // Both handlers start reading at pair 1, so their marker pair is expected to be first
            // in the form.
            return name[0] == 'L' ? LogView(slot, vars) : sg_del_process(slot, vars);
        } else if (name[0] == '.' || form_vocabulary(name)) {
            // never stored
        } else if (secret_setting(name)) {
            failed = std::string("Nothing was saved: ") + name +
                     " is a password and is set only on its own page or console command.";
        } else {
            int r = change.set(name, value);
            // Stops the loop; the settings stored before this one are undone below, so a form is
            // saved whole or not at all.
            if (r != CONFIG_OK) failed = std::string("Nothing was saved: ") + name + ": " + store_error_text(r) + ".";
        }
    }
    int r = failed.empty() ? change.commit() : 0;
    if (failed.empty() && r != 0) failed = std::string("Nothing was saved: ") + store_error_text(r) + ".";
    if (failed.empty()) return result;
    // Does nothing after a failed commit, which has already undone the changes; it is needed when
    // a single setting was refused.
    change.undo();
    mt_printf("Web settings: %s\r\n", failed.c_str());
    // The variables may lie in the slot's buffer: the page takes its place only now.
    int n = slot_error_page(slot, 1024, "Not saved", 2, html_escaped(failed.c_str(), 600).c_str());
    if (n <= 0) return HTTP_POST_NONE;
    slot->iDataLength = n;
    return HTTP_POST_SEND_PAGE;
}

int32_t DefaultWebFileUploadCallback(uint32_t, uint32_t, const char*, uint8_t, const uint8_t*, uint32_t) { return 0; }

int http_open_logview(HttpSocket* slot) {
    // A slot holds one file at a time; the old handle is closed first so that it does not leak.
    if (slot->iFileHandle > 0) {
        HTTP_TRACE("close file[%d]", slot->iFileHandle);
        close(slot->iFileHandle);
        slot->iFileHandle = -1;
    }
    if (access(kLogViewPath, F_OK) == 0) {
        HTTP_TRACE("remove file[%d]", 0);
        // Removing the old file instead of reusing it lets a slot that still has it open go on
        // reading the old content.
        unlink(kLogViewPath);
    }
    int fd = open(kLogViewPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    HTTP_TRACE("merge file open[%d]", fd);
    // The slot keeps the handle, also when it is -1 after a failure, and LogView leaves it open so
    // that the page can be sent from it.
    slot->iFileHandle = fd;
    return fd;
}

// Needs _HttpLoadFile("log.htm") to have filled HttpTempFileBuf just before. A negative length
// from the template step is reported as false and nothing is written.
bool http_write_log_form(int fd, int count, const char* s1, const char* s2, const char* s3) {
    std::vector<char> page(HTTP_CHUNK + 1);
    int n = http_fill_log_template(HttpTempFileBuf, count, s1, s2, s3, page.data(), HTTP_CHUNK);
    return n >= 0 && write_all(fd, page.data(), static_cast<size_t>(n));
}

// Builds the log page in a file in three parts: the filled-in log.htm form, the records from
// Http_Reset_Log, and the closing tags. The options become bits, 4 for the file dump, 2 for the
// last record only and 1 for the stack, and each "checked" text keeps its box ticked on the new
// page.
int32_t LogView(HttpSocket* slot, HttpPostVars* vars) {
    int flags = 0;
    const char* s1 = "";
    const char* s2 = "";
    const char* s3 = "";
    for (int i = 1; i < vars->count; i++) {
        const char* name = vars->pairs[i].name;
        if (std::strcmp(name, "FILEDUMP_OPT") == 0) {
            flags |= 4;
            s1 = "checked";
        } else if (std::strcmp(name, "LAST_OPT") == 0) {
            flags |= 2;
            s2 = "checked";
        } else if (std::strcmp(name, "STACK_OPT") == 0) {
            flags |= 1;
            s3 = "checked";
        } else if (std::strcmp(name, "LOG_CLEAR") == 0) {
            // Runs inside the loop, before the records are counted, so the page already shows the
            // log as it is after clearing.
            getfaultlog(-3, 0, nullptr, 0, 0);
        }
    }
    int count = getfaultlog(-1, 0, nullptr, 0, 0);
    if (count < 1) count = 0;
    int fd = http_open_logview(slot);
    if (fd < 0) return HTTP_POST_NONE;
    if (!_HttpLoadFile("log.htm") || !http_write_log_form(fd, count, s1, s2, s3)) {
        std::snprintf(vars->redirect, sizeof vars->redirect, "log.htm");
        HTTP_TRACE("reset log html file Read fail ");
        return HTTP_POST_NONE;
    }
    std::vector<char> buffer(HTTP_CHUNK);
    Http_Reset_Log(buffer.data(), flags, fd);
    // The form from log.htm is still open while the records are written, so its end can only come
    // after them.
    write_text(fd, "</form></font></body></html>");
    return HTTP_POST_SEND_FILE;
}

// Writes either the fault-log file or the separate records, never both: bit 4 wins and the other
// bits are then ignored. The buffer must hold HTTP_CHUNK bytes, since it is cleared to that
// length.
void Http_Reset_Log(char* buffer, int flags, int fd) {
    HTTP_TRACE("Http_Reset_Log = [fd=%d, opt=%x]", fd, flags);
    std::memset(buffer, 0, HTTP_CHUNK);
    if (flags & 4) {
        FILE* f = std::fopen(FAULT_LOG_PATH, "r");
        if (f == nullptr) {
            write_text(fd, "No S/W fault log<BR>");
            return;
        }
        char line[256];
        size_t held = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // fgets gives at most 255 characters, and "<BR>" and the NUL make it 260 bytes. Up to
            // 1787 bytes held, the next line still ends within 2047; above that the buffer is
            // written out first.
            if (held > 2047 - 260) {
                write_all(fd, buffer, held);
                held = 0;
            }
            int n = std::snprintf(buffer + held, HTTP_CHUNK - held, "%s<BR>", line);
            held += static_cast<size_t>(n);
        }
        // Writes what the loop has left; without it the last lines would be missing.
        write_all(fd, buffer, held);
        std::fclose(f);
        return;
    }
    int n = getfaultlog(-1, 0, nullptr, 0, 0);
    int size = getfaultlog(-2, 0, nullptr, 0, 0);
    if (n < 1 || size < 1) return;
    HTTP_TRACE("Http_Reset_Log : size[%d]", size);
    std::vector<char> rec(static_cast<size_t>(size) + 1);
    // With bit 2 only the newest index is read: for 5 records the loop runs once with i = 4 and
    // the heading says index(5).
    for (int i = (flags & 2) ? n - 1 : 0; i < n; i++) {
        rec[0] = 0;
        // A record that cannot be read is left out and the rest still follow.
        if (getfaultlog(i, 1, rec.data(), size + 1, flags & 1) < 0) continue;
        std::string html = record_html(i + 1, rec.data());
        write_all(fd, html.data(), html.size());
    }
}

int32_t sg_del_process(HttpSocket*, HttpPostVars* vars) {
    // Indexed by set number 1-3; entry 0 is unused.
    bool asked[4] = {false, false, false, false};
    for (int i = 1; i < vars->count; i++) {
        const char* name = vars->pairs[i].name;
        // Accepts exactly SGLIST1 to SGLIST3. The prefix test comes first, so name[6] is within
        // the text.
        if (std::strncmp(name, "SGLIST", 6) != 0 || name[6] < '1' || name[6] > '3' || name[7] != 0) continue;
        int set = name[6] - '0';
        HTTP_TRACE("SGLIST%d - %s", set, vars->pairs[i].value);
        char* end = nullptr;
        long g = std::strtol(vars->pairs[i].value, &end, 10);
        // Skips a value that is not a plain number from 1 to 100, without stopping the rest:
        // SGLIST2 with "15" deletes greeting 15 of set 2, while "15x" deletes nothing.
        if (end == vars->pairs[i].value || *end != 0 || g < 1 || g > 100) continue;
        web_delete_sg(set, static_cast<int>(g));
        asked[set] = true;
    }
    for (int set = 1; set <= 3; set++)
        if (asked[set]) web_check_system_greeting(set);
    std::snprintf(vars->redirect, sizeof vars->redirect, "sg_ind_down.htm");
    return HTTP_POST_NONE;
}

int make_sg_file_list(void*, char* buffer, int size) {
    // The hidden SGDELLIST field must stay the first in the form: DefaultWebPostCallback hands
    // over to sg_del_process when it meets it, and that handler skips pair 0.
    std::string page =
        "<html><head><title>System Greetings</title>"
        "<link rel=\"stylesheet\" href=\"style.css\" type=\"text/css\">\r\n"
        "<script language=\"JavaScript\">\r\nfunction DeleteSG() {\r\n"
        "  if (confirm(\"Delete Files?\")) document.SGFILE.submit();\r\n}\r\n</script></head>\r\n"
        "<body><form name=\"SGFILE\" method=\"post\" action=\"sg_ind_down.htm\">\r\n"
        "<input type=\"hidden\" name=\"SGDELLIST\" value=\"0\">\r\n"
        "<b>Press message for download / Check messages and press [Delete] button</b>\r\n"
        "<table><tr valign=\"top\">\r\n";
    bool any = false;
    char line[256];
    for (int set = 1; set <= 3; set++) {
        std::snprintf(line, sizeof line, "<td><b>[Type #%d]</b><table>\r\n", set);
        page += line;
        bool set_any = false;
        for (int n = 1; n <= 100; n++) {
            // Each number is probed by opening its file, up to 300 opens for a full page. The
            // links take the form "2_15.wav", set before number.
            if (!greeting_exists(set, n)) continue;
            std::snprintf(line, sizeof line,
                          "<tr><td><input type=\"checkbox\" name=\"SGLIST%d\" value=\"%d\"></td>"
                          "<td><a href=\"%d_%d.wav\">%d.wav</a></td></tr>\r\n",
                          set, n, set, n, n);
            page += line;
            set_any = true;
        }
        if (!set_any) page += "<tr><td>NO SYSTEM GREETINGS</td></tr>\r\n";
        any = any || set_any;
        page += "</table></td>\r\n";
    }
    page += "</tr></table>\r\n";
    if (any) {
        page += "<input type=\"button\" id=\"sgdelete\" value=\" Delete \" onclick=\"DeleteSG()\">\r\n";
        // Without scripts the form is posted as it is.
        page += "<noscript><input type=\"submit\" value=\" Delete \"></noscript>\r\n";
    }
    page += "</form><p><a href=\"index.htm\">Back</a></p></body></html>\r\n";
    usleep(100);
    // The closing NUL needs a byte too, so a page of exactly size bytes is refused. 0 means that
    // nothing was put in the buffer, not even a part of the page.
    if (static_cast<int>(page.size()) >= size) return 0;
    std::memcpy(buffer, page.data(), page.size());
    buffer[page.size()] = 0;
    return static_cast<int>(page.size());
}

int make_upload_fail_msg(HttpSocket* slot) { return slot_error_page(slot, 512, "Upload Fail", 4, "File Upload Fail !!"); }
int make_pt_sg_up_filename_fail(HttpSocket* slot) {
    return slot_error_page(slot, 1024, "Upload Fail", 2, "Wrong File Name!!");
}
int make_ind_pt_up_filename_fail(HttpSocket* slot) {
    return slot_error_page(slot, 1024, "Upload Fail", 2, "Wrong File Name!!", " (Valid Range : 1-255) ");
}
int make_ind_sg_up_filename_fail(HttpSocket* slot) {
    return slot_error_page(slot, 1024, "Upload Fail", 2, "Wrong File Name!!", " (Valid Range : 1-72) ");
}
int make_mem_fail_msg(HttpSocket* slot) { return slot_error_page(slot, 1024, "Upload Fail", 2, "Not Enough Space!!"); }
int make_wrong_filfmt_msg(HttpSocket* slot) {
    return slot_error_page(slot, 1024, "Upload Fail", 2, "Invalid File Format!!",
                           " (Valid File Format : G.711 A/u-law wave file) ", "red");
}

int make_upload_busy_msg(HttpSocket* slot) {
    return slot_error_page(slot, 1024, "Upload Fail", 4, "File Upload Fail !!",
                           " (another upload or download is running: try again when it has ended) ");
}
int make_request_too_large_msg(HttpSocket* slot) {
    return slot_error_page(slot, 1024, "Request too large", 2, "The request is too large for the board.",
                           " (its header, with the browser's cookies for this address, must stay under "
                           "1,800 bytes: remove those cookies and try again) ");
}

// The buffer must hold at least 1024 bytes. The set number is found by comparing the name with
// SGTYPE1.rom to SGTYPE3.rom and stays 0 if none fits; only the text for result 2 uses it.
int make_sg_merge_err(const char* name, char* buffer, int result) {
    int set = 0;
    for (int s = 1; s <= 3; s++) {
        char n[16];
        std::snprintf(n, sizeof n, "SGTYPE%d.rom", s);
        if (std::strcmp(name, n) == 0) set = s;
    }
    char msg[64];
    if (result == 2)
        std::snprintf(msg, sizeof msg, "TYPE %d] No System Greetings!! ", set);
    else if (result == 3)
        std::snprintf(msg, sizeof msg, "Not Enough Space!! ");
    else
        std::snprintf(msg, sizeof msg, "File Download Fail!! ");
    return error_page(buffer, 1024, "Download Fail", 2, msg, nullptr, nullptr);
}

// The same presence event that the channel handlers send.
int check_sg_lang_type(int set) { return web_check_system_greeting(set); }

int32_t qorm_count_sg_msgs(int set) {
    int32_t n = 0;
    for (int g = 1; g <= 100; g++)
        if (greeting_exists(set, g)) n++;
    return n;
}

int32_t qorm_calculate_sg_total_filesize(int set) {
    int32_t total = 0;
    for (int g = 1; g <= 100; g++) {
        char path[40];
        if (vs_greeting_path(path, set, g) != 0) continue;
        int fd = VmFileOpen(path, O_RDONLY);
        if (fd < 0) continue;
        // Seeking to the end gives the file's length without reading it; a failed seek gives a
        // value below 1 and adds nothing.
        off_t len = VmFileSeek(fd, 0, SEEK_END);
        VmFileClose(fd);
        if (len > 0) total += static_cast<int32_t>(len);
    }
    return total;
}

// Removes the files only; it does not call check_sg_lang_type, so the presence check is left to
// the caller.
int qorm_rm_sg_msgs(int set) {
    for (int g = 1; g <= 100; g++) {
        char path[40];
        if (!greeting_exists(set, g) || vs_greeting_path(path, set, g) != 0) continue;
        VmFileRemove(path);
        mt_printf("remove -> %s\r\n", path);
    }
    return 0;
}

// Returns -1 when the name gives no number from 1 to 100, no path can be made or the file is not
// there; 0 only says that removal was called.
int qorm_rm_ind_sg_msg(int set, const char* name) {
    int g = greeting_number_of(name);
    char path[40];
    if (g == 0 || vs_greeting_path(path, set, g) != 0 || access(path, F_OK) != 0) return -1;
    VmFileRemove(path);
    mt_printf("remove -> %s\r\n", path);
    return 0;
}

int qorm_rm_pt_msgs(int set) {
    // Needed before anything is removed, as set - 1 is the index into the three ids at the end.
    if (set < 1 || set > 3) return -1;
    char path[48];
    for (int n = 1; n <= 499; n++) {
        if (vs_prompt_path(path, set, n) != 0 || access(path, F_OK) != 0) continue;
        mt_printf("remove -> %s\r\n", path);
        VmFileRemove(path);
    }
    // The version file and the nation id belong to the prompts just removed; left as they were,
    // the set would still appear to be installed.
    std::snprintf(path, sizeof path, "%s/%d/prompt.ver", VS_PROMPT_DIR, set);
    VmFileRemove(path);
    uint8_t* ids[] = {&g_ppt_id1, &g_ppt_id2, &g_ppt_id3};
    *ids[set - 1] = PPT_NO_NATION;
    return 0;
}

uint16_t ReadWebServerPortNo(void) {
    char v[100];
    if (ConfigGetParam("WEBSERVERPORT", v, sizeof v) != CONFIG_OK) {
        mt_printf("-- Read : no web server port No. : name : use 80 as default\r\n");
        return 80;
    }
    if (v[0] == 0) {
        mt_printf("-- Read : no web server port No.: parameter : use 80 as default\r\n");
        return 80;
    }
    // The stored text is hexadecimal, as WriteWebServerPortNo writes it: "0050" is port 80 and
    // "1f90" is 8080, but "80" would be port 128. Text without hex digits gives 0 and so the
    // default.
    unsigned long port = std::strtoul(v, nullptr, 16);
    uint16_t p = static_cast<uint16_t>(port & 0xFFFF);
    // Port 0 ("0000") is no port to listen on: the default.
    if (p == 0) p = 80;
    mt_printf("-- Read : web server port No.: ulPortNo=%lu, g_usWebServerPortNo=%d \r\n", port, p);
    return p;
}

void WriteWebServerPortNo(uint16_t port) {
    char v[8];
    // Four hex digits are enough for any 16-bit port, so the text always fits: 8080 becomes
    // "1f90".
    std::snprintf(v, sizeof v, "%04x", port);
    SettingsChange change;
    int r = change.set("WEBSERVERPORT", v);
    if (r == CONFIG_OK) r = change.commit();
    if (r != CONFIG_OK) {
        mt_printf("Web server port not changed: %s\r\n", store_error_text(r));
        return;
    }
    mt_printf("Web server port changed : 0x%04x(%d) ", port, port);
}

// Uses up the space on /home/http/ with a dummy file until at most 512 is reported free.
// remove_http_virtual_file gives the space back.
void make_http_virtual_file(void) {
    static const std::vector<char> write_buf(1600, 'F');
    if (QORM_DiskFreeSize("/home/http/") <= 512) {
        mt_printf("drv[/home/http/] : Already Full!!\r\n");
        return;
    }
    int fd = open("/home/http/full.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        mt_printf("drv[/home/http/] -> size [%ld]\r\n", QORM_DiskFreeSize("/home/http/"));
        return;
    }
    while (QORM_DiskFreeSize("/home/http/") > 512) {
        // A failed write ends the loop; otherwise it could run forever if the reported free size
        // stayed above 512.
        if (!write_all(fd, write_buf.data(), write_buf.size())) break;
        mt_printf(".");
    }
    close(fd);
    mt_printf("make file on /home/http/ completed\r\n");
}

void remove_http_virtual_file(void) {
    unlink("/home/http/full.tmp");
    mt_printf("/home/http/full.tmp ->> removed!!\r\n");
}
