// Form POSTs, the web password and multipart uploads over raw sockets: one
// logged-in address at a time, expiry on the test's clock, the lockout
// after wrong passwords, the Origin rule, URL decoding, and the chunks the
// upload callback receives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "tests/web/web_support.h"
#include "web/http_server.h"
#include "web/web_app.h"
#include "web/web_services.h"

using namespace webt;

namespace {

std::string config(const char* key) {
    char v[100] = "";
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK) return "<none>";
    return v;
}

class Post : public testing::Test {
protected:
    void SetUp() override {
        start_server();
        web_login_reset();
        set_password("");
        mkdir("/home/http", 0755);
        write_file("/home/http/index.htm", "INDEX PAGE");
        write_file("/home/http/password.htm", "LOGIN PAGE");
    }
    void TearDown() override { set_password(""); }
    // The page a GET answers, without filler.
    static std::string page(const std::string& src, const std::string& path = "/index.htm") {
        std::string body = parse(get(path, src)).body;
        return body.substr(0, body.find('\r'));
    }
};

TEST_F(Post, FormWithoutPasswordStoresEverySetting) {
    std::string raw = post_form("REDIRECT=settings.htm&WEBCOLOUR=blue&.HIDDEN=x&%24PWVAL=1", "127.0.0.1");
    EXPECT_EQ(redirect_target(raw), "settings.htm");
    EXPECT_EQ(raw.substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(config("WEBCOLOUR"), "blue");
    EXPECT_EQ(config(".HIDDEN"), "<none>");
    EXPECT_EQ(config("$PWVAL"), "<none>");
    // A redirect target that is not a plain page name is not used.
    for (const char* bad : {"http%3A%2F%2Fevil.example%2F", "%22%3E%3Cscript%3E", "..%2Fetc%2Fx.htm", "a%2Fb.htm"})
        EXPECT_EQ(redirect_target(post_form(std::string("REDIRECT=") + bad + "&K=v")), "index.htm") << bad;
}

TEST_F(Post, OneAddressIsLoggedInAtATime) {
    set_password("secret");
    EXPECT_EQ(page("127.0.0.1"), "LOGIN PAGE");
    // Pages, greetings and bundles are gated alike.
    mkdir("/mnt/nand1/stg", 0755);
    write_file("/mnt/nand1/stg/1_5.sys", "voice");
    for (const char* p : {"/log.htm", "/sg_ind_down.htm", "/1_5.wav", "/SGTYPE1.rom", "/"})
        EXPECT_EQ(page("127.0.0.1", p), "LOGIN PAGE") << p;
    // Not logged in: only names beginning with '.' reach the form handler.
    std::string raw = post_form(".REDIRECT=index.htm&.PASSWORD=secret&STOLEN=1", "127.0.0.1");
    EXPECT_EQ(redirect_target(raw), "index.htm");
    EXPECT_EQ(config("STOLEN"), "<none>");
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");
    EXPECT_EQ(page("127.0.0.2"), "LOGIN PAGE");
    write_file("/home/http/style.css", "b{}");
    EXPECT_EQ(page("127.0.0.2", "/style.css"), "b{}");  // not gated
    // A login from the second address takes the place of the first.
    post_form(".PASSWORD=secret", "127.0.0.2");
    EXPECT_EQ(page("127.0.0.2"), "INDEX PAGE");
    EXPECT_EQ(page("127.0.0.1"), "LOGIN PAGE");
    // Logout from another address does not end the login.
    EXPECT_EQ(page("127.0.0.1", "/logout.htm"), "LOGIN PAGE");
    EXPECT_EQ(page("127.0.0.2"), "INDEX PAGE");
    EXPECT_EQ(page("127.0.0.2", "/logout.htm"), "LOGIN PAGE");
    EXPECT_EQ(page("127.0.0.2"), "LOGIN PAGE");
}

TEST_F(Post, LoginExpiresAfterFiveMinutesWithoutARequest) {
    set_password("secret");
    post_form(".PASSWORD=secret", "127.0.0.1");
    set_clock(clock_now() + 299);
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");  // renews the period
    set_clock(clock_now() + 300);
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");
    set_clock(clock_now() + 301);
    get("/index.htm", "127.0.0.2");  // an active pass expires the login
    EXPECT_EQ(page("127.0.0.1"), "LOGIN PAGE");
}

TEST_F(Post, FiveWrongPasswordsLockTheAddressOutForAMinute) {
    set_password("secret");
    for (int i = 0; i < 5; i++) post_form(".PASSWORD=wrong", "127.0.0.2");
    post_form(".PASSWORD=secret", "127.0.0.2");
    EXPECT_EQ(page("127.0.0.2"), "LOGIN PAGE");
    // Another address is not locked out.
    post_form(".PASSWORD=secret", "127.0.0.1");
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");
    set_clock(clock_now() + 61);
    post_form(".PASSWORD=secret", "127.0.0.2");
    EXPECT_EQ(page("127.0.0.2"), "INDEX PAGE");
    // Four wrong ones and a right one: no lockout, the count starts again.
    for (int i = 0; i < 4; i++) post_form(".PASSWORD=wrong", "127.0.0.1");
    post_form(".PASSWORD=secret", "127.0.0.1");
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");
}

TEST_F(Post, NewPasswordSwitchesAuthenticationOnAndOff) {
    std::string raw = post_form("REDIRECT=password.htm&NEWPASSWORD=abc&AFTER=1");
    EXPECT_EQ(redirect_target(raw), "password.htm");
    EXPECT_EQ(config("$PWVAL"), std::to_string(EccCrc16(0, "abc", 3)));
    EXPECT_EQ(config("AFTER"), "<none>");
    EXPECT_EQ(g_bAuthenticationOn.load(), 1);
    EXPECT_EQ(page("127.0.0.1"), "LOGIN PAGE");
    post_form(".PASSWORD=abc");
    post_form("NEWPASSWORD=");
    EXPECT_EQ(config("$PWVAL"), "<none>");
    EXPECT_EQ(g_bAuthenticationOn.load(), 0);
    EXPECT_EQ(page("127.0.0.2"), "INDEX PAGE");
}

TEST_F(Post, PostsFromAnotherSiteAreRefused) {
    struct Case {
        std::string headers;
        bool taken;
    } cases[] = {
        {"Origin: http://evil.example\r\n", false},
        {"Origin: null\r\n", false},
        {"Referer: http://evil.example/page.htm\r\n", false},
        {"Origin: http://127.0.0.1:8090\r\n", true},
        {"Referer: http://127.0.0.1:8090/settings.htm\r\n", true},
        {"Origin: http://127.0.0.1:8090\r\nReferer: http://evil.example/\r\n", true},  // Origin decides
        {"", true},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string key = "ORIGINKEY" + std::to_string(i++);
        std::string raw = post_form(key + "=v", "127.0.0.1", c.headers);
        EXPECT_EQ(config(key.c_str()) == "v", c.taken) << c.headers;
        EXPECT_EQ(raw.empty(), !c.taken) << c.headers;
    }
}

TEST(PostDecode, UrlDecodingCases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a%2Bb+c", "a+b c"}, {"end%", "end"},     {"end%4", "end"}, {"%41%42", "AB"},
        {"%4Zx", "\x04x"},    {"a%zzb", "a"},      {"100%25", "100%"}, {"plain", "plain"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back(0);
        _HttpDecodeString(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
}

TEST_F(Post, AtMostFiftyVariablesReachTheForm) {
    std::string body;
    for (int i = 1; i <= 60; i++) body += (i > 1 ? "&" : "") + std::string("V") + std::to_string(i) + "=x";
    post_form(body);
    EXPECT_EQ(config("V50"), "x");
    EXPECT_EQ(config("V51"), "<none>");
}

// ---- Multipart ----

struct Chunk {
    uint32_t type, number;
    std::string name;
    uint8_t flags;
    std::string data;
};
std::mutex g_chunkLock;
std::vector<Chunk> g_chunks;
int32_t g_lastResult = 1;
std::string g_staging;  // a staging file the callback makes, as the upgrade engine does

int32_t test_upload(uint32_t type, uint32_t number, const char* name, uint8_t flags, const uint8_t* data, uint32_t len) {
    std::lock_guard<std::mutex> g(g_chunkLock);
    g_chunks.push_back({type, number, name, flags, std::string(reinterpret_cast<const char*>(data), len)});
    if (!g_staging.empty()) write_file(g_staging, "staged");
    return (flags & HTTP_UPLOAD_LAST) ? g_lastResult : 0;
}

std::vector<Chunk> take_chunks() {
    std::lock_guard<std::mutex> g(g_chunkLock);
    std::vector<Chunk> v;
    v.swap(g_chunks);
    return v;
}

struct Part {
    std::string name, filename, data;
    bool file = false;
};

std::string multipart_request(const std::string& boundary, const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.file) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return "POST /up.htm HTTP/1.0\r\nHost: 127.0.0.1:8090\r\nContent-Type: multipart/form-data; boundary=" +
           boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

class Multipart : public Post {
protected:
    void SetUp() override {
        Post::SetUp();
        old_ = HttpFileUploadRegister(test_upload);
        take_chunks();
        g_lastResult = 1;
        g_staging.clear();
    }
    void TearDown() override {
        HttpFileUploadRegister(old_);
        Post::TearDown();
    }
    HttpFileUploadCallback old_ = nullptr;
};

TEST_F(Multipart, FileArrivesInChunksOf1024) {
    struct Case {
        size_t size;
        std::string boundary;
        std::vector<std::pair<size_t, uint8_t>> chunks;  // length, flags
    } cases[] = {
        {500, "----b20", {{500, 3}}},
        {3000, "----b20", {{1024, 1}, {1976, 2}}},
        {5000, "----b20", {{1024, 1}, {1024, 0}, {1024, 0}, {1928, 2}}},
        // A boundary of 60 characters does not fit behind 1976 bytes of data
        // in the 2000-byte buffer: one more chunk of 1024 first.
        {3000, std::string(40, '-') + std::string(20, 'L'), {{1024, 1}, {1024, 0}, {952, 2}}},
        {0, "----b20", {{0, 3}}},
    };
    for (const auto& c : cases) {
        std::string data = pattern(c.size);
        std::string raw = exchange(multipart_request(
            c.boundary, {{"VSFPT_UPLOAD", "", "12", false}, {"uploadfile", "C:\\v\\5.wav", data, true}}));
        EXPECT_EQ(redirect_target(raw), "upsuccess_no_reset.htm") << c.size;
        auto got = take_chunks();
        ASSERT_EQ(got.size(), c.chunks.size()) << c.size << " " << c.boundary;
        std::string joined;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].data.size(), c.chunks[i].first) << c.size << " chunk " << i;
            EXPECT_EQ(got[i].flags, c.chunks[i].second) << c.size << " chunk " << i;
            EXPECT_EQ(got[i].type, 1u);
            EXPECT_EQ(got[i].number, 12u);
            EXPECT_EQ(got[i].name, "C:\\v\\5.wav");
            joined += got[i].data;
        }
        EXPECT_EQ(joined, data);
    }
}

TEST_F(Multipart, ResultOfTheLastChunkChoosesTheAnswer) {
    struct Case {
        std::string number;  // empty: a ROM archive (type 0)
        int32_t result;
        std::string redirect, text;
    } cases[] = {
        {"", 1, "upsuccess.htm", ""},
        {"12", 1, "upsuccess_no_reset.htm", ""},
        {"41", -1, "", "(Valid Range : 1-72)"},
        {"11", -1, "", "(Valid Range : 1-255)"},
        {"31", -1, "", "Wrong File Name!!"},
        {"41", 2, "", "Not Enough Space!!"},
        {"41", 3, "", "Not Enough Space!!"},
        {"", 4, "", "Invalid File Format!!"},
        {"", 0, "", "File Upload Fail !!"},
    };
    for (const auto& c : cases) {
        g_lastResult = c.result;
        std::vector<Part> parts;
        if (!c.number.empty()) parts.push_back({"VSFPT_UPLOAD", "", c.number, false});
        parts.push_back({"uploadfile", "x.rom", pattern(100), true});
        std::string raw = exchange(multipart_request("bnd", parts));
        if (!c.redirect.empty()) {
            EXPECT_EQ(redirect_target(raw), c.redirect) << c.number << "/" << c.result;
        } else {
            Answer a = parse(raw);
            EXPECT_NE(a.body.find(c.text), std::string::npos) << c.number << "/" << c.result << raw;
            EXPECT_EQ(a.content_length, static_cast<int>(a.body.size()));
        }
        take_chunks();
    }
}

TEST_F(Multipart, NotLoggedInUploadsNothing) {
    set_password("secret");
    std::string raw = exchange(multipart_request("bnd", {{"uploadfile", "x.rom", pattern(3000), true}}));
    EXPECT_EQ(redirect_target(raw), "password.htm");
    EXPECT_TRUE(take_chunks().empty());
}

TEST_F(Multipart, VariablesOnlyFormReachesTheFormHandler) {
    std::string raw = exchange(multipart_request("bnd", {{"REDIRECT", "", "settings.htm", false},
                                                         {"MPKEY", "", "multi value", false}}));
    EXPECT_EQ(redirect_target(raw), "settings.htm");
    EXPECT_EQ(config("MPKEY"), "multi value");
}

TEST_F(Multipart, StagingFileGoesWithTheConnectionButAnExistingPageStays) {
    g_staging = "/home/http/new_upload.rom";
    exchange(multipart_request("bnd", {{"uploadfile", "new_upload.rom", pattern(10), true}}));
    EXPECT_EQ(take_chunks().size(), 1u);
    usleep(100 * 1000);
    EXPECT_FALSE(file_exists("/home/http/new_upload.rom"));

    g_staging.clear();
    exchange(multipart_request("bnd", {{"uploadfile", "index.htm", pattern(10), true}}));
    take_chunks();
    EXPECT_EQ(read_file("/home/http/index.htm"), "INDEX PAGE");
}

TEST_F(Multipart, MissingBoundaryClosesTheConnection) {
    std::string req =
        "POST /up.htm HTTP/1.0\r\nContent-Type: multipart/form-data\r\nContent-Length: 10\r\n\r\n0123456789";
    EXPECT_EQ(exchange(req), "");
}

size_t chunk_bytes() {
    std::lock_guard<std::mutex> g(g_chunkLock);
    size_t n = 0;
    for (const auto& c : g_chunks) n += c.data.size();
    return n;
}

// Waits (wall time, generous for a loaded machine) until the callback holds
// more than `bytes`.
bool chunks_pass(size_t bytes, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (chunk_bytes() <= bytes) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(2000);
    }
    return true;
}

TEST_F(Multipart, LongUploadMovesManyChunksAPassWhileOtherSlotsAreServed) {
    // An upload whose data keeps coming until the test ends it.
    const std::string boundary = "----long-upload";
    const std::string head_part = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"big.rom\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
    int up = connect_from();
    ASSERT_GE(up, 0);
    ASSERT_TRUE(send_all(up, "POST /up.htm HTTP/1.0\r\nHost: 127.0.0.1:8090\r\nContent-Type: multipart/form-data; "
                             "boundary=" + boundary + "\r\nContent-Length: 64000000\r\n\r\n" + head_part));
    std::atomic<bool> stop{false};
    std::string sent;
    std::thread sender([&] {
        const std::string block = pattern(256 * 64);
        while (!stop.load()) {
            if (!send_all(up, block)) return;
            sent += block;
        }
        send_all(up, "\r\n--" + boundary + "--\r\n");
    });

    // One chunk a 20 ms pass would move 1 MB in 20 s; several a pass move
    // it within a few.
    EXPECT_TRUE(chunks_pass(1u << 20, 15)) << chunk_bytes() << " bytes in 15 s";

    // Another client is answered meanwhile.
    EXPECT_NE(get("/index.htm").find("INDEX PAGE"), std::string::npos);

    // A slot that sent half a request closes on its deadline while the
    // upload goes on: the clock moves a second at a time, each step seen by
    // a receive of the upload, whose own deadline moves on with its data.
    int slow = connect_from();
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(send_all(slow, "GET /ind"));
    usleep(100 * 1000);
    for (int i = 0; i < 6; i++) {
        set_clock(clock_now() + 1);
        ASSERT_TRUE(chunks_pass(chunk_bytes() + 4096, 15));
    }
    bool closed = false;
    EXPECT_EQ(read_until_close(slow, &closed, 5000), "");
    EXPECT_TRUE(closed);
    close(slow);

    stop = true;
    sender.join();
    EXPECT_EQ(redirect_target(read_until_close(up)), "upsuccess.htm");
    close(up);
    auto got = take_chunks();
    ASSERT_GE(got.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < got.size(); i++) {
        const bool last = i + 1 == got.size();
        if (!last) {
            EXPECT_EQ(got[i].data.size(), 1024u) << "chunk " << i;
        }
        EXPECT_EQ(got[i].flags, i == 0 ? HTTP_UPLOAD_FIRST : last ? HTTP_UPLOAD_LAST : 0) << i;
        joined += got[i].data;
    }
    EXPECT_TRUE(joined == sent) << joined.size() << " of " << sent.size() << " bytes";
}

}  // namespace
