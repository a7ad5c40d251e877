// Form POSTs, the web password and multipart uploads over raw sockets: one
// logged-in address at a time, expiry on the test's clock, the lockout
// after wrong passwords, the Origin rule, URL decoding, and the chunks the
// upload callback receives.
#include <gtest/gtest.h>

#include <openssl/evp.h>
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

// CRC-16 as the older web password values hold it, bit by bit (reflected
// 0x1021, initial 0): not the board's table code.
int crc16_of(const std::string& s) {
    unsigned c = 0;
    for (unsigned char b : s) {
        c ^= b;
        for (int i = 0; i < 8; i++) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
    }
    return static_cast<int>(c);
}

// True when the stored text is "<16 hex salt>$<64 hex>" and the hex is
// PBKDF2-HMAC-SHA256 of the password with that salt, 4096 rounds.
bool salted_digest_of(const std::string& stored, const std::string& pw) {
    if (stored.size() != 81 || stored[16] != '$') return false;
    auto bytes = [](const std::string& hex) {
        std::vector<unsigned char> v;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return v;
    };
    std::vector<unsigned char> salt = bytes(stored.substr(0, 16)), want = bytes(stored.substr(17)), got(32);
    PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt.data(), static_cast<int>(salt.size()), 4096,
                      EVP_sha256(), 32, got.data());
    return got == want;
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
    // The lockout started the count again: one wrong password after it
    // does not lock the address out.
    post_form(".PASSWORD=wrong", "127.0.0.2");
    post_form(".PASSWORD=secret", "127.0.0.2");
    EXPECT_EQ(page("127.0.0.2"), "INDEX PAGE");
    // Four wrong ones and a right one: no lockout, the count starts again.
    for (int i = 0; i < 4; i++) post_form(".PASSWORD=wrong", "127.0.0.1");
    post_form(".PASSWORD=secret", "127.0.0.1");
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");
}

TEST_F(Post, WrongPasswordsFromManyAddressesSlowEveryAddress) {
    set_password("secret");
    // Twenty addresses, one wrong password each: no address is locked out
    // on its own, but the board refuses every login for the minute.
    for (int i = 0; i < WEB_LOGIN_GLOBAL_MAX_FAILS; i++) post_form(".PASSWORD=guess", "127.0.1." + std::to_string(i + 1));
    post_form(".PASSWORD=secret", "127.0.0.9");
    EXPECT_EQ(page("127.0.0.9"), "LOGIN PAGE");
    set_clock(clock_now() + WEB_LOGIN_GLOBAL_WINDOW_SECONDS + 1);
    post_form(".PASSWORD=secret", "127.0.0.9");
    EXPECT_EQ(page("127.0.0.9"), "INDEX PAGE");
}

TEST_F(Post, WebPasswordIsASaltedDigestAndALegacyValueIsReplaced) {
    ASSERT_EQ(crc16_of("cpka"), crc16_of("Secret-1"));  // one CRC, two passwords
    post_form("NEWPASSWORD=Secret-1");
    const std::string stored = config("$PWVAL");
    EXPECT_TRUE(salted_digest_of(stored, "Secret-1")) << stored;
    post_form("NEWPASSWORD=Secret-1", "127.0.0.1");  // not logged in: dropped
    EXPECT_EQ(config("$PWVAL"), stored);
    post_form(".PASSWORD=cpka");
    EXPECT_EQ(page("127.0.0.1"), "LOGIN PAGE");
    post_form(".PASSWORD=Secret-1");
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");

    // A value stored by the older board: the CRC's decimal text. It logs
    // in once and is replaced by a salted digest at that login, after which
    // a password with the same CRC no longer logs in.
    (void)ConfigSetParam("$PWVAL", std::to_string(crc16_of("Secret-1")).c_str());
    g_dwAuthenticatedNode = 0;
    post_form(".PASSWORD=Secret-1");
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");
    EXPECT_TRUE(salted_digest_of(config("$PWVAL"), "Secret-1")) << config("$PWVAL");
    g_dwAuthenticatedNode = 0;
    post_form(".PASSWORD=cpka");
    EXPECT_EQ(page("127.0.0.1"), "LOGIN PAGE");
    (void)ConfigSetParam("$PWVAL", "8585");  // "123456789", the CRC's check value
    post_form(".PASSWORD=123456789");
    EXPECT_EQ(page("127.0.0.1"), "INDEX PAGE");
}

TEST_F(Post, LoginPageSaysWhatHappened) {
    write_file("/home/http/password.htm", "LOGIN [$$LOGINNOTE$$]");
    set_password("secret");
    EXPECT_EQ(page("127.0.0.3"), "LOGIN []");
    post_form(".PASSWORD=wrong", "127.0.0.3");
    EXPECT_EQ(page("127.0.0.3"), "LOGIN [Wrong password.]");
    for (int i = 0; i < 4; i++) post_form(".PASSWORD=wrong", "127.0.0.3");
    EXPECT_NE(page("127.0.0.3").find("Too many wrong passwords from this address"), std::string::npos);
    // A session that ended, and a setting posted after it.
    post_form(".PASSWORD=secret", "127.0.0.4");
    EXPECT_EQ(page("127.0.0.4"), "INDEX PAGE");
    set_clock(clock_now() + 301);
    get("/index.htm", "127.0.0.5");
    EXPECT_NE(page("127.0.0.4").find("Your session has ended"), std::string::npos);
    post_form("REDIRECT=settings.htm&LATEKEY=1", "127.0.0.4");
    EXPECT_EQ(config("LATEKEY"), "<none>");
    EXPECT_NE(page("127.0.0.4").find("nothing was saved"), std::string::npos);
    // A logout is no ended session.
    post_form(".PASSWORD=secret", "127.0.0.4");
    get("/logout.htm", "127.0.0.4");
    EXPECT_EQ(page("127.0.0.4"), "LOGIN []");
}

TEST_F(Post, SettingsFormRefusesSecretsAndASettingTheStoreCannotTake) {
    // A secret is set only on its own page or by its console command; the
    // form's other settings are not stored either.
    for (const char* key : {"MNTPW", "LMTCPPW", "LMTCPPWL", "LMSVCPW", "FTP_PASSWORD", "$PWVAL", "MAIL_PASSWORD"}) {
        const std::string before = config(key);
        std::string raw = post_form(std::string("FIRSTKEY=1&") + key + "=0123$abc");
        EXPECT_NE(parse(raw).body.find("is a password"), std::string::npos) << key << raw;
        EXPECT_EQ(config(key), before) << key;
        EXPECT_EQ(config("FIRSTKEY"), "<none>") << key;
    }
    // A value longer than the store takes: the error page, nothing changed.
    (void)ConfigSetParam("KEEPKEY", "old");
    std::string raw = post_form("KEEPKEY=new&LONGKEY=" + std::string(120, 'v'));
    EXPECT_NE(parse(raw).body.find("longer than 99 characters"), std::string::npos) << raw;
    EXPECT_EQ(config("KEEPKEY"), "old");
    // The name is shown escaped.
    raw = post_form("<i>x=" + std::string(120, 'v'));
    EXPECT_EQ(parse(raw).body.find("<i>x"), std::string::npos);
    EXPECT_NE(parse(raw).body.find("&lt;i&gt;x"), std::string::npos);

    // A full store: a new password is refused and authentication stays off.
    // Filled to the last byte: large settings, then ever smaller ones.
    std::vector<std::string> filler;
    for (size_t size : {99, 40, 10, 1})
        for (int i = 0; i < 400; i++) {
            std::string k = "FILL" + std::to_string(filler.size());
            if (ConfigSetParam(k.c_str(), std::string(size, 'v').c_str()) != CONFIG_OK) break;
            filler.push_back(k);
        }
    raw = post_form("NEWPASSWORD=abc");
    EXPECT_NE(parse(raw).body.find("The web password was not changed: the configuration store is full."),
              std::string::npos) << raw;
    EXPECT_EQ(config("$PWVAL"), "<none>");
    EXPECT_EQ(g_bAuthenticationOn.load(), 0);
    EXPECT_EQ(page("127.0.0.2"), "INDEX PAGE");
    raw = post_form("KEEPKEY=new&NEWKEY=" + std::string(90, 'n'));
    EXPECT_NE(parse(raw).body.find("Nothing was saved: NEWKEY: the configuration store is full."), std::string::npos);
    EXPECT_EQ(config("KEEPKEY"), "old");
    for (const auto& k : filler) (void)ConfigSetParam(k.c_str(), "");
    (void)ConfigSetParam("KEEPKEY", "");
    (void)ConfigCommit();
}

TEST_F(Post, NewPasswordSwitchesAuthenticationOnAndOff) {
    std::string raw = post_form("REDIRECT=password.htm&NEWPASSWORD=abc&AFTER=1");
    EXPECT_EQ(redirect_target(raw), "password.htm");
    EXPECT_TRUE(salted_digest_of(config("$PWVAL"), "abc")) << config("$PWVAL");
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
        // A page that rebinds its DNS name to the board: Host names it.
        {"Host: evil.example\r\nOrigin: http://evil.example\r\n", false},
        {"Host: evil.example:8090\r\n", false},
        {"Host: 127.0.0.1.evil.example\r\n", false},
        {"Host: 127.0.0.1:80x\r\n", false},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", true},
        {"Host: 10.1.1.7\r\n", true},
        {"Host: [::1]:8090\r\nOrigin: http://[::1]:8090\r\n", true},
        {"-", true},  // no Host at all
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string key = "ORIGINKEY" + std::to_string(i++);
        std::string body = key + "=v";
        std::string host = c.headers.rfind("Host:", 0) == 0 || c.headers == "-" ? "" : "Host: 127.0.0.1:8090\r\n";
        std::string raw = exchange("POST /index.htm HTTP/1.0\r\n" + host + (c.headers == "-" ? "" : c.headers) +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(config(key.c_str()) == "v", c.taken) << c.headers;
        EXPECT_EQ(raw.empty(), !c.taken) << c.headers;
        (void)ConfigSetParam(key.c_str(), "");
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

TEST_F(Multipart, NoFileOfTheUploadsNameIsRemovedAtClose) {
    // The upload installs a file of its own name (as an archive named after
    // a page it holds does): it stays when the connection closes.
    unlink("/home/http/new_upload.htm");
    g_staging = "/home/http/new_upload.htm";
    exchange(multipart_request("bnd", {{"uploadfile", "new_upload.htm", pattern(10), true}}));
    EXPECT_EQ(take_chunks().size(), 1u);
    usleep(100 * 1000);
    EXPECT_EQ(read_file("/home/http/new_upload.htm"), "staged");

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
