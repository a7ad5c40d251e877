// The FTP download starts as the upgrade command's test sees them: this
// program is linked with both wrapped (extra.cmake); each notes its call
// (tests/support/standin_calls.h) and starts nothing.
#include "tests/support/standin_calls.h"

extern "C" {
int __wrap__Z14FTPClientStartv() {
    standin_note("FTPClientStart", -1, nullptr, -1, -1);
    return 1;
}
int __wrap__Z20FTPClientPromptStartv() {
    standin_note("FTPClientPromptStart", -1, nullptr, -1, -1);
    return 1;
}
}
