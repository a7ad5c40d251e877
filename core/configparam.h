// Configuration store: text keys with text values (each at most 99
// characters) held in memory and committed to flash in two alternating
// 8192-byte files, "/home/config1" and "/home/config2".
#pragma once
#include <cstdint>

#include "core/ecc_crc.h"

enum ConfigResult { CONFIG_OK = 0, CONFIG_FULL = 1, CONFIG_NOT_FOUND = 2, CONFIG_TOO_LONG = 3,
                    CONFIG_BUF_SMALL = 4 };

constexpr int CONFIG_FILE_SIZE = 8192;
constexpr int CONFIG_BLOCK = 256;
constexpr int CONFIG_MAX_TEXT = 99;          // characters of a key or a value
constexpr uint16_t CONFIG_SEQ_FIRST = 4;
constexpr uint16_t CONFIG_SEQ_LAST = 0xFEFE;  // after it comes CONFIG_SEQ_FIRST
extern const char* const g_ascConfigFile[3];  // [1] "/home/config1", [2] "/home/config2"

// Each takes the store's lock and loads the store first when nothing is loaded.
[[nodiscard]] int ConfigGetParam(const char* key, char* buf, int size);
[[nodiscard]] int ConfigSetParam(const char* key, const char* value);
// Writes the store to the file that was not loaded when it changed: 0, or -1
// when the file could not be written whole (the store in memory is kept and
// a later commit tries again). Switches watchdog pulsing off and on.
[[nodiscard]] int ConfigCommit(void);
int ConfigGetParamName(int index, char* buf, int size);

// One setting stored and committed as a whole: 0 once it is on flash; else
// the result of the refused ConfigSetParam (1 store full, 3 too long) or -1
// for a commit that failed, and the store in memory is then as it was
// before the call (the failure is not retried by a later commit).
[[nodiscard]] int ConfigSetCommit(const char* key, const char* value);
// Short text of a failed result of the calls above, for messages: "store
// full", "too long", "flash write failed"...
const char* ConfigResultText(int rc);
// Logs a failed result on print line 0 ("config : WHAT not stored (store
// full)\r\n"); gives rc.
int ConfigLogResult(const char* what, int rc);
// ConfigSetParam and ConfigCommit for settings nobody waits for: a failure
// is logged as above; the result is the one of the store.
int ConfigSetLogged(const char* key, const char* value);
int ConfigCommitLogged(void);
// Keys whose values listings of the configuration show masked (secrets).
bool ConfigIsSecretKey(const char* key);
// Writes both files empty and reboots the board.
[[noreturn]] void ConfigClearAll(void);

// The same without the lock; the caller holds it.
int _ConfigLoadFile(void);
int _ConfigGetParam(const char* key, char* buf, int size);
int _ConfigAddParam(const char* key, const char* value);
int _ConfigDeleteParam(const char* key);
int _ConfigSetParam(const char* key, const char* value);

// Wrap rule of the sequence numbers: true when a counts as newer than b.
bool ConfigSeqNewer(uint16_t a, uint16_t b);
