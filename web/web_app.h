// The web application behind the server: page variables, the management
// forms, the log page, the greeting list, upload and download error pages,
// greeting and prompt services and the stored web-server port.
#pragma once
#include <cstdint>
#include <string>

#include "web/http_server.h"
#include "web/web_services.h"

int32_t DefaultWebSubstCallback(HttpSubstVar* var);
int32_t DefaultWebPostCallback(HttpSocket* slot, HttpPostVars* vars);
int32_t DefaultWebFileUploadCallback(uint32_t type, uint32_t number, const char* filename, uint8_t flags,
                                     const uint8_t* data, uint32_t len);
// Restarts the board after a posted RESET; tests put a hook of their own in place.
extern void (*g_pfnWebReset)(void);

int32_t LogView(HttpSocket* slot, HttpPostVars* vars);
void Http_Reset_Log(char* buffer, int flags, int fd);
int32_t sg_del_process(HttpSocket* slot, HttpPostVars* vars);
int make_sg_file_list(void* unused, char* buffer, int size);

int make_upload_fail_msg(HttpSocket* slot);
int make_pt_sg_up_filename_fail(HttpSocket* slot);
int make_ind_pt_up_filename_fail(HttpSocket* slot);
int make_ind_sg_up_filename_fail(HttpSocket* slot);
int make_mem_fail_msg(HttpSocket* slot);
int make_wrong_filfmt_msg(HttpSocket* slot);
int make_sg_merge_err(const char* name, char* buffer, int result);

int check_sg_lang_type(int set);
int32_t qorm_count_sg_msgs(int set);
int32_t qorm_calculate_sg_total_filesize(int set);
int qorm_rm_sg_msgs(int set);
int qorm_rm_ind_sg_msg(int set, const char* name);
int qorm_rm_pt_msgs(int set);

// ReadWebServerPortNo: web/web_services.h.
void WriteWebServerPortNo(uint16_t port);
void make_http_virtual_file(void);
void remove_http_virtual_file(void);

// Writes the log template filled with the count and the three option texts
// to fd; false when the template is missing or does not fit.
bool http_write_log_form(int fd, int count, const char* s1, const char* s2, const char* s3);
// Opens /home/http/logview.tmp anew (read-write) as the slot's file.
int http_open_logview(HttpSocket* slot);

// Wrong passwords: after this many in a row, the address may not log in for
// the lockout time.
constexpr int WEB_LOGIN_MAX_FAILS = 5;
constexpr uint32_t WEB_LOGIN_LOCKOUT_SECONDS = 60;
// Wrong passwords from all addresses together: after this many in one
// window, no address may log in until the window ends.
constexpr int WEB_LOGIN_GLOBAL_MAX_FAILS = 20;
constexpr uint32_t WEB_LOGIN_GLOBAL_WINDOW_SECONDS = 60;
// Forgets every address's wrong-password count and notes (tests).
void web_login_reset(void);
// What the login page (page variable LOGINNOTE) tells an address about its
// last attempt; it stays until the address's next login attempt.
enum WebLoginNote { WEB_NOTE_NONE = 0, WEB_NOTE_WRONG, WEB_NOTE_LOCKED, WEB_NOTE_BUSY, WEB_NOTE_EXPIRED,
                    WEB_NOTE_NOT_SAVED };
void web_login_note(uint32_t addr, int note);
// The text with & < > " ' as HTML entities, at most `limit` characters (an
// entity that does not fit is left out with the rest).
std::string html_escaped(const char* text, size_t limit);
// Error page of a request whose header did not fit the receive buffer.
int make_request_too_large_msg(HttpSocket* slot);
// Error page of an upload refused because another download runs.
int make_upload_busy_msg(HttpSocket* slot);
