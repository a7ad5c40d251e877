// The server core over raw sockets: the exact bytes of its answers, the
// filler of substituted pages, greetings as WAV files, refused requests,
// the request-size limit, the three client slots and the idle close.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "tests/web/web_support.h"
#include "voicemail/mail_compose.h"
#include "web/http_server.h"
#include "web/web_app.h"

using namespace webt;

namespace {

const std::string kHead200 =
    "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
    "Expires: \"Mon, 06 Jan 1990 00:00:01 GMT\"\r\n";

class Server : public testing::Test {
protected:
    void SetUp() override {
        start_server();
        set_password("");
        mkdir("/home/http", 0755);
    }
};

TEST_F(Server, PlainPageIsAnsweredWithItsLengthPlusFiller) {
    const std::string page(100, 'x');
    write_file("/home/http/plain.htm", page);
    std::string raw = get("/plain.htm");
    EXPECT_EQ(raw, kHead200 + "Content-length: 612\r\nContent-type: text/html\r\n\r\n" + page + std::string(512, '\r'));

    // Not substituted: no filler; the Content-type of the extension.
    write_file("/home/http/s.css", "b{}");
    EXPECT_EQ(get("/s.css"), kHead200 + "Content-length: 3\r\nContent-type: text/css\r\n\r\nb{}");
    write_file("/home/http/a.gif", "GIF89a");
    EXPECT_NE(get("/a.gif").find("Content-type: image/gif\r\n\r\nGIF89a"), std::string::npos);
}

TEST_F(Server, EmptyPathAndQueryAnswerTheNamedPage) {
    write_file("/home/http/index.htm", "home");
    const std::string want = kHead200 + "Content-length: 516\r\nContent-type: text/html\r\n\r\nhome" + std::string(512, '\r');
    EXPECT_EQ(get("/"), want);
    EXPECT_EQ(get("/index.htm?lang=2"), want);
}

TEST_F(Server, RefusedRequestsCloseWithoutAnAnswer) {
    write_file("/home/http/index.htm", "home");
    write_file("/home/http/x.txt", "text");
    mkdir("/home/http/sub", 0755);
    for (const char* req : {
             "GET /index.htm",                         // path not followed by a blank
             "GET /missing.htm HTTP/1.0\r\n\r\n",      // no such file
             "GET /x.txt HTTP/1.0\r\n\r\n",            // type not served
             "GET /noext HTTP/1.0\r\n\r\n",            // no '.'
             "GET /../home/http/index.htm HTTP/1.0\r\n\r\n",
             "GET /sub/..%2findex.htm HTTP/1.0\r\n\r\n",
             "PUT /index.htm HTTP/1.0\r\n\r\n",        // unknown method
             "GET ",                                   // GET without a path
         }) {
        int fd = connect_from();
        ASSERT_GE(fd, 0);
        send_all(fd, req);
        bool closed = false;
        EXPECT_EQ(read_until_close(fd, &closed), "") << req;
        EXPECT_TRUE(closed) << req;
        close(fd);
    }
}

TEST_F(Server, SubstitutedPagesKeepTheirAnnouncedLength) {
    (void)ConfigSetParam("TENCHARS", "0123456789");  // 10 characters for a 12-character marker
    struct Case {
        std::string page, body;  // body before the filler
    } cases[] = {
        {"a$$TENCHARS$$b", "a0123456789b"},
        {"a$$NOCLOSE b", "a"},                 // no closing marker: the page ends there
        {"v=$$CFGPARAM9$$.", "v=."},           // no such key: empty text
        {"$$$PWVAL$$|", "|"},                  // the digest is never shown
        {"end$", "end"},                       // a single trailing '$' is held back
    };
    for (const auto& c : cases) {
        write_file("/home/http/sub.htm", c.page);
        Answer a = parse(get("/sub.htm"));
        ASSERT_EQ(a.content_length, static_cast<int>(c.page.size()) + 512) << c.page;
        ASSERT_EQ(a.body.size(), c.page.size() + 512) << c.page;
        EXPECT_EQ(a.body.substr(0, c.body.size()), c.body) << c.page;
        EXPECT_EQ(a.body.find_first_not_of('\r', c.body.size()), std::string::npos) << c.page;
    }
    // 10 characters for 12: two bytes more filler.
    write_file("/home/http/sub.htm", "$$TENCHARS$$");
    Answer a = parse(get("/sub.htm"));
    EXPECT_EQ(a.body, "0123456789" + std::string(514, '\r'));
}

TEST_F(Server, MarkerAcrossTheReadBoundaryAndValuesWithMarkers) {
    (void)ConfigSetParam("LONGV", "VALUE");
    (void)ConfigSetParam("HASMARK", "$$LONGV$$");
    std::string page = std::string(1530, '.') + "$$LONGV$$" + std::string(600, '-') + "[$$HASMARK$$]";
    write_file("/home/http/big.htm", page);
    Answer a = parse(get("/big.htm"));
    std::string want = std::string(1530, '.') + "VALUE" + std::string(600, '-') + "[$$LONGV$$]";
    ASSERT_EQ(a.content_length, static_cast<int>(page.size()) + 512);
    ASSERT_EQ(a.body.size(), page.size() + 512);
    EXPECT_EQ(a.body.substr(0, want.size()), want);
}

TEST_F(Server, GrowthBeyondTheFillerNeverExceedsTheAnnouncedLength) {
    (void)ConfigSetParam("BIGVAL", std::string(99, 'v').c_str());
    std::string page;
    for (int i = 0; i < 10; i++) page += "<$$BIGVAL$$>";  // 10 x 89 bytes of growth
    write_file("/home/http/grow.htm", page);
    Answer a = parse(get("/grow.htm"));
    EXPECT_EQ(a.content_length, static_cast<int>(page.size()) + 512);
    EXPECT_EQ(a.body.size(), page.size() + 512);
    EXPECT_EQ(a.body.substr(0, 101), "<" + std::string(99, 'v') + ">");
}

TEST_F(Server, GreetingIsSentAsWaveWithItsHeader) {
    mkdir("/mnt/nand1/stg", 0755);
    std::string voice;
    for (int i = 0; i < 5000; i++) voice += static_cast<char>(i * 7);
    write_file("/mnt/nand1/stg/1_5.sys", voice);
    Answer a = parse(get("/1_5.wav"));
    EXPECT_NE(a.head.find("Content-length: 5058\r\nContent-type: audio/wave"), std::string::npos);
    uint8_t hdr[58];
    qorm_web_make_wav_header(hdr, 5000);
    EXPECT_EQ(a.body, std::string(reinterpret_cast<char*>(hdr), 58) + voice);
    // Numbers out of range or not numbers are not turned into paths.
    for (const char* p : {"/1_0.wav", "/4_5.wav", "/1_101.wav", "/1_5x.wav", "/x_5.wav"})
        EXPECT_EQ(get(p), "") << p;
}

TEST_F(Server, TenthReceiveOfARequestClosesIt) {
    // No Content-Length: a POST waits for more text; 200 bytes are read per event.
    std::string head = "POST /index.htm HTTP/1.0\r\n";
    auto request_of = [&](size_t total) { return head + "X-Fill: " + std::string(total - head.size() - 8, 'f'); };
    {
        int fd = connect_from();
        send_all(fd, request_of(1800));  // nine receives
        EXPECT_TRUE(stays_silent(fd, 1500));
        close(fd);
    }
    {
        // A tenth: the form is told why before the connection closes (a
        // browser's cookies can fill the header).
        int fd = connect_from();
        send_all(fd, request_of(1801));
        bool closed = false;
        Answer a = parse(read_until_close(fd, &closed, 20000));
        EXPECT_NE(a.body.find("The request is too large for the board."), std::string::npos) << a.body;
        EXPECT_EQ(a.content_length, static_cast<int>(a.body.size()));
        EXPECT_TRUE(closed);
        close(fd);
    }
}

TEST_F(Server, FourthClientWaitsForAFreeSlot) {
    write_file("/home/http/index.htm", "home");
    int idle[3];
    for (int& fd : idle) {
        fd = connect_from();
        ASSERT_GE(fd, 0);
    }
    usleep(200 * 1000);  // the three are accepted
    int fourth = connect_from();
    ASSERT_GE(fourth, 0);
    send_all(fourth, "GET /index.htm HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(stays_silent(fourth, 1000));
    send_all(idle[0], "GET /index.htm HTTP/1.0\r\n\r\n");  // frees a slot once answered
    EXPECT_NE(read_until_close(idle[0]).find("home"), std::string::npos);
    EXPECT_NE(read_until_close(fourth).find("home"), std::string::npos);
    for (int fd : idle) close(fd);
    close(fourth);
}

TEST_F(Server, SilentConnectionIsClosedAfterItsDeadline) {
    write_file("/home/http/index.htm", "home");
    int fd = connect_from();
    usleep(200 * 1000);
    set_clock(clock_now() + 5);  // not yet past the deadline
    get("/index.htm");
    EXPECT_TRUE(stays_silent(fd, 300));
    set_clock(clock_now() + 1);
    get("/index.htm");  // a pass with a ready socket looks at the deadlines
    bool closed = false;
    EXPECT_EQ(read_until_close(fd, &closed, 5000), "");
    EXPECT_TRUE(closed);
    close(fd);
}

TEST(ServerFiles, MaskCompareFindAndDelete) {
    EXPECT_EQ(_HttpFileNameCompare("KQ47Q001.rom", "??47Q*"), 1u);
    EXPECT_EQ(_HttpFileNameCompare("KQ47Q", "??47Q*"), 0u);   // shorter than the mask
    EXPECT_EQ(_HttpFileNameCompare("kq47q1", "??47Q?"), 1u);  // case ignored
    EXPECT_EQ(_HttpFileNameCompare("abc", ""), 0u);
    mkdir("/home/sub47Qdir", 0755);
    write_file("/home/KQ47Q001.rom", "a");
    write_file("/home/XY47Q002.rom", "b");
    write_file("/home/KQ38E001.rom", "c");
    char found[64] = "";
    EXPECT_EQ(_HttpFileFind("/home", "??47Q*", found, sizeof found), 1u);
    EXPECT_EQ(std::string(found).substr(2, 3), "47Q");
    EXPECT_EQ(_HttpMaskFileDelete("??47Q*"), 1u);
    EXPECT_FALSE(file_exists("/home/KQ47Q001.rom"));
    EXPECT_FALSE(file_exists("/home/XY47Q002.rom"));
    EXPECT_TRUE(file_exists("/home/KQ38E001.rom"));
    EXPECT_EQ(_HttpFileFind("/nonexistent", "*", nullptr, 0), 0u);
}

TEST(ServerFiles, UploadFileNameIsCutFromTheBrowsersText) {
    char name[128];
    EXPECT_EQ(_HttpGetFileName("\"C:\\voice\\12.wav\"\r\nrest", name, sizeof name), 1u);
    EXPECT_STREQ(name, "12.wav");
    EXPECT_EQ(_HttpGetFileName("dir/sub/a.rom", name, sizeof name), 1u);
    EXPECT_STREQ(name, "a.rom");
    EXPECT_EQ(_HttpGetFileName("\"noext\"", name, sizeof name), 0u);
    EXPECT_EQ(_HttpGetFileName("\"\"", name, sizeof name), 0u);
}

TEST(ServerFiles, TokensAndTemplates) {
    const char* start = nullptr;
    EXPECT_EQ(_HttpGetToken("GET  /a.htm?x=1 HTTP", 2, &start), 6);
    EXPECT_EQ(std::string(start, 6), "/a.htm");
    EXPECT_EQ(_HttpGetToken("GET /a.htm", 2, &start), -1);
    char out[256];
    EXPECT_EQ(http_fill_log_template("n=%d 100%% [%s][%s][%s] %x %s", 7, "a", "", "c", out, sizeof out),
              static_cast<int>(std::strlen("n=7 100% [a][][c] %x %s")));
    EXPECT_STREQ(out, "n=7 100% [a][][c] %x %s");
    EXPECT_EQ(http_fill_log_template("%d and more text", 1, "", "", "", out, 8), -1);
}

TEST(ServerFiles, IsConnectedForUnconnectedAndClosedSockets) {
    start_server();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(Is_Connected(s), 0);
    EXPECT_EQ(_HttpSafeSend(s, "x", 1, 0), -1);
    close(s);
    int c = connect_from();
    EXPECT_EQ(Is_Connected(c), 1);
    close(c);

    // A connection whose peer has gone, as the board kernel reports it: the
    // server closes one that asks for a missing file.
    int cl = connect_from();
    EXPECT_EQ(Is_Connected(cl), 1);
    send_all(cl, "GET /missing.htm HTTP/1.0\r\n\r\n");
    int gone = 1;
    for (int i = 0; i < 500 && gone == 1; i++) {
        usleep(10 * 1000);
        gone = Is_Connected(cl);
    }
    EXPECT_EQ(gone, 0);
    close(cl);
}

}  // namespace
