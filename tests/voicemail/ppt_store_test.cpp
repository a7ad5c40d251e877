// Prompt store: start-up preparation of the sets and the version files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/board.h"
#include "voicemail/ppt_store.h"
#include "voicemail/vm_services.h"

namespace fs = std::filesystem;

namespace {

// Checks how prompt sets 1 to 3 are prepared at start-up and what is read from their version
// files. /mnt/nand1/ppt holds the source sets and /mnt/nand1/msg the working ones; check_pptdir
// makes the source directories and check_pptdir_2nd then fills the working sets from them.
// check_ppt_versions reads each working set's prompt.ver into globals, so it has to run after a
// file changes and before the values are asked for.
class PromptStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Deletes whatever stands under these real paths, so the tests belong on a system whose
        // prompts may be lost.
        fs::remove_all("/mnt/nand1/msg");
        fs::remove_all("/mnt/nand1/ppt");
        fs::create_directories("/mnt/nand1/msg");
        fs::create_directories("/mnt/nand1/ppt");
    }
    static void version(int set, const std::string& text) {
        fs::create_directories("/mnt/nand1/msg/" + std::to_string(set));
        // The temporary stream closes at the end of the statement, so the text is on file before
        // check_ppt_versions reads it.
        std::ofstream("/mnt/nand1/msg/" + std::to_string(set) + "/prompt.ver") << text;
    }
};

TEST_F(PromptStore, NationsLanguagesAndDiallingCodesOfTheVersionFiles) {
    // The first two letters choose the row, and case counts: KR gives 47, kr gives 255. PN and SL
    // share id 48 but not the dialling code, so the code cannot be derived from the id. The sixth
    // character is shown as a dash, so KR123X4567 reads KR123-4567, while the short CS stays as it
    // is.
    struct Case {
        const char* file;
        uint8_t id;
        const char* lang;
        uint16_t code;
        const char* text;
    } cases[] = {
        {"KR123X4567", 47, "Korean", 0x82FF, "KR123-4567"},
        {"PN000-0001", 48, "KUWAIT", 0x675F, "PN000-0001"},
        {"SL000-0001", 48, "KUWAIT", 0x41FF, "SL000-0001"},
        {"KQ000-0002", 1, "English(US)", 0x1FFF, "KQ000-0002"},
        {"DR000-0002", 90, "Dom_Spanish", 0x1809, "DR000-0002"},
        {"kr000-0002", 255, "N/A", 0xFFFF, "kr000-0002"},
        {"AB123X4567", 255, "N/A", 0xFFFF, "AB123-4567"},
        {"CS", 89, "Russian", 0x7FFF, "CS"},
    };
    for (const auto& c : cases) {
        version(2, c.file);
        check_ppt_versions();
        EXPECT_EQ(get_nation_id(2), c.id) << c.file;
        EXPECT_EQ(g_ppt_ncode2, c.code) << c.file;
        EXPECT_STREQ(g_str_ppt2, c.text);
        char lang[16] = {};
        // Index 1 here and number 2 in get_nation_id mean the same set: this call counts from 0,
        // the other from 1.
        get_language_type(1, lang);
        EXPECT_STREQ(lang, c.lang);
    }
    // Sets without a version file.
    EXPECT_STREQ(g_str_ppt1, "NOXXXX-PPT");
    EXPECT_EQ(g_ppt_id1, 255);
    EXPECT_EQ(g_ppt_ncode3, 0xFFFF);
    char text[16];
    get_prompt_version(0, text);
    EXPECT_STREQ(text, "NO PROMPT");
    EXPECT_EQ(get_nation_id(0), 255);
    EXPECT_EQ(get_nation_id(4), 255);
    std::strcpy(text, "keep");
    // Index 3 lies past the last set and the buffer stays untouched, so a caller must preset it.
    get_language_type(3, text);
    EXPECT_STREQ(text, "keep");
}

TEST_F(PromptStore, StartUpFillsMissingWorkingSetsOnly) {
    check_pptdir();
    for (int s = 1; s <= 3; s++) EXPECT_TRUE(fs::is_directory("/mnt/nand1/ppt/" + std::to_string(s)));
    std::ofstream("/mnt/nand1/ppt/2/1.ppt") << "one";
    std::ofstream("/mnt/nand1/ppt/2/prompt.ver") << "KR000-0001";
    std::ofstream("/mnt/nand1/ppt/1/7.ppt") << "seven";
    fs::create_directories("/mnt/nand1/msg/1");  // exists, empty: stays empty
    check_pptdir_2nd();
    EXPECT_TRUE(fs::exists("/mnt/nand1/msg/2/1.ppt"));
    EXPECT_TRUE(fs::exists("/mnt/nand1/msg/2/prompt.ver"));
    EXPECT_FALSE(fs::exists("/mnt/nand1/msg/1/7.ppt"));
    // Set 3 had nothing to copy, yet its working directory is made.
    EXPECT_TRUE(fs::is_directory("/mnt/nand1/msg/3"));
}

TEST_F(PromptStore, AFirstFillCutShortIsFinishedAtTheNextStart) {
    check_pptdir();
    std::ofstream("/mnt/nand1/ppt/3/1.ppt") << "one";
    std::ofstream("/mnt/nand1/ppt/3/prompt.ver") << "SW000-0001";
    fs::create_symlink("/mnt/nand1/ppt/3/gone", "/mnt/nand1/ppt/3/2.ppt");  // its copy fails
    check_pptdir_2nd();
    EXPECT_TRUE(fs::exists("/mnt/nand1/msg/3/1.ppt"));
    EXPECT_FALSE(fs::exists("/mnt/nand1/msg/3/2.ppt"));
    std::ofstream("/mnt/nand1/msg/3/1.ppt") << "own";  // what the set has is kept
    fs::remove("/mnt/nand1/ppt/3/2.ppt");
    std::ofstream("/mnt/nand1/ppt/3/2.ppt") << "two";
    // The directory exists by now, as the empty set 1 did in the test before, but this fill was
    // left unfinished, so it has to be taken up again and only the missing 2.ppt added.
    check_pptdir_2nd();
    std::string got;
    std::ifstream("/mnt/nand1/msg/3/2.ppt") >> got;
    EXPECT_EQ(got, "two");
    std::ifstream("/mnt/nand1/msg/3/1.ppt") >> got;
    EXPECT_EQ(got, "own");
    // Complete now: later starts leave the set alone.
    fs::remove("/mnt/nand1/msg/3/2.ppt");
    check_pptdir_2nd();
    EXPECT_FALSE(fs::exists("/mnt/nand1/msg/3/2.ppt"));
}

TEST_F(PromptStore, Prompt314StandsInFor250WhereItIsMissing) {
    // Set 3 gets only 314, set 1 gets both prompts and set 2 neither, which covers the copy, the
    // refusal to overwrite and the missing source.
    for (int s = 1; s <= 3; s++) fs::create_directories("/mnt/nand1/msg/" + std::to_string(s));
    std::ofstream("/mnt/nand1/msg/3/314.ppt") << "314";
    std::ofstream("/mnt/nand1/msg/1/314.ppt") << "314";
    std::ofstream("/mnt/nand1/msg/1/250.ppt") << "own";
    copy_ppt314_to_ppt250();
    std::string got;
    std::ifstream("/mnt/nand1/msg/3/250.ppt") >> got;
    EXPECT_EQ(got, "314");
    std::ifstream("/mnt/nand1/msg/1/250.ppt") >> got;
    EXPECT_EQ(got, "own");  // never overwritten
    EXPECT_FALSE(fs::exists("/mnt/nand1/msg/2/250.ppt"));
}

TEST(PromptStoreNand, SecondFlashFromTheMountTable) {
    g_oboard_type = 1;
    check_NAND_exist();
    EXPECT_EQ(nand31_exist, 1);  // the test board has mtdblock7 on /mnt/nand31
    g_oboard_type = 0;
    // Cleared by hand, so the check below shows that board type 0 does not set the flag, not that
    // the call resets it.
    nand31_exist = 0;
    check_NAND_exist();
    EXPECT_EQ(nand31_exist, 0);
    // The board type is a global that outlives the test, so it is left at 1 and not at 0.
    g_oboard_type = 1;
}

}  // namespace
