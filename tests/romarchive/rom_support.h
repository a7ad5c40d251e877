// ROM archive and bundle tests: archives built byte by byte (so that the
// board's reader meets what the format allows, not what its own writer
// makes), a signing key of the test's own trusted by the board, the
// console's text and small file helpers.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/console_text.h"
#include "web/rom_archive.h"

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
inline void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
inline mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline void put_be(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// One gzip stream of `data`.
inline Bytes gzip_of(const Bytes& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// An archive entry as the test lays it out.
struct TEntry {
    uint16_t type = 6;
    uint16_t storage = 0;
    std::string tag;          // up to 4 characters
    std::string name;         // up to 20 characters
    Bytes data;
    bool gz = false;          // compress data; bytes 16-19 of the name get its size
    uint8_t dev[4] = {0, 0, 0, 0};
    bool has_dev = false;
    const char* magic = "VUDE";
};

inline Bytes entry_bytes(const TEntry& e) {
    Bytes d = e.gz ? gzip_of(e.data) : e.data;
    Bytes b(e.magic, e.magic + 4);
    put_be(b, e.type, 2);
    put_be(b, e.gz ? 1 : e.storage, 2);
    char tag[4] = {0, 0, 0, 0};
    std::memcpy(tag, e.tag.data(), std::min<size_t>(4, e.tag.size()));
    b.insert(b.end(), tag, tag + 4);
    uint8_t name[20] = {0};
    std::memcpy(name, e.name.data(), std::min<size_t>(20, e.name.size()));
    if (e.gz) {
        uint32_t n = uint32_t(e.data.size());
        for (int i = 0; i < 4; i++) name[16 + i] = uint8_t(n >> (24 - 8 * i));
    }
    if (e.has_dev) std::memcpy(name + 16, e.dev, 4);
    b.insert(b.end(), name, name + 20);
    put_be(b, d.size(), 4);
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

inline Bytes header_for(const Bytes& body, uint16_t count) {
    Bytes h(MERGE_MAGIC, MERGE_MAGIC + 8);
    h.resize(16, 0);
    put_be(h, count, 2);
    put_be(h, 0, 2);
    put_be(h, 0, 4);
    put_be(h, body.size(), 4);
    put_be(h, crc32(0, body.data(), uInt(body.size())), 4);
    return h;
}

// The PEM "PUBLIC KEY" text of a key.
inline std::string public_pem_of(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, size_t(n));
    BIO_free(b);
    return s;
}

// Ed25519 key of the test (the board trusts it when it is in the trusted
// keys file).
struct TestKey {
    EVP_PKEY* key = nullptr;
    TestKey() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &key);
        EVP_PKEY_CTX_free(c);
    }
    ~TestKey() { EVP_PKEY_free(key); }
    std::string public_pem() const { return public_pem_of(key); }
    void write_private(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    Bytes sign(const Bytes& data) const {
        Bytes sig(64);
        size_t n = sig.size();
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestSignInit(c, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(c, sig.data(), &n, data.data(), data.size());
        EVP_MD_CTX_free(c);
        return sig;
    }
};

inline const TestKey& board_key() {
    static TestKey k;
    return k;
}
inline void trust_only(const std::vector<const TestKey*>& keys) {
    std::string pem;
    for (auto* k : keys) pem += k->public_pem();
    write_file(MERGE_TRUSTED_KEYS_PATH, pem);
}

// An archive of these entries, signed by `key` (none: unsigned).
inline Bytes archive_of(const std::vector<TEntry>& entries, const TestKey* key = &board_key()) {
    Bytes body;
    for (auto& e : entries) {
        Bytes b = entry_bytes(e);
        body.insert(body.end(), b.begin(), b.end());
    }
    uint16_t count = uint16_t(entries.size());
    if (key) {
        TEntry s;
        s.type = MERGE_TYPE_SIGNATURE;
        s.name = "ed25519";
        s.data = key->sign(body);
        Bytes b = entry_bytes(s);
        body.insert(body.end(), b.begin(), b.end());
        count++;
    }
    Bytes out = header_for(body, count);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The console's text, with room for the long apply logs.
struct Console : ConsoleText {
    Console() : ConsoleText(1u << 20) {}
};
