// The e-mail test command with "*" for its password asks for it on the
// console's input line, echoed masked, and passes what was typed on.
#include <gtest/gtest.h>

#include <string>

#include "core/li_lines.h"
#include "core/par_editor.h"
#include "maint/vm_cmds.h"
#include "tests/lines/lines_fixture.h"
#include "tests/store/cmd_seam.h"

TEST(ConsolePassword, AskedMaskedWhenTheLineGivesAStar) {
    lines_setup();
    FakeLine in, echo;
    fake_open(&in, COMM_Get_Line_Free());
    fake_open(&echo, COMM_Get_Line_Free());
    ASSERT_EQ(LI_OpenInput(0, in.line, 8192, 1), 0);
    ASSERT_EQ(LI_OpenPrint(0, echo.line, 16384, 1), 0);
    seam_take();
    in.feed("s3cret\r");
    pump_input(0, &in);
    ParArgs a;
    par_parse_text(&a, "tlst 5 2 1 1 *");
    set_smtp_msg(&a);
    pump_print();
    std::string shown = echo.take();
    EXPECT_NE(shown.find("password : ******"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    auto calls = seam_take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "vsf_smtp_test");
    EXPECT_EQ(calls[0].text, "s3cret");
    LI_CloseInput(0);
    LI_ClosePrint(0);
    fake_close(&in);
    fake_close(&echo);
}
