// Configuration store: keys and values (each under 100 characters) kept in
// memory and committed to flash.
#pragma once

enum ConfigResult { CONFIG_OK = 0, CONFIG_FULL = 1, CONFIG_NOT_FOUND = 2, CONFIG_TOO_LONG = 3,
                    CONFIG_BUF_SMALL = 4 };

int ConfigGetParam(const char* key, char* buf, int size);
int ConfigSetParam(const char* key, const char* value);
int ConfigCommit(void);
