// Checksum, authenticator and header of link protocol packets.
#include "link/pt_pkt_cmn.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/ptmsgq.h"
#include "link/pt_front.h"
#include "link/pt_param.h"
#include "link/pt_probe.h"
#include "link/pt_pkt_tx.h"
#include "link/pt_rbuf.h"
#include "link/pt_stun.h"

// Builds the header, sequence number, checksum and 16-bit authenticator of link packets.
// ptPktTxSetPktHeader fills the header; once the payload is in place, ptPktTxSetChecksum must run
// before ptPktTxSetMAC, because the authenticator covers the checksum while the checksum leaves
// both fields out. The authenticator's steps pass their state through module registers, so
// ptPktCmnBuildMAC holds one lock from start values to result. Its masks and key values come from
// the board settings loaded by ptPktCmnInitialize.
std::atomic<uint8_t> g_ucTARNProtVersion{0};
uint16_t g_usPktTxMsgSeqNo = 0;

namespace {

std::mutex g_tMACSema;

// Working registers of the authenticator (guarded by g_tMACSema).
uint16_t X, Y, V, W, X0, Y0, V0, S, T, U, L, P, Z;
uint16_t A, B, C, D;

// Board settings of the authenticator (written at start, read after).
uint16_t g_ausPtMacMask[4] = {PT_MAC_MASK_A_DEFAULT, PT_MAC_MASK_B_DEFAULT,
                              PT_MAC_MASK_C_DEFAULT, PT_MAC_MASK_D_DEFAULT};
uint32_t g_aulPtKeyVal[3] = {PT_KEY_PPPP_DEFAULT, PT_KEY_MPMP_DEFAULT, PT_KEY_CTRL_DEFAULT};

// Accepts exactly n words of exactly the given number of hex digits, separated by spaces. On
// failure out may already hold the earlier words, so callers parse into a scratch array.
bool parse_hex_words(const char* s, int n, int digits, uint32_t* out) {
    for (int i = 0; i < n; i++) {
        while (*s == ' ') s++;
        uint32_t v = 0;
        for (int d = 0; d < digits; d++, s++) {
            char c = *s;
            int x;
            if (c >= '0' && c <= '9') x = c - '0';
            else if (c >= 'a' && c <= 'f') x = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') x = c - 'A' + 10;
            else return false;
            v = v << 4 | static_cast<uint32_t>(x);
        }
        // A word with too many digits is refused here: with 4 digits, "12345" stops on the 5.
        if (*s != ' ' && *s != 0) return false;
        out[i] = v;
    }
    while (*s == ' ') s++;
    return *s == 0;
}

uint16_t word_at(const uint8_t* pkt, size_t w) { return pt_rd16(pkt + 2 * w); }

// The header must fit before the length at bytes 4-5 can be read; only then is the whole packet
// compared with cap.
bool payload_fits(const uint8_t* pkt, size_t cap) {
    return pkt != nullptr && cap >= static_cast<size_t>(PT_PKT_HDR_LEN) &&
           PT_PKT_HDR_LEN + static_cast<size_t>(pt_rd16(pkt + 4)) <= cap;
}

}  // namespace

// Each setting is taken over whole or not at all: when it is absent or malformed, the values
// already in place stay.
void ptPktCmnLoadAuthSettings(void) {
    char buf[100];
    uint32_t v[4];
    if (ConfigGetParam(PT_CFG_MAC_MASKS, buf, sizeof buf) == CONFIG_OK &&
        parse_hex_words(buf, 4, 4, v)) {
        for (int i = 0; i < 4; i++) g_ausPtMacMask[i] = static_cast<uint16_t>(v[i]);
    }
    if (ConfigGetParam(PT_CFG_MAC_KEYS, buf, sizeof buf) == CONFIG_OK &&
        parse_hex_words(buf, 3, 8, v)) {
        for (int i = 0; i < 3; i++) g_aulPtKeyVal[i] = v[i];
    }
    std::memset(buf, 0, sizeof buf);
}

uint32_t ptPktCmnKeyPPPP(void) { return g_aulPtKeyVal[0]; }
uint32_t ptPktCmnKeyMPMP(void) { return g_aulPtKeyVal[1]; }
uint32_t ptPktCmnKeyCtrl(void) { return g_aulPtKeyVal[2]; }

int ptPktCmnInitialize(void) {
    g_ucTARNProtVersion = 0;
    ptPktCmnLoadAuthSettings();
    ptPktCmnInitSTUNVars();
    ptPktCmnInitParamVars();
    return 0;
}

int ptPktCmnTerminate(void) { return 0; }

uint16_t ptPktCmnBuildChecksum(const uint8_t* pkt, size_t cap) {
    if (!payload_fits(pkt, cap)) return 0;
    size_t n = PT_PKT_HDR_LEN + pt_rd16(pkt + 4);
    uint32_t sum = 0;
    // An odd last byte counts as the low half of a word: 0xAB adds 0x00AB, not 0xAB00.
    if (n & 1) sum += pkt[n - 1];
    for (size_t w = n / 2; w-- > 0;) {
        // Words 5 and 6 are the checksum and authenticator fields, so their content never changes
        // the sum.
        if (w == 5 || w == 6) continue;
        sum += word_at(pkt, w);
    }
    // Folds the carries back in, twice because the first fold can carry again: 0x1FFFF gives
    // 0x10000, then 0x10001, whose low half is 1.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = sum + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum & 0xFFFF));
}

void ptPktCmnMul16(uint16_t a, uint16_t b) {
    uint32_t p = static_cast<uint32_t>(a) * b;
    U = static_cast<uint16_t>(p >> 16);
    L = static_cast<uint16_t>(p);
}

// Product modulo 65535: 65536 leaves 1, so the halves are added and a carry returns as 1. 0x100 *
// 0x100 gives U = 1, L = 0, result 1.
uint16_t ptPktCmnMul1(uint16_t a, uint16_t b) {
    ptPktCmnMul16(a, b);
    uint32_t s = static_cast<uint32_t>(U) + L;
    if (s > 0xFFFF) s += 1;
    return static_cast<uint16_t>(s);
}

// Product modulo 65534: 65536 leaves 2, so the high half counts double and each carry returns as
// 2. 0xC000 * 0xC000 has U = 0x9000, L = 0; doubling gives 0x12000, plus 2, cut to 0x2002.
uint16_t ptPktCmnMul2(uint16_t a, uint16_t b) {
    ptPktCmnMul16(a, b);
    uint32_t d = 2u * U;
    if (d > 0xFFFF) d += 2;
    d &= 0xFFFF;
    uint32_t s = d + L;
    if (s > 0xFFFF) s += 2;
    return static_cast<uint16_t>(s);
}

// Drops the carry of the doubling, so it matches ptPktCmnMul2 only while U is below 0x8000; 0xC000
// * 0xC000 gives 0x2000 here.
uint16_t ptPktCmnMul2A(uint16_t a, uint16_t b) {
    ptPktCmnMul16(a, b);
    uint32_t d = (2u * U) & 0xFFFF;
    uint32_t s = d + L;
    if (s > 0xFFFF) s += 2;
    return static_cast<uint16_t>(s);
}

// Replaces 0x00 and 0xFF bytes and records their places in p, first byte in bit 3. For 0x00FF,
// 0x1234 the first byte becomes 1, the second 255 - 3 = 0xFC, and p ends as 12. As p stays within
// 15, no replacement is itself 0x00 or 0xFF.
uint16_t ptPktCmnByt(uint16_t* x, uint16_t* y) {
    uint8_t b[4] = {static_cast<uint8_t>(*x >> 8), static_cast<uint8_t>(*x),
                    static_cast<uint8_t>(*y >> 8), static_cast<uint8_t>(*y)};
    uint16_t p = 0;
    for (auto& bi : b) {
        p = static_cast<uint16_t>(2 * p);
        if (bi == 0) {
            p = static_cast<uint16_t>(p + 1);
            bi = static_cast<uint8_t>(p);
        } else if (bi == 255) {
            p = static_cast<uint16_t>(p + 1);
            bi = static_cast<uint8_t>(255 - p);
        }
    }
    *x = static_cast<uint16_t>(b[0] << 8 | b[1]);
    *y = static_cast<uint16_t>(b[2] << 8 | b[3]);
    P = p;
    return p;
}

// Mixes the key with header fields, including the checksum, which must therefore already be stored
// in the packet.
void ptPktCmnBuildJK(const uint8_t* pkt, uint32_t key, uint16_t* j, uint16_t* k) {
    uint8_t kb[4];
    std::memcpy(kb, &key, 4);  // network order: first octet first
    uint16_t len = pt_rd16(pkt + 4), seq = pt_rd16(pkt + 6), ack = pt_rd16(pkt + 8),
             cks = pt_rd16(pkt + 10);
    *j = static_cast<uint16_t>((((kb[0] ^ kb[3]) << 8) + (pkt[0] | pkt[2])) ^ (len & seq) ^ cks);
    *k = static_cast<uint16_t>((((kb[1] ^ kb[2]) << 8) + (pkt[1] | pkt[3])) ^ (len & ack) ^ cks);
}

// Derives the start registers from even powers of j and odd powers of k, each computed under both
// moduli and XORed together.
void ptPktCmnPrelude(uint16_t j, uint16_t k) {
    uint16_t p = ptPktCmnByt(&j, &k);
    // p is 0-15, so q is 1-256 and never zero; it carries the pattern of replaced bytes into h5.
    uint16_t q = static_cast<uint16_t>((1u + p) * (1u + p));
    uint16_t j1_2 = ptPktCmnMul1(j, j), j2_2 = ptPktCmnMul2(j, j);
    uint16_t j1_4 = ptPktCmnMul1(j1_2, j1_2), j2_4 = ptPktCmnMul2(j2_2, j2_2);
    uint16_t j1_6 = ptPktCmnMul1(j1_2, j1_4), j2_6 = ptPktCmnMul2(j2_2, j2_4);
    uint16_t j1_8 = ptPktCmnMul1(j1_2, j1_6), j2_8 = ptPktCmnMul2(j2_2, j2_6);
    uint16_t h4 = j1_4 ^ j2_4, h6 = j1_6 ^ j2_6, h8 = j1_8 ^ j2_8;
    uint16_t k1_2 = ptPktCmnMul1(k, k), k2_2 = ptPktCmnMul2(k, k);
    uint16_t k1_4 = ptPktCmnMul1(k1_2, k1_2), k2_4 = ptPktCmnMul2(k2_2, k2_2);
    uint16_t k1_5 = ptPktCmnMul1(k, k1_4), k2_5 = ptPktCmnMul2(k, k2_4);
    uint16_t k1_7 = ptPktCmnMul1(k1_2, k1_5), k2_7 = ptPktCmnMul2(k2_2, k2_5);
    uint16_t k1_9 = ptPktCmnMul1(k1_2, k1_7), k2_9 = ptPktCmnMul2(k2_2, k2_7);
    uint16_t h0 = k1_5 ^ k2_5;
    uint16_t h5 = ptPktCmnMul2(h0, q);
    uint16_t h7 = k1_7 ^ k2_7, h9 = k1_9 ^ k2_9;
    X0 = h4;
    Y0 = h5;
    // Conditioning each pair keeps 0x00 and 0xFF bytes out of the start registers.
    ptPktCmnByt(&X0, &Y0);
    V0 = h6;
    W = h7;
    ptPktCmnByt(&V0, &W);
    S = h8;
    T = h9;
    ptPktCmnByt(&S, &T);
}

void ptPktCmnABCD(void) {
    A = g_ausPtMacMask[0];
    B = g_ausPtMacMask[1];
    C = g_ausPtMacMask[2];
    D = g_ausPtMacMask[3];
}

uint16_t ptPktCmnMainLoop(uint16_t m) {
    // Rotating V by one bit at each step makes the result depend on the order of the words.
    V = static_cast<uint16_t>(V << 1 | V >> 15);
    uint16_t e = V ^ W;
    X ^= m;
    Y ^= m;
    // A forces bits to 1, then C clears bits. Both factors are formed before X or Y is multiplied,
    // so each uses the other register's old value.
    uint16_t f = static_cast<uint16_t>((static_cast<uint16_t>(e + Y) | A) & C);
    uint16_t g = static_cast<uint16_t>((static_cast<uint16_t>(e + X) | B) & D);
    X = ptPktCmnMul1(X, f);
    Y = ptPktCmnMul2(Y, g);
    return Y;
}

uint16_t ptPktCmnCoda(void) {
    Z = X ^ Y;
    return Z;
}

uint16_t ptPktCmnBuildMAC(const uint8_t* pkt, size_t cap, uint32_t key, int full) {
    if (!payload_fits(pkt, cap)) return 0;
    size_t plen = pt_rd16(pkt + 4);
    size_t n = PT_PKT_HDR_LEN + plen;
    // The partial form stops after the header and 9 payload bytes (14 + 9 = 23); shorter payloads
    // are covered whole.
    if (!full && plen >= 10) n = 23;
    std::lock_guard<std::mutex> g(g_tMACSema);
    uint16_t j, k;
    ptPktCmnBuildJK(pkt, key, &j, &k);
    ptPktCmnPrelude(j, k);
    X = X0;
    Y = Y0;
    V = V0;
    ptPktCmnABCD();
    // Runs from the end to the front: for 17 bytes, byte 16, word 7, then words 5 to 0. Word 6 is
    // skipped because it holds the authenticator itself.
    if (n & 1) ptPktCmnMainLoop(pkt[n - 1]);
    for (size_t w = n / 2; w-- > 7;) ptPktCmnMainLoop(word_at(pkt, w));
    for (size_t w = 6; w-- > 0;) ptPktCmnMainLoop(word_at(pkt, w));
    ptPktCmnMainLoop(S);
    ptPktCmnMainLoop(T);
    uint16_t z = ptPktCmnCoda();
    // Clears the working registers before the lock is released, so no key-derived state remains in
    // them.
    X = Y = V = W = X0 = Y0 = V0 = S = T = U = L = P = Z = 0;
    return htons(z);
}

// After 0xFFFE the counter returns to 0; from its initial 0 the first number handed out is 1.
uint16_t ptPktTxGetNextSeqNoInc(void) {
    uint16_t next = static_cast<uint16_t>(g_usPktTxMsgSeqNo + 1);
    if (next == 0xFFFF) next = 0;
    g_usPktTxMsgSeqNo = next;
    return next;
}

uint16_t ptPktTxGetCurMsgSeqNo(void) { return g_usPktTxMsgSeqNo; }

uint8_t ptPktTxGetHeaderSndrType(const uint8_t* msg, uint8_t) {
    if (msg == nullptr) return 0x00;
    uint8_t sender = 0xFF;
    ptMsgQReadHeaderSenderID(msg, &sender);
    switch (sender) {
    case APP_MAIN: case PROT_TX: case PROT_RX: case PROT_TMR: return PT_SNDR_TYPE_BOARD;
    default: return 0x00;
    }
}

// Stores only the payload's length, not its bytes; these must be in the packet before the checksum
// is built.
int ptPktTxSetPktHeader(TxEntry* e, const uint8_t* msg, uint8_t flags, uint16_t ackSeq) {
    if (e == nullptr || msg == nullptr) return -1;
    uint32_t sub = 0;
    const uint8_t *d1 = nullptr, *d2 = nullptr;
    uint16_t l1 = 0, l2 = 0;
    if (ptMsgQGetParamType3(msg, &sub, &d1, &l1, &d2, &l2) != 0) return -1;
    if (ptPktTxAdjustAckNakMsgLen(msg, &l2) == 1) l2 = 0;
    uint8_t type = ptPktTxGetHeaderMsgType(msg);
    uint16_t seq = ptPktTxGetNextSeqNoInc();  // consumed even when refused
    // Both halves of the type must be nonzero: 0x53 passes, 0x50 is refused. The length limit
    // keeps the packet within 1020 bytes.
    if ((type >> 4) == 0 || (type & 0x0F) == 0 || l2 > PT_PKT_MAX_PAYLOAD) return -1;
    uint8_t* p = e->aucPkt;
    p[0] = PT_PROT_VERSION;
    p[1] = ptPktTxGetHeaderSndrType(msg, flags);
    p[2] = type;
    p[3] = flags;
    pt_wr16(p + 4, l2);
    pt_wr16(p + 6, seq);
    pt_wr16(p + 8, ackSeq);
    std::memset(p + 10, 0, 4);
    return 0;
}

int ptPktTxSetChecksum(TxEntry* e) {
    if (e == nullptr) return -1;
    uint16_t c = ptPktCmnBuildChecksum(e->aucPkt, sizeof e->aucPkt);
    // The checksum is already in network order, so it is copied as bytes; pt_wr16 would swap it on
    // a little-endian machine.
    std::memcpy(e->aucPkt + 10, &c, 2);
    return 0;
}

// Picks the key by class first, then by flags; the local address is the fallback for what no
// branch claims.
int ptPktTxSetMAC(TxEntry* e, uint8_t opts) {
    if (e == nullptr) return -1;
    const uint8_t* p = e->aucPkt;
    uint8_t cls = p[2] >> 4, flags = p[3];
    uint32_t key = htonl(g_ulPtLocalIPAddr);
    if (cls == PT_CLASS_PPPP) {
        key = ptPktCmnKeyPPPP();
    } else if (cls == PT_CLASS_MPMP) {
        key = ptPktCmnKeyMPMP();
    } else if (cls == PT_CLASS_CONTROL && (flags & (PT_FLAG_ACK | PT_FLAG_NAK)) &&
               (flags & PT_FLAG_PARTIAL)) {
        key = ptPktCmnKeyCtrl();
    } else if (g_blPtSTUNEnabled) {
        uint32_t probeKey;
        // When no probe key is found, the local address stays as the key.
        if (ptPktCmnGetProbeTxKey(e, opts, &probeKey)) key = probeKey;
    }
    uint16_t m = ptPktCmnBuildMAC(p, sizeof e->aucPkt, key, (flags & PT_FLAG_PARTIAL) ? 0 : 1);
    std::memcpy(e->aucPkt + 12, &m, 2);
    return 0;
}
