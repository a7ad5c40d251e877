// Voice-mail test and file commands of the maintenance console (see
// vm_cmds.h).
#include "maint/vm_cmds.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/board.h"
#include "core/brd_io.h"
#include "core/config.h"
#include "core/lines.h"
#include "maint/maint_services.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/email_queue.h"
#include "voicemail/store_admin.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "web/web_app.h"

// Turns the typed words of a console command into calls on the voice-mail handlers, the gain and
// port settings and the file store. The voice tests check their words first, then pack the values
// into a Cmd buffer and pass its bytes to the handler for the channel. The stop commands take no
// message number: they read it from vsf_chan, so it must be fetched before the stop call. Play and
// stop also share test_flag_play, one bit per channel, set before playback starts and cleared
// before it is stopped.
uint8_t test_flag_play = 0;

namespace {

constexpr const char* kWrong = "<-- wrong parameter !! \r\n";
constexpr uint8_t kFirstPlaying = 0x55;  // the voice-mail handlers take the channel that plays
// Three head bytes (type, a zero, body length) and the four body bytes that voice_path sends; it
// must change with that body.
constexpr uint16_t kVoicePathLen = 7;
constexpr uint16_t kLastMessage = 2000;
constexpr int32_t kPasswordTicks = 6000;  // 60 s in 10 ms ticks

// A missing word reads as an empty string, so callers may compare or index a word before they have
// checked argc. The second bound keeps the read inside argv whatever argc says.
const char* arg(const ParArgs* a, int i) { return (i < a->argc && i < PAR_MAX_ARGS) ? a->argv[i] : ""; }

// A channel is one character, 0 to 7.
bool channel_of(const char* w, uint8_t* ch) {
    // The tests run left to right: an empty word fails on its terminator, so w[1] is read only
    // when w[0] is a digit.
    if (w[0] < '0' || w[0] > '7' || w[1] != 0) return false;
    *ch = static_cast<uint8_t>(w[0] - '0');
    return true;
}

// A message number of the usage line's range, checked before it is narrowed.
bool message_of(const char* w, uint16_t* num) {
    uint32_t v = 0;
    // Narrowing first would let 65537 through as message 1; here 2001 and above fail while the
    // value is still 32 bits wide.
    if (!mnt_number(w, 0xFFFFFFFFu, &v) || v < 1 || v > kLastMessage) return false;
    *num = static_cast<uint16_t>(v);
    return true;
}

// Four hexadecimal digits, nothing else.
bool hex16_of(const char* w, uint16_t* out) {
    // The fixed length makes leading zeros compulsory: "3c" is refused, "003c" gives 0x003C. The
    // output is written only once all four digits have passed.
    if (std::strlen(w) != 4) return false;
    uint16_t v = 0;
    for (int i = 0; i < 4; i++) {
        uint16_t d = deximalToHex(w[i]);
        if (d > 15) return false;
        // Each digit moves the earlier ones up four bits: "ff74" grows as 0xF, 0xFF, 0xFF7,
        // 0xFF74.
        v = static_cast<uint16_t>(v << 4 | d);
    }
    *out = v;
    return true;
}

bool digits_only(const char* w) {
    // Without this an empty word would pass, since the loop would find nothing to object to.
    if (*w == 0) return false;
    for (; *w; w++)
        if (*w < '0' || *w > '9') return false;
    return true;
}

void wrong(const char* usage) { mt_printf("%s%s", kWrong, usage); }

// A control-board command as the handlers receive it: type, body length,
// body, and zero bytes after it.
struct Cmd {
    // The head takes three bytes, so a body may hold at most 13; the constructor does not check
    // this. Byte 1 stays zero.
    uint8_t b[16];
    Cmd(uint8_t type, std::initializer_list<uint8_t> body) {
        std::memset(b, 0, sizeof b);
        b[0] = type;
        b[2] = static_cast<uint8_t>(body.size());
        size_t i = 3;
        for (uint8_t v : body) b[i++] = v;
    }
};

// Channel command body of a user message: 1, number, set 1.
Cmd message_cmd(uint8_t type, uint16_t num, bool with_set = true) {
    // The number travels high byte first: message 300 (0x012C) with type 163 becomes 163, 0, 4, 1,
    // 0x01, 0x2C, 1. Without the set byte the body length drops to 3.
    uint8_t hi = static_cast<uint8_t>(num >> 8), lo = static_cast<uint8_t>(num);
    return with_set ? Cmd(type, {1, hi, lo, 1}) : Cmd(type, {1, hi, lo});
}

void voice_path(uint8_t ch, uint8_t op) {
    Cmd c(97, {op, 2, 0, 0});
    FXS_Cmd_Ptt_Attrubute_process(ch, c.b, kVoicePathLen);
}

// The usual head of the voice tests: the channel and, when asked, the
// message number; false (after the usage) when they are wrong.
bool channel_args(ParArgs* a, bool with_num, const char* usage, uint8_t* ch, uint16_t* num) {
    int want = with_num ? 3 : 2;
    // The command word counts in argc, hence 2 or 3. Callers without a message number pass a null
    // num, which is never touched because with_num is tested first. On failure the channel may
    // already have been written, so callers must return at once.
    if (a->argc != want || !channel_of(arg(a, 1), ch) || (with_num && !message_of(arg(a, 2), num))) {
        wrong(usage);
        return false;
    }
    return true;
}

void seconds_test(ParArgs* a, bool forward) {
    const char* usage = forward ? "usage : fwd <time(second)>\r\n" : "usage : rew <time(second)>\r\n";
    if (a->argc != 2 || !digits_only(arg(a, 1))) {
        wrong(usage);
        return;
    }
    uint8_t secs = static_cast<uint8_t>(arg(a, 1)[0] - '0');
    mt_printf(forward ? "--> fast forward cmd entered (ch:unkown) (time:%d)\r\n"
                      : "--> rewind cmd entered (ch:unkown) (time:%d)\r\n",
              secs);
    Cmd c(forward ? 181 : 180, {secs});
    if (forward) vsf_kvr_play_msg_fwd(kFirstPlaying, c.b);
    else vsf_kvr_play_msg_rew(kFirstPlaying, c.b);
}

void gain_usage(void) {
    mt_printf("\r\n Test Gain Command \n\r");
    mt_printf("usage : gain tx|rx value \n\r");
    mt_printf("   Ex : gain tx ff74 \n\r");
    mt_printf("        gain rx 003c\n\r");
}

}  // namespace

// ---- voice tests ----

void mnt_play_test(ParArgs* a) {
    uint8_t ch;
    uint16_t num = 0;
    if (!channel_args(a, true, "usage : play <ch:0..7> <msg_no:1..2000>\r\n", &ch, &num)) return;
    mt_printf("valid play cmd : ch=%d, msg_no=%d \r\n", ch, num);
    // Op 3 is the one the stop command ends with; it goes out before op 2 sets up the path for
    // this playback.
    voice_path(ch, 3);
    // Marked before play_start, so that the end of even a very short playback finds the bit.
    // Channel 3 sets 0x08 and leaves the other channels' bits alone.
    test_flag_play = static_cast<uint8_t>(test_flag_play | (1u << ch));
    voice_path(ch, 2);
    Cmd c = message_cmd(163, num);
    play_start(ch, c.b);
    write_prompt_start(ch, 1);
}

void mnt_play_stop_test(ParArgs* a) {
    uint8_t ch;
    if (!channel_args(a, false, "usage : pstop <ch:0..7>\r\n", &ch, nullptr)) return;
    uint16_t num = vsf_chan[ch].num;
    mt_printf("valid play_stop cmd : ch=%d, msg_no=%d \r\n", ch, num);
    // Cleared before the stop, because this command sends the closing op 3 itself; for channel 3
    // the mask is 0xF7.
    test_flag_play = static_cast<uint8_t>(test_flag_play & ~(1u << ch));
    Cmd c = message_cmd(164, num);
    play_stop(ch, c.b);
    voice_path(ch, 3);
}

void mnt_record_test(ParArgs* a) {
    uint8_t ch;
    uint16_t num = 0;
    if (!channel_args(a, true, "usage : record <ch:0..7> <msg_no:1..2000>\r\n", &ch, &num)) return;
    mt_printf("valid record cmd : ch=%d, msg_no=%d \r\n", ch, num);
    // The voice connection is made before recording starts; the stop command undoes the two steps
    // in reverse order.
    qx_connect_voice(ch);
    Cmd c = message_cmd(161, num);
    record_start(ch, c.b);
}

void mnt_record_stop_test(ParArgs* a) {
    uint8_t ch;
    if (!channel_args(a, false, "usage : rstop <ch:0..7>\r\n", &ch, nullptr)) return;
    uint16_t num = vsf_chan[ch].num;
    mt_printf("valid record_stop cmd : ch=%d, msg_no=%d \r\n", ch, num);
    Cmd c = message_cmd(162, num);
    record_stop(ch, c.b);
    qx_disconnect_voice(ch);
}

void mnt_delete_usr_msg(ParArgs* a) {
    uint8_t ch;
    uint16_t num = 0;
    if (!channel_args(a, true, "usage : del <ch:0..7> <msg_no:1..2000>\r\n", &ch, &num)) return;
    mt_printf("valid user msg delete cmd : ch=%d, msg_no=%d \r\n", ch, num);
    // Deletion uses the short body, which ends after the message number.
    Cmd c = message_cmd(165, num, false);
    delete_msg(ch, c.b);
}

void mnt_pause_test(ParArgs* a) {
    const char* w = arg(a, 1);
    bool pause = std::strcmp(w, "1") == 0, resume = std::strcmp(w, "0") == 0;
    if (a->argc != 2 || (!pause && !resume)) {
        wrong("usage : pause <ctrl:1(pause), 0(play)>\r\n");
        return;
    }
    mt_printf(pause ? "--> pause cmd entered\r\n" : "--> re-play cmd entered\r\n");
    Cmd c(179, {static_cast<uint8_t>(pause ? 1 : 0)});
    vsf_kvr_play_pause(kFirstPlaying, c.b);
}

void mnt_rew_test(ParArgs* a) { seconds_test(a, false); }
void mnt_fwd_test(ParArgs* a) { seconds_test(a, true); }

// Takes no words: it always runs on channel 0 with a fixed body, opening the voice path first as
// the play test does.
void mnt_lockuptest(ParArgs*) {
    voice_path(0, 2);
    Cmd c(160, {0, 10, 0, 0, 1});
    process_ppt_msg(0, c.b);
    write_prompt_start(0, 1);
}

// ---- settings ----

void mnt_GainControl(ParArgs* a) {
    if (a->argc < 3) {
        gain_usage();
        return;
    }
    uint16_t v;
    if (!hex16_of(arg(a, 2), &v)) {
        mt_printf("%s", kWrong);
        gain_usage();
        return;
    }
    mt_printf("\n");
    if (std::strcmp(arg(a, 1), "tx") == 0) g_usTxGain = v;
    else g_usRxGain = v;
    mt_printf("tx : %04x, rx : %04x \r\n", g_usTxGain, g_usRxGain);
}

void mnt_webserver_portno_test(ParArgs* a) {
    uint16_t port = 0;
    // Port 0 is refused although it is valid hexadecimal. The word is read as hex, so port 8080 is
    // typed as 1f90.
    if (a->argc != 2 || !hex16_of(arg(a, 1), &port) || port == 0) {
        wrong("usage : web <xxxx:port_No(hex)>\r\n");
        return;
    }
    mt_printf("--> Entered web server port No = 0x%04x(%d)\r\n", port, port);
    mt_printf("    To used this Port number, you have to reset the board\r\n");
    WriteWebServerPortNo(port);
}

void mnt_write_file_test(ParArgs* a) {
    uint32_t num = 0, size = 0;
    // The file number is checked as a whole value: 65537 is refused, not
    // taken for 1.
    bool ok = a->argc == 5 && mnt_number(arg(a, 3), 0xFFFFu, &num) && mnt_number(arg(a, 4), 0xFFFFFFFFu, &size);
    bool mega = arg(a, 2)[0] == 'm';
    // Sizes are counted in Kbytes, so an "m" size is multiplied by 1024. The largest accepted is
    // 4194303; 4194304 would wrap to 0 in 32 bits.
    if (!ok || num == 0 || size == 0 || (mega && size > 0xFFFFFFFFu / 1024)) {
        wrong("usage : wfile <dir(d/e)> <k/m> <fname[1..n]> <fsize>\r\n");
        return;
    }
    if (mega) size *= 1024;
    char area = arg(a, 1)[0];
    const char* name = area == 'd' ? "NAND21" : "NAND22";
    // The figure after the point is the remainder in Kbytes, not a decimal fraction: 1536 prints
    // as 1.512.
    if (size >= 1024)
        mt_printf("file create cmd : %s/%d.usr, file size = %d.%d Mbyte \r\n", name, static_cast<int>(num),
                  static_cast<int>(size / 1024), static_cast<int>(size % 1024));
    else
        mt_printf("file create cmd : %s/%d.usr, file size = %d Kbyte \r\n", name, static_cast<int>(num),
                  static_cast<int>(size));
    test_write_file(area, static_cast<uint16_t>(num), size);
}

void set_smtp_msg(ParArgs* a) {
    uint32_t num = 0, security = 0, attach = 0, iter = 0;
    if (a->argc != 6 || !mnt_number(arg(a, 1), 0xFFFFu, &num) || !mnt_number(arg(a, 2), 0xFFFFFFFFu, &security) ||
        !mnt_number(arg(a, 3), 0xFFFFFFFFu, &attach) || !mnt_number(arg(a, 4), 0xFFFFFFFFu, &iter)) {
        mt_printf("%s", kWrong);
        mt_printf("usage : tlst <msgNo> <security> <attach> <iter> <pwd>\r\n");
        mt_printf("        - security : 0(no security), 1(SSL), 2(TLS)\r\n");
        mt_printf("        - attach   : 0(no attach),   1(attach)\r\n");
        return;
    }
    // Numbers that parse but lie outside 1 to 2000 end the command silently, without the usage
    // text.
    if (num < 1 || num > kLastMessage) return;
    std::string pw = arg(a, 5);
    if (pw == "*") {
        // Asked for masked, so that it is neither echoed nor kept.
        mt_printf("password : ");
        ParArgs p;
        // A failed or timed-out entry, or an empty line, abandons the test before anything is
        // sent. argc is looked at only after a zero result.
        if (mnt_GetLine(1, 0, &p, kPasswordTicks, nullptr) != 0 || p.argc < 1) {
            mt_printf("\r\n");
            return;
        }
        // Copied into the string, because p is gone at the end of this block and pw is used after
        // it.
        pw = p.argv[0];
        mt_printf("\r\n");
    }
    vsf_smtp_test(static_cast<uint16_t>(num), static_cast<uint8_t>(security), static_cast<int>(attach),
                  static_cast<int>(iter), pw.c_str());
}

// ---- store files ----

void uart_Shows(ParArgs* a) { qorm_show_params(arg(a, 1)); }

void uart_Directory(ParArgs* a) {
    if (a->argc == 2) qorm_list_dir(arg(a, 1));
}

void uart_CatFile(ParArgs* a) {
    if (a->argc == 2) {
        qorm_cat_file_path(arg(a, 1));
    } else if (a->argc == 3) {
        uint32_t n = 0;
        // Unlike in the remove command, number 0 is passed on here; a word that is not a number
        // does nothing.
        if (mnt_number(arg(a, 2), 0xFFFFu, &n)) qorm_cat_file(arg(a, 1), static_cast<uint16_t>(n));
    }
}

void uart_RmFile(ParArgs* a) {
    if (a->argc == 2) {
        // Tested before the path case, so this word is never taken for a file name.
        if (std::strcmp(arg(a, 1), "sall") == 0) qorm_mon_remove_file("sall", 0);
        else qorm_mon_remove_file_path(arg(a, 1));
    } else if (a->argc == 3) {
        if (std::strcmp(arg(a, 2), "all") == 0) {
            qorm_mon_remove_file(arg(a, 1), 0);
            return;
        }
        uint32_t n = 0;
        // Number 0 is what the "all" branch passes to remove everything of a kind, so a typed 0 is
        // refused here; otherwise "rm <kind> 0" would act as "all".
        if (mnt_number(arg(a, 2), 0xFFFFu, &n) && n != 0)
            qorm_mon_remove_file(arg(a, 1), static_cast<uint16_t>(n));
    }
}

void uart_RemoveFile(ParArgs* a) {
    // Each path keeps its final slash, since remove_all_files appends the entry name directly.
    static const char* const ppt[] = {"/mnt/nand1/msg/1/", "/mnt/nand1/msg/2/", "/mnt/nand1/msg/3/"};
    static const char* const stg[] = {"/mnt/nand1/stg/"};
    static const char* const msg[] = {"/mnt/nand21/", "/mnt/nand22/", "/mnt/nand31/", "/mnt/nand32/"};
    if (a->argc != 3 || std::strcmp(arg(a, 1), "files") != 0) {
        mt_printf("<-- wrong command \r\n");
        return;
    }
    const std::string w = arg(a, 2);
    bool all = w == "all";
    // The group word is checked before any directory is touched, so a mistyped one removes
    // nothing.
    if (!all && w != "ppt" && w != "stg" && w != "msg") {
        mt_printf("<-- wrong command \r\n");
        return;
    }
    if (all || w == "ppt")
        for (const char* d : ppt) remove_all_files(d);
    if (all || w == "stg")
        for (const char* d : stg) remove_all_files(d);
    if (all || w == "msg")
        for (const char* d : msg) remove_all_files(d);
}

void remove_all_files(const char* dir) {
    // Emptying a large directory can take long. No path returns before the watchdog is enabled
    // again, and one that cannot be opened is simply skipped.
    watchdog_disable();
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            std::string p = std::string(dir) + e->d_name;
            // The entries "." and ".." are directories and so are passed over, as are
            // subdirectories, whose contents stay.
            struct stat st;
            // A symbolic link counts as a file: it is removed, not followed.
            if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) VmFileRemove(p.c_str());
        }
        closedir(d);
    }
    watchdog_enable();
}
