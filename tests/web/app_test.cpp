// The web application: page variables, the management forms (restart,
// log view, greeting deletion), the greeting list, download error pages,
// greeting and prompt services and the stored port.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/brd_bootenv.h"
#include "core/config.h"
#include "tests/web/web_support.h"
#include "voicemail/ppt_store.h"
#include "web/http_server.h"
#include "web/web_app.h"
#include "web/web_services.h"

using namespace webt;

namespace {

// Runs one name through the page-variable callback. The callback must return 1 even for an unknown
// name, so a missing value shows as an empty string and not as a failed call.
std::string subst(const char* name) {
    HttpSubstVar v{};
    v.pchName = name;
    EXPECT_EQ(DefaultWebSubstCallback(&v), 1);
    return v.achValue;
}

// Drops only the carriage returns at the end of the body; those inside it stay. An empty body, or
// one of carriage returns alone, gives an empty string.
std::string body_text(const std::string& raw) {
    std::string b = parse(raw).body;
    size_t e = b.find_last_not_of('\r');
    return e == std::string::npos ? "" : b.substr(0, e + 1);
}

// Each test starts with no web password, whatever the test before it left behind. The mkdir
// results are ignored because the folders may exist already.
class App : public testing::Test {
protected:
    void SetUp() override {
        start_server();
        set_password("");
        mkdir("/home/http", 0755);
        mkdir("/mnt/nand1/stg", 0755);
    }
};

TEST_F(App, PageVariables) {
    (void)ConfigSetParam("MYKEY", "my value");
    (void)ConfigSetParam("KEY2", "2");
    (void)ConfigSetParam("KEY3", "3");
    (void)ConfigSetParam("ESCKEY", "\"><script>x('&')</script>");
    (void)ConfigSetParam("QUOTES", std::string(99, '"').c_str());
    (void)ConfigSetParam("MNTPW", "0011223344556677$secretdigest");
    // The name of the third parameter depends on what the store holds, so it is read here and used
    // as the expected value of CFGPARAMNAME3.
    char third[100] = "";
    ASSERT_EQ(ConfigGetParamName(3, third, sizeof third), CONFIG_OK);
    // The QUOTES case fixes where escaping stops: 99 quotes would need 594 characters as entities
    // of six, and 33 whole ones (198 characters) come out. A 34th would make 204, and no part of
    // it may appear.
    struct Case {
        const char* name;
        std::string value;
    } cases[] = {
        {"MYKEY", "my value"},   {"CFGPARAMNAME3", third}, {"CFGPARAMNAME9999", ""}, {"CFGPARAM9", ""},
        {"$PWVAL", ""},          {"IF0ENABLED", "Yes"},    {"IF0CONNSTATUS", "Up"},  {"MAC", ""},
        {"ROMATYPE", ""},        {"NOSUCHKEY", ""},        {".PASSWORD", ""},
        // Values go into HTML escaped; an entity that does not fit is left out.
        {"ESCKEY", "&quot;&gt;&lt;script&gt;x(&#39;&amp;&#39;)&lt;/script&gt;"},
        {"QUOTES", [] { std::string q; for (int i = 0; i < 33; i++) q += "&quot;"; return q; }()},
        {"MNTPW", ""},  // secrets are never shown
        {"WEBPWSTATE", "No web password is set: every address on the network can change the settings."},
    };
    for (const auto& c : cases) EXPECT_EQ(subst(c.name), c.value) << c.name;
    EXPECT_EQ(subst("SWREVISION").substr(0, 8), "1.0Jd - ");
    EXPECT_EQ(subst("BOOTVER").empty(), false);
    // With a password set, .PASSWORD turns from empty to Y and the state text changes, while
    // $PWVAL stays empty in both states.
    set_password("pw");
    EXPECT_EQ(subst(".PASSWORD"), "Y");
    EXPECT_EQ(subst("WEBPWSTATE"), "A web password is set.");
    EXPECT_EQ(subst("$PWVAL"), "");
    set_password("");
}

TEST_F(App, PagesServedWithoutLoginShowNoSettings) {
    (void)ConfigSetParam("MYKEY", "private");
    // This page answers /index.htm while the client is not logged in. It mixes two stored settings
    // with GWPORTTYPE, which is still filled in before login.
    write_file("/home/http/password.htm", "[$$MYKEY$$][$$GWPORTTYPE$$][$$CFGPARAMNAME1$$]");
    write_file("/home/http/app.js", "k='$$MYKEY$$'");
    set_password("pw");
    EXPECT_EQ(body_text(get("/index.htm")), "[][" + subst("GWPORTTYPE") + "][]");
    // Variables are substituted in scripts as well as in pages, so the same rule has to hold for
    // both.
    EXPECT_EQ(body_text(get("/app.js")), "k=''");
    // The login outlasts the connection of this post: the next request, on its own connection,
    // gets the real value.
    post_form(".PASSWORD=pw");
    EXPECT_EQ(body_text(get("/app.js")), "k='private'");
    set_password("");
}

TEST_F(App, RestartStoresTheFormFirst) {
    // Static, so that the lambda below can count without a capture; a lambda with a capture does
    // not convert to a plain function pointer.
    static int resets = 0;
    auto old = g_pfnWebReset;
    g_pfnWebReset = [] { resets++; };
    (void)ConfigSetParam("UPGRADE", "YES");
    // Fields take effect in the order they are posted: BEFORE is stored, RESET calls the hook, and
    // BEHIND is never reached. The restart also turns UPGRADE from YES to NO.
    post_form("BEFORE=1&RESET=1&BEHIND=1");
    // The hook is put back before the checks, so a failing one cannot leave the counter installed
    // for later tests.
    g_pfnWebReset = old;
    EXPECT_EQ(resets, 1);
    char v[100] = "";
    EXPECT_EQ(ConfigGetParam("UPGRADE", v, sizeof v), CONFIG_OK);
    EXPECT_STREQ(v, "NO");
    EXPECT_EQ(ConfigGetParam("BEFORE", v, sizeof v), CONFIG_OK);
    EXPECT_NE(ConfigGetParam("BEHIND", v, sizeof v), CONFIG_OK);
}

// Builds one log record with mixed line ends and a stack dump in the middle. The number completes
// the day, so 2 gives 2026-12-22; keep it to one digit.
std::string fault_record(int i) {
    return "=== Fault Time : 2026-12-2" + std::to_string(i) + " 10:00\n\rpid " + std::to_string(i) +
           " zelk\n\rSP-dump Start: 0xbe000000\n\r 00000001\n\rSP-dump End:\n\r\rlast line " + std::to_string(i) + "\n";
}

// Used as a printf format: one %d for the record count, then three %s for the file dump, last
// record and stack options, each "checked" or empty. A literal percent sign must be doubled. The
// closing tags are left out because the page code adds them after the records.
const char kLogTemplate[] = "<html><body><font><form>count=%d 100%% [%s][%s][%s]\n";

TEST_F(App, LogPageFromTheFaultLog) {
    write_file("/home/http/log.htm", kLogTemplate);
    write_file(FAULT_LOG_PATH, fault_record(1) + fault_record(2));
    // The form: the template with the count and every option off.
    std::string form = body_text(get("/log.htm"));
    EXPECT_EQ(form, "<html><body><font><form>count=2 100% [][][]\n</form></font></body></html>");

    // The newest record only, without its stack dump.
    std::string last = body_text(post_form("LOGVIEW=1&LAST_OPT=1"));
    // Line ends come out as a newline and <BR>, the stray carriage returns vanish, and everything
    // from SP-dump Start to SP-dump End is gone.
    EXPECT_EQ(last, std::string("<html><body><font><form>count=2 100% [][checked][]\n") + "index(2)<BR>" +
                        std::string(60, '*') + "<BR>=== Fault Time : 2026-12-22 10:00\n<BR>pid 2 zelk\n<BR>last line 2\n<BR>"
                        "</form></font></body></html>");
    // Both records with stack dumps.
    std::string all = body_text(post_form("LOGVIEW=1&STACK_OPT=1"));
    EXPECT_NE(all.find("index(1)<BR>"), std::string::npos);
    EXPECT_NE(all.find("index(2)<BR>"), std::string::npos);
    EXPECT_NE(all.find("SP-dump Start: 0xbe000000\n<BR> 00000001\n<BR>"), std::string::npos);
    EXPECT_NE(all.find("[][][checked]"), std::string::npos);
    // The file, line by line.
    std::string dump = body_text(post_form("LOGVIEW=1&FILEDUMP_OPT=1"));
    EXPECT_NE(dump.find("[checked][][]"), std::string::npos);
    EXPECT_NE(dump.find("last line 1\n<BR>"), std::string::npos);
    // Cleared: no records, and the file dump says so.
    EXPECT_NE(body_text(post_form("LOGVIEW=1&LOG_CLEAR=1")).find("count=0"), std::string::npos);
    EXPECT_NE(body_text(post_form("LOGVIEW=1&FILEDUMP_OPT=1")).find("No S/W fault log<BR>"), std::string::npos);
    // Without a template: a redirect to log.htm, whose GET gets no answer.
    unlink("/home/http/log.htm");
    EXPECT_EQ(redirect_target(post_form("LOGVIEW=1")), "log.htm");
    EXPECT_EQ(get("/log.htm"), "");
}

TEST_F(App, GreetingListAndDeletion) {
    // Names are set_number.sys, each file holding one byte. The three files of set 2 therefore
    // give both a count of 3 and a total size of 3.
    for (const char* g : {"1_5", "2_3", "2_7", "2_9"}) write_file(std::string("/mnt/nand1/stg/") + g + ".sys", "v");
    std::string list = body_text(get("/sg_ind_down.htm"));
    EXPECT_NE(list.find("<a href=\"2_7.wav\">7.wav</a>"), std::string::npos);
    EXPECT_NE(list.find("name=\"SGLIST1\" value=\"5\""), std::string::npos);
    EXPECT_NE(list.find("NO SYSTEM GREETINGS"), std::string::npos);  // set 3
    EXPECT_NE(list.find("confirm(\"Delete Files?\")"), std::string::npos);
    EXPECT_NE(list.find(" Delete "), std::string::npos);
    EXPECT_EQ(qorm_count_sg_msgs(2), 3);
    EXPECT_EQ(qorm_calculate_sg_total_filesize(2), 3);

    // SGLIST2 repeats, and each value counts. The value that decodes to ../../x names no greeting
    // and must not keep the others in the form from being deleted.
    std::string raw = post_form("SGDELLIST=0&SGLIST2=3&SGLIST2=7&SGLIST1=5&SGLIST2=..%2F..%2Fx&SGLIST3=0");
    EXPECT_EQ(redirect_target(raw), "sg_ind_down.htm");
    EXPECT_FALSE(file_exists("/mnt/nand1/stg/2_3.sys"));
    EXPECT_FALSE(file_exists("/mnt/nand1/stg/2_7.sys"));
    EXPECT_FALSE(file_exists("/mnt/nand1/stg/1_5.sys"));
    EXPECT_TRUE(file_exists("/mnt/nand1/stg/2_9.sys"));
    // Removes 2_9, the last greeting left, after which the page no longer offers Delete.
    qorm_rm_sg_msgs(2);
    std::string empty = body_text(get("/sg_ind_down.htm"));
    EXPECT_EQ(empty.find(" Delete "), std::string::npos);
}

TEST_F(App, GreetingAndPromptServices) {
    write_file("/mnt/nand1/stg/2_15.sys", "v");
    // The name may carry the set prefix or not: 2_15.wav and 15.wav both remove 2_15.sys.
    EXPECT_EQ(qorm_rm_ind_sg_msg(2, "2_15.wav"), 0);
    EXPECT_FALSE(file_exists("/mnt/nand1/stg/2_15.sys"));
    write_file("/mnt/nand1/stg/2_15.sys", "v");
    EXPECT_EQ(qorm_rm_ind_sg_msg(2, "15.wav"), 0);
    // The file is already gone, so a second removal gives a negative result, as does a name with a
    // path.
    EXPECT_LT(qorm_rm_ind_sg_msg(2, "15.wav"), 0);
    EXPECT_LT(qorm_rm_ind_sg_msg(2, "../x.wav"), 0);
    mkdir("/mnt/nand1/msg", 0755);
    mkdir("/mnt/nand1/msg/2", 0755);
    write_file("/mnt/nand1/msg/2/7.ppt", "p");
    write_file("/mnt/nand1/msg/2/prompt.ver", "KR000-0001");
    // Starts from a value other than PPT_NO_NATION, so the check below proves that removing the
    // prompts resets it.
    g_ppt_id2 = 3;
    qorm_rm_pt_msgs(2);
    EXPECT_FALSE(file_exists("/mnt/nand1/msg/2/7.ppt"));
    EXPECT_FALSE(file_exists("/mnt/nand1/msg/2/prompt.ver"));
    EXPECT_EQ(g_ppt_id2, PPT_NO_NATION);
}

TEST_F(App, BundleDownloadErrorPages) {
    // Bundles are not built yet: every .rom answers an error page and no file is touched.
    write_file("/home/http/OTHER.rom", "keep");
    EXPECT_NE(body_text(get("/OTHER.rom")).find("File Download Fail!! "), std::string::npos);
    EXPECT_EQ(read_file("/home/http/OTHER.rom"), "keep");
    char page[1024];
    // The last argument picks the message: 2 for no greetings, 3 for no space. A failure stops the
    // test here, since the page would be uninitialised.
    ASSERT_GT(make_sg_merge_err("SGTYPE2.rom", page, 2), 0);
    EXPECT_NE(std::string(page).find("TYPE 2] No System Greetings!! "), std::string::npos);
    make_sg_merge_err("SGTYPE2.rom", page, 3);
    EXPECT_NE(std::string(page).find("Not Enough Space!! "), std::string::npos);
    // The type digit counts only when the name ends exactly in .rom; with the extra letter the
    // page shows type 0.
    make_sg_merge_err("SGTYPE2.romx", page, 2);
    EXPECT_NE(std::string(page).find("TYPE 0]"), std::string::npos);
}

// The port is stored as hexadecimal text: 1F90 is 8080. Empty and zero fall back to 80. 11F90 is
// 73616, too large for 16 bits, and less 65536 it leaves 8080.
TEST(AppPort, StoredWebServerPort) {
    struct Case {
        const char* stored;
        uint16_t port;
    } cases[] = {{"1F90", 8080}, {"0050", 80}, {"", 80}, {"0000", 80}, {"11F90", 8080}};
    for (const auto& c : cases) {
        (void)ConfigSetParam("WEBSERVERPORT", "x");
        (void)ConfigSetParam("WEBSERVERPORT", c.stored);
        EXPECT_EQ(ReadWebServerPortNo(), c.port) << c.stored;
    }
    // Writing gives lower-case digits without a prefix, while reading takes upper case too. The
    // buffer starts empty, so a failed read cannot pass the comparison.
    WriteWebServerPortNo(8080);
    char v[100] = "";
    (void)ConfigGetParam("WEBSERVERPORT", v, sizeof v);
    EXPECT_STREQ(v, "1f90");
}

}  // namespace
