// Bundles (HtmlMergeFile: many files in one) of web pages, prompt sets and
// greeting sets, and the single prompt and greeting uploads (WAV files).
//
// Bundle layout (big-endian): u16 entry count, then per entry u16 header
// length (name length + 4), u32 data size, the name (no NUL), the data. A
// web bundle ends with "zHtmlEnd.dat", a prompt bundle with "prompt.ver":
// the unpackers take 200 bytes for that entry (fewer at the end of the
// bundle) and stop there. Greeting bundles hold "%d.sys" entries.
//
// Prompt and greeting sets are replaced as a whole only once the new bundle
// has been unpacked completely into a staging folder beside the set; single
// prompts and greetings only once the new file has been checked and written
// under a temporary name. A failed upload leaves the old voice in place.
#pragma once
#include <atomic>
#include <cstdint>

// The greeting-set services of the web pages (counts, sizes, removal, the
// presence event 0x21) and the web trace switch tr3_Flag.
#include "web/web_app.h"
#include "web/web_services.h"

constexpr const char* BUNDLE_WEB_DIR = "/home/http";
constexpr const char* BUNDLE_WEB_TRAILER = "zHtmlEnd.dat";
constexpr const char* BUNDLE_PROMPT_TRAILER = "prompt.ver";
constexpr int BUNDLE_TRAILER_BYTES = 200;
constexpr int BUNDLE_WAV_HEADER = 58;
constexpr uint16_t WAV_TAG_ALAW = 6;
constexpr uint16_t WAV_TAG_ULAW = 7;

// Web page bundle into /home/http; the bundle stays. 1 or 0.
int _HttpCommonHtmlProcess(const char* bundle);
// Prompt bundle into set 1-3; the bundle is removed. 1 or 0.
int VSFPromptProcess(int set, const char* bundle);
// Greeting bundle for upload number 31-33 (set = number - 30); the bundle is
// removed, then the set's greeting presence goes to the control board.
int VSF_SystemGreetingUpProcess(int number, const char* bundle);
// VSF_SystemGreetingDlProcess, which packs a greeting set for a download:
// web/web_services.h.
// 58 when the open file is an accepted WAV file (A-law or µ-law, 8000 Hz,
// 8 bits, the 58-byte header), else -1. *data_size and *tag (6 or 7) out.
int GetDataPoint(int fd, uint32_t* data_size, uint16_t* tag);
// One prompt (upload number 11-13) or greeting (41-43) from a staged WAV
// file; the number is taken from the uploaded file name ("12.wav",
// "2_12.wav"). 1 installed, 4 not an accepted WAV file, 0 failed.
int VSF_IndPptMsgProcess(int number, const char* file_name, const char* staged);
int VSF_IndSgMsgProcess(int number, const char* file_name, const char* staged);
// Packs the regular files of a directory into a web bundle (kind != 1) or a
// prompt bundle (kind 1), with a trailer after the counted entries when the
// directory has none. 1 or 0.
int MakeHtmlMergeFile(const char* dir, const char* bundle, int kind);
int PrcoessThirdparty(const char* path, int length);
// Installs a prompt file fetched by the FTP prompt download (UPGR_PROMPT
// kind, UPGR_PTNUM set or number): `path` the fetched file, `file_name` its
// name for the single-file kinds. Switches the hardware watchdog on again at
// the end. 1 when the voice was installed, else 0.
int UploadPromptImage(const char* path, const char* file_name);

