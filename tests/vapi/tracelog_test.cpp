// Trace lines of the DSP library go to print line 0 with the same cut as
// error lines, and only at or above the module's threshold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VAPI/common/ut/ut.h"
#include "core/li_lines.h"

namespace {
std::vector<std::string> drain_line0() {
    std::vector<std::string> out;
    uint8_t buf[LI_TEXT_MAX];
    for (;;) {
        int n = LI_GetStringPrn(0, buf);
        if (n <= 0) break;
        out.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return out;
}
}  // namespace

TEST(UtTrace, ThresholdAndCutOnPrintLine) {
    LI_PrnInitialize(0);
    if (LI_GetPrintLine(0) < 0) {
        ASSERT_EQ(LI_OpenPrint(0, 0, 16384, 0), 0);
    }
    drain_line0();
    UT_InitLog();
    UT_Log(GTL, 1, "hidden at the start thresholds\r\n");
    UT_Log(APPITF, 7, "level seven\r\n");
    UT_SetDebugLevel(0, 1);
    UT_Log(GTL, 1, "%s|", std::string(149, 'a').c_str());  // 150 characters
    UT_Log(GTL, 1, "%s|", std::string(150, 'b').c_str());  // 151: dropped
    UT_Log(UT, 2, "shown\r\n");
    UT_SetDebugLevel(0, 7);
    UT_CloseLog();
    std::vector<std::string> got = drain_line0();
    EXPECT_EQ(got, (std::vector<std::string>{"level seven\r\n", std::string(149, 'a') + "|", "shown\r\n"}));
}
