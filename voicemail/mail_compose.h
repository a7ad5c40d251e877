// Composition of the voice-message e-mail: the WAV header put in front of
// exported G.711 voice, the MIME text of the mail, the attachment streamed
// as base64 in paced blocks, and the base64 encoder.
#pragma once
#include <cstddef>
#include <cstdint>

// WAV header in front of exported voice; all numbers little-endian.
#pragma pack(push, 1)
struct WavExportHeader {
    char riff[4];             // "RIFF"
    uint32_t riff_len;        // voice length + 50
    char wave[4];             // "WAVE"
    char fmt[4];              // "fmt "
    uint32_t fmt_len;         // 18
    uint16_t format_tag;      // 7 µ-law, 6 A-law
    uint16_t channels;        // 1
    uint32_t sample_rate;     // 8000
    uint32_t byte_rate;       // 8000
    uint16_t block_align;     // 1
    uint16_t bits;            // 8
    uint16_t ext_size;        // 0
    char fact[4];             // "fact"
    uint32_t fact_len;        // 4
    uint32_t samples;         // voice length
    char data[4];             // "data"
    uint32_t data_len;        // voice length
};
#pragma pack(pop)
static_assert(sizeof(WavExportHeader) == 58, "WAV export header is 58 bytes");

constexpr int WAV_HDR_LEN = 58;
constexpr int MAIL_BLOCK = 15960;        // 280 lines of 57 bytes
constexpr int MAIL_PIECE = 1000;         // characters per send
constexpr int MAIL_SND_BUF = 31920;
constexpr int MAIL_TMP_BUF = 31920;
constexpr int MAIL_READ_BUF = 15961;
constexpr int MAIL_MAX_READ_ERRORS = 4;
constexpr const char* MAIL_BOUNDARY = "=Tavro_Zelk_Rux";
constexpr const char* MAIL_END_OF_DATA = "\r\n\r\n--=Tavro_Zelk_Rux--\r\n\r\n.\r\n";

extern char sndBuffer[MAIL_SND_BUF];
extern const char* const str_month[12];

// Header into buf (at least 59 bytes: a 0 byte follows the header).
void qorm_make_wav_header(uint8_t* buf, uint32_t voice_len);
// The 58 bytes alone (web download).
void qorm_web_make_wav_header(uint8_t* buf, uint32_t voice_len);

// Blocks 1 and 2 of the mail; FormatSubHeader writes sndBuffer. Both give
// the text's length.
int FormatHeader(int index, char* buf);
int FormatSubHeader(int index);

// 0 ready (maybe nothing to attach), -1 the message file is missing.
int smtp_CheckFileData(int index);
// 0 sent; -1 time-out, send error or a voice file that cannot be read;
// -2 the connection broke. Both files are closed on every way out.
int smtp_SendFileData(int index, int timeout_s);
void smtp_CloseFile(int index);

// Base64 (RFC 2045) with CR LF after every 76 characters; dst must hold
// base64_encoded_size(len) bytes. Returns the characters written (no NUL).
int base64_encode(const uint8_t* src, char* dst, int len);
constexpr size_t base64_encoded_size(size_t len) {
    return (len + 2) / 3 * 4 + ((len + 2) / 3 * 4 / 76) * 2 + 1;
}
void get_base64_result(char out[4], const uint8_t in[3]);
char get_base64_value(uint8_t v);

// Dot-stuffing of mail text for the DATA phase: a line that begins with
// "." gets a second one. *at_line_start carries the state from piece to
// piece. Returns the length written to out (capacity out_size, which must be
// at least twice len + 1).
int mail_dot_stuff(const char* in, int len, char* out, size_t out_size, bool* at_line_start);
