// Web, prompt and greeting bundles, the WAV check and the single prompt and
// greeting installers, with WAV files made by sox.
#include <gtest/gtest.h>

#include <dirent.h>

#include "core/board.h"
#include "core/config.h"
#include "core/mainapp.h"
#include "plat/plat.h"
#include "rom_support.h"
#include "tests/channel/tx_events.h"
#include "voicemail/vm_store.h"
#include "web/bundle.h"

namespace {

// Builds upload bundles and WAV files, passes them to the prompt, greeting and web unpackers and
// the single-voice installers, and checks which files and events result. bundle_of turns a list of
// these entries into bundle bytes, with a count or size that may be made wrong on purpose. The
// tests write the bytes to /tmp, call the installer and read the sets back from /mnt/nand1.
// BundleTest empties those sets and the event queue before each test, since both outlive a test.
// InstallTest builds on it and compares stored voice with what sox makes of the same WAV.
struct BEntry {
    std::string name;
    std::string data;
    long size_field = -1;  // -1: the data's size
};

// Each entry is a 2-byte name length plus 4, a 4-byte data size, the name and the data, all
// numbers big-endian. A 5-letter name is thus written as 9. A count of -1 stands for the true
// number of entries.
std::string bundle_of(const std::vector<BEntry>& es, int count = -1) {
    Bytes b;
    put_be(b, count < 0 ? es.size() : size_t(count), 2);
    for (auto& e : es) {
        put_be(b, e.name.size() + 4, 2);
        put_be(b, e.size_field < 0 ? e.data.size() : size_t(e.size_field), 4);
        b.insert(b.end(), e.name.begin(), e.name.end());
        b.insert(b.end(), e.data.begin(), e.data.end());
    }
    return std::string(b.begin(), b.end());
}

// A missing directory is simply skipped. unlink does not remove directories, so subdirectories
// stay.
void clear_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    // Names that start with a dot are passed over: "." and "..", and hidden names as well.
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

// Path of greeting n of a set in the store: set 2, greeting 5 is /mnt/nand1/stg/2_5.sys.
std::string sg(int set, int n) { return "/mnt/nand1/stg/" + std::to_string(set) + "_" + std::to_string(n) + ".sys"; }

int sox(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"/usr/bin/sox"};
    // The pointers refer to the strings in args, which live until plat_run returns. The list has
    // to end with a null pointer.
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return plat_run(argv.data());
}

// The greeting presence events (0x21) queued since the last call.
std::vector<Bytes> presence_events() {
    // Taking the events empties the queue, so events of other types are dropped here and a second
    // call sees only what came later.
    std::vector<Bytes> out;
    for (auto& e : take_tx_events())
        if (e.type == 0x21) out.push_back(e.body);
    return out;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The results of mkdir are ignored because the directories may exist from an earlier test.
        // Set 3 of the prompts is prepared along with 1 and 2.
        mkdir("/mnt/nand1/stg", 0755);
        mkdir("/mnt/nand1/msg", 0755);
        clear_dir("/mnt/nand1/stg");
        for (int s = 1; s <= 3; s++) {
            std::string d = "/mnt/nand1/msg/" + std::to_string(s);
            mkdir(d.c_str(), 0755);
            clear_dir(d);
        }
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");  // the control board the events go to
        // Throws away events queued before the test, which would otherwise be counted by its first
        // presence check.
        take_tx_events();
    }
};

TEST_F(BundleTest, GreetingSetPackedAndUploadedAsAnotherSet) {
    write_file(sg(1, 5), "\xD5\xD5\xD5");
    ASSERT_EQ(VSF_SystemGreetingDlProcess("SGTYPE1.rom"), 1);
    // The text is split after \x03 because a following 5 would be read as part of the hex number.
    // The length 16 (2 + 2 + 4 + 5 + 3) is given since the string contains zero bytes.
    const std::string want("\x00\x01\x00\x09\x00\x00\x00\x03" "5.sys\xD5\xD5\xD5", 16);
    EXPECT_EQ(read_file("/home/http/SGTYPE1.rom"), want);
    // Three results are told apart: 1 for a packed set, 2 for an empty one, which writes no file,
    // and 0 for a set number that does not exist.
    EXPECT_EQ(VSF_SystemGreetingDlProcess("SGTYPE3.rom"), 2);
    EXPECT_FALSE(exists("/home/http/SGTYPE3.rom"));
    EXPECT_EQ(VSF_SystemGreetingDlProcess("SGTYPE4.rom"), 0);

    // uploaded as set 2 it replaces set 2
    write_file(sg(2, 9), "old");
    write_file("/tmp/up.rom", want);
    Console con;
    // The upload number is 30 plus the set, so 32 replaces set 2 although the bundle was packed
    // from set 1.
    EXPECT_EQ(VSF_SystemGreetingUpProcess(32, "/tmp/up.rom"), 1);
    EXPECT_EQ(read_file(sg(2, 5)), "\xD5\xD5\xD5");
    EXPECT_FALSE(exists(sg(2, 9)));
    EXPECT_FALSE(exists("/tmp/up.rom"));
    EXPECT_NE(con.take().find(" VSF SG 5.sys is extracted from merge file \r\n"), std::string::npos);
    auto ev = presence_events();
    ASSERT_EQ(ev.size(), 1u);
    Bytes body(33, 0);
    body[0] = 2;
    body[2] = 1 << 5;  // greeting 5: word 0, bit 5
    EXPECT_EQ(ev[0], body);

    // a bundle that fails half way leaves the set as it was
    write_file("/tmp/up.rom", bundle_of({{"7.sys", "seven"}, {"8.sys", "eight"}}, 3));
    // The count says three but only two entries follow. The two good ones must not show up in the
    // set, and the hidden directory .new2 must be gone too.
    EXPECT_EQ(VSF_SystemGreetingUpProcess(32, "/tmp/up.rom"), 0);
    EXPECT_EQ(read_file(sg(2, 5)), "\xD5\xD5\xD5");
    EXPECT_FALSE(exists(sg(2, 7)));
    EXPECT_FALSE(exists("/mnt/nand1/stg/.new2"));
    EXPECT_FALSE(exists("/tmp/up.rom"));
    EXPECT_EQ(presence_events().size(), 1u) << "reported whatever the result";
    // Names that would leave the set's directory, have no text or contain a directory. Each has to
    // fail the bundle before it changes the set.
    for (const char* bad : {"../5.sys", "", "a/5.sys"}) {
        write_file("/tmp/up.rom", bundle_of({{bad, "x"}}));
        EXPECT_EQ(VSF_SystemGreetingUpProcess(32, "/tmp/up.rom"), 0) << bad;
        EXPECT_TRUE(exists(sg(2, 5)));
    }

    // entries 1 and 72 uploaded as number 33
    write_file("/tmp/up.rom", bundle_of({{"1.sys", "one"}, {"72.sys", "seventy-two"}}));
    EXPECT_EQ(VSF_SystemGreetingUpProcess(33, "/tmp/up.rom"), 1);
    EXPECT_EQ(read_file(sg(3, 1)), "one");
    EXPECT_EQ(read_file(sg(3, 72)), "seventy-two");

    // packing takes a greeting from the second flash when the store lacks it
    mkdir("/mnt/nand2", 0755);
    // Greeting 9 of set 3 exists in the second flash only. The pack must merge it with greetings 1
    // and 72 from the store, which the upload as set 1 then shows.
    write_file("/mnt/nand2/3_9.sys", "nine");
    ASSERT_EQ(VSF_SystemGreetingDlProcess("SGTYPE3.rom"), 1);
    // The upload deletes its input, so a copy is used and the packed file in /home/http stays.
    write_file("/tmp/up.rom", read_file("/home/http/SGTYPE3.rom"));
    EXPECT_EQ(VSF_SystemGreetingUpProcess(31, "/tmp/up.rom"), 1);
    EXPECT_EQ(read_file(sg(1, 9)), "nine");
    EXPECT_EQ(read_file(sg(1, 72)), "seventy-two");
    EXPECT_FALSE(exists(sg(1, 5))) << "set 1 replaced";
    unlink("/mnt/nand2/3_9.sys");
}

TEST_F(BundleTest, PromptBundleStopsAtItsTrailer) {
    write_file("/mnt/nand1/msg/1/150.ppt", "old prompt");
    std::vector<BEntry> es;
    for (int i = 1; i <= 99; i++) es.push_back({std::to_string(i) + ".ppt", "p" + std::to_string(i)});
    std::string ver(250, 'v');
    // Ten characters replace ten, so the text keeps its length of 250, more than the 200 bytes
    // that will be stored.
    ver.replace(0, 10, "KQ38E-PPT1");
    // The size field says 10 while 250 bytes follow. A reader that trusted the field would take
    // the next entry's header from the middle of the text.
    es.push_back({"prompt.ver", ver, 10});
    es.push_back({"200.ppt", "after the trailer"});
    // The count of 120 is higher than the 101 entries present. It does no harm because reading
    // stops at prompt.ver.
    write_file("/tmp/pp.rom", bundle_of(es, 120));
    Console con;
    EXPECT_EQ(VSFPromptProcess(1, "/tmp/pp.rom"), 1);
    EXPECT_EQ(read_file("/mnt/nand1/msg/1/99.ppt"), "p99");
    EXPECT_EQ(read_file("/mnt/nand1/msg/1/prompt.ver"), ver.substr(0, 200)) << "200 bytes, whatever the size says";
    EXPECT_FALSE(exists("/mnt/nand1/msg/1/200.ppt"));
    EXPECT_FALSE(exists("/mnt/nand1/msg/1/150.ppt")) << "the set was replaced";
    EXPECT_FALSE(exists("/tmp/pp.rom"));
    EXPECT_NE(con.take().find(" VSF Prompt File Extract Success!\r\n"), std::string::npos);

    // a trailer at the end of the bundle yields what is left
    write_file("/tmp/pp.rom", bundle_of({{"3.ppt", "three"}, {"prompt.ver", "0123456789"}}));
    // Only 10 bytes remain after the trailer's name, fewer than 200, and the short read counts as
    // success.
    EXPECT_EQ(VSFPromptProcess(2, "/tmp/pp.rom"), 1);
    EXPECT_EQ(read_file("/mnt/nand1/msg/2/prompt.ver"), "0123456789");

    // a failed bundle keeps the old prompts
    write_file("/tmp/pp.rom", bundle_of({{"4.ppt", "four"}, {"..", "x"}}));
    // 4.ppt is good and comes first, yet it must not appear: the old set is replaced only after
    // the entire bundle was accepted.
    EXPECT_EQ(VSFPromptProcess(2, "/tmp/pp.rom"), 0);
    EXPECT_EQ(read_file("/mnt/nand1/msg/2/3.ppt"), "three");
    EXPECT_FALSE(exists("/mnt/nand1/msg/2/4.ppt"));
    EXPECT_FALSE(exists("/tmp/pp.rom"));
    // A single byte cannot hold the 2-byte count, so the error text is the one for the number of
    // files.
    write_file("/tmp/pp.rom", "\x01");
    Console con2;
    EXPECT_EQ(VSFPromptProcess(2, "/tmp/pp.rom"), 0);
    EXPECT_NE(con2.take().find(" VSF Prompt File /tmp/pp.rom V File Num Read error!\r\n"), std::string::npos);
}

TEST_F(BundleTest, WebBundlesFromTheWriterAndFromAnArchive) {
    mkdir("/tmp/pages", 0755);
    clear_dir("/tmp/pages");
    write_file("/tmp/pages/a.htm", "<p>a</p>");
    write_file("/tmp/pages/b.css", "b {}");
    // A subdirectory among the pages has to be left out, and the count below must remain 2.
    mkdir("/tmp/pages/sub", 0755);
    ASSERT_EQ(MakeHtmlMergeFile("/tmp/pages", "/tmp/web.bnd", 0), 1);
    std::string b = read_file("/tmp/web.bnd");
    EXPECT_EQ(merge_be16(reinterpret_cast<const uint8_t*>(b.data())), 2) << "only the files are counted";
    // 0x10 is the 12 letters of zHtmlEnd.dat plus 4, and 0x64 is 100 data bytes: 10 of text and 90
    // zeros. The first part is 2 + 4 + 12 = 18 bytes long.
    std::string trailer = std::string("\x00\x10\x00\x00\x00\x64zHtmlEnd.dat", 18) + "KQ37D ____" + std::string(90, '\0');
    EXPECT_EQ(b.substr(b.size() - trailer.size()), trailer);
    // Removed so that the page read after unpacking is known to come from this bundle.
    unlink("/home/http/a.htm");
    EXPECT_EQ(_HttpCommonHtmlProcess("/tmp/web.bnd"), 1);
    EXPECT_EQ(read_file("/home/http/a.htm"), "<p>a</p>");
    EXPECT_EQ(read_file("/home/http/b.css"), "b {}");
    EXPECT_FALSE(exists("/home/http/zHtmlEnd.dat")) << "the appended trailer lies after the counted entries";
    EXPECT_TRUE(exists("/tmp/web.bnd")) << "the web unpacker leaves its bundle";
    // The last argument chooses the trailer: 0 writes zHtmlEnd.dat for web pages, 1 writes
    // prompt.ver for prompts.
    ASSERT_EQ(MakeHtmlMergeFile("/tmp/pages", "/tmp/ppt.bnd", 1), 1);
    EXPECT_NE(read_file("/tmp/ppt.bnd").find(std::string("prompt.verKQ38E ____")), std::string::npos);
    EXPECT_EQ(MakeHtmlMergeFile("/tmp/none", "/tmp/x.bnd", 0), 0);

    // an archive's web bundle (type 4) with a trailer before a further entry
    trust_only({&board_key()});
    TEntry e;
    e.type = MERGE_TYPE_WEB_BUNDLE;
    e.tag = "AB12";
    // Here the trailer is one of the three counted entries and another page follows it. Unpacking
    // ends at the trailer, so d.htm is never made and its bytes end up in zHtmlEnd.dat.
    e.data = bytes_of(bundle_of({{"c.htm", "c"}, {"zHtmlEnd.dat", "end"}, {"d.htm", "d"}}));
    write_bytes("/home/http/up.rom", archive_of({e}));
    Console con;
    EXPECT_EQ(DeMergeFile("/home/http", "/home/http/up.rom", 1), 1);
    EXPECT_EQ(read_file("/home/http/c.htm"), "c");
    EXPECT_EQ(read_file("/home/http/zHtmlEnd.dat").substr(0, 3), "end") << "the trailer takes what follows";
    EXPECT_FALSE(exists("/home/http/d.htm"));
    // The bundle is first put in a file named after its tag, which must be gone after unpacking.
    EXPECT_FALSE(exists("/home/http/KQ37DAB12.rom"));
    EXPECT_NE(con.take().find("DeMerge:: Merged File [/home/http/KQ37DAB12.rom] extract success \r\n"),
              std::string::npos);
    // a tag that cannot stand in a file name
    e.tag = std::string("/\0.", 3);
    // Of the four tag places, "/" and the zero byte become "_", the dot stays and the unfilled
    // last one becomes "_" too, which gives "__._" in the file name checked below.
    e.data = bytes_of(bundle_of({{"e.htm", "e"}}));
    write_bytes("/home/http/up.rom", archive_of({e}));
    EXPECT_EQ(DeMergeFile("/home/http", "/home/http/up.rom", 1), 1);
    EXPECT_EQ(read_file("/home/http/e.htm"), "e");
    EXPECT_FALSE(exists("/home/http/KQ37D__._.rom"));
}

// WAV files made by sox: a one-second tone in the given encoding.
std::string make_wav(const std::string& path, const std::vector<std::string>& encoding) {
    // -n means no input file. sox applies the format options to the file named after them, so the
    // encoding has to stand before path. The sweep from 300 to 3000 Hz gives varied samples.
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), encoding.begin(), encoding.end());
    args.insert(args.end(), {"-c", "1", path, "synth", "1", "sine", "300-3000"});
    EXPECT_EQ(sox(args), 0);
    return path;
}

// Returns the offset of the voice data in the file, or -1 when the format or the layout is not
// accepted.
int wav_check(const std::string& path, uint32_t* size, uint16_t* tag) {
    int fd = open(path.c_str(), O_RDONLY);
    int rc = GetDataPoint(fd, size, tag);
    close(fd);
    return rc;
}

TEST(Wav, OnlyEightBitG711At8000HzInTheBoardsLayout) {
    uint32_t size = 0;
    uint16_t tag = 0;
    // 58 is the length of the headers: 12 for RIFF, 26 for the format chunk, 12 for "fact" and 8
    // for the head of "data". One second at 8000 one-byte samples gives the size 8000.
    EXPECT_EQ(wav_check(make_wav("/tmp/a.wav", {"-r", "8000", "-e", "a-law", "-b", "8"}), &size, &tag), 58);
    EXPECT_EQ(tag, 6);
    EXPECT_EQ(size, 8000u);
    EXPECT_EQ(wav_check(make_wav("/tmp/u.wav", {"-r", "8000", "-e", "u-law", "-b", "8"}), &size, &tag), 58);
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(wav_check(make_wav("/tmp/pcm.wav", {"-r", "8000", "-e", "signed", "-b", "16"}), &size, &tag), -1);
    EXPECT_EQ(wav_check(make_wav("/tmp/a16k.wav", {"-r", "16000", "-e", "a-law", "-b", "8"}), &size, &tag), -1);
    // another chunk between "fact" and "data"
    std::string a = read_file("/tmp/a.wav");
    // The extra chunk goes in at 50, just before the head of "data". The file is still valid WAV,
    // but the board expects its voice at a fixed place and refuses it.
    write_file("/tmp/list.wav", a.substr(0, 50) + std::string("LIST\x04\x00\x00\x00info", 12) + a.substr(50));
    EXPECT_EQ(wav_check("/tmp/list.wav", &size, &tag), -1);
    // Forty bytes end inside the "fact" chunk, so the head of "data" cannot be read.
    write_file("/tmp/short.wav", a.substr(0, 40));
    EXPECT_EQ(wav_check("/tmp/short.wav", &size, &tag), -1);
}

// Installed voice against sox's conversion of the same WAV: sox decodes and
// re-encodes, the board converts code to code with the G.711 tables, so a
// sample may differ by one quantisation step (never more, never in sign).
::testing::AssertionResult same_voice(const std::string& got, const std::string& sox_out, bool alaw) {
    if (got.size() != sox_out.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << sox_out.size();
    size_t same = 0;
    for (size_t i = 0; i < got.size(); i++) {
        int x = uint8_t(got[i]), y = uint8_t(sox_out[i]);
        if (alaw) {
            // A-law inverts every other bit. Undoing this makes neighbouring steps neighbouring
            // numbers: 0xD4 and 0xD7 become 0x81 and 0x82. µ-law codes need no such step.
            x ^= 0x55;
            y ^= 0x55;
        }
        if (x == y) same++;
        if (std::abs(x - y) > 1)
            return ::testing::AssertionFailure() << "sample " << i << ": " << x << " against " << y;
    }
    // At least four fifths must be equal, 6400 of 8000 samples. This catches a conversion that is
    // off by one step throughout, which the check in the loop would let pass.
    if (same * 5 < got.size() * 4) return ::testing::AssertionFailure() << "only " << same << " samples equal";
    return ::testing::AssertionSuccess();
}

class InstallTest : public BundleTest {
protected:
    // The nation decides the law for greetings and is shared by the program, so it is set back for
    // the tests that follow.
    void TearDown() override { g_nation = 0x82FF; }
    // sox writes the samples without any header, so the result can be compared with a stored file
    // byte by byte.
    static std::string raw(const std::string& wav, const char* law) {
        std::string out = std::string("/tmp/raw.") + law;
        EXPECT_EQ(sox({wav, "-D", "-t", law, out}), 0);  // no dither: one code for one code
        return read_file(out);
    }
};

TEST_F(InstallTest, VoiceIsStoredInTheLawOfItsKind) {
    std::string a = make_wav("/tmp/a.wav", {"-r", "8000", "-e", "a-law", "-b", "8"});
    std::string u = make_wav("/tmp/u.wav", {"-r", "8000", "-e", "u-law", "-b", "8"});
    g_nation = 0x82FF;  // an A-law nation
    // 42 is 40 plus set 2, and the greeting number is what follows the underscore: "3_07.wav" is
    // stored as greeting 7.
    EXPECT_EQ(VSF_IndSgMsgProcess(42, "3_07.wav", u.c_str()), 1);
    EXPECT_TRUE(same_voice(read_file(sg(2, 7)), raw(u, "al"), true)) << "µ-law greeting stored A-law";
    EXPECT_EQ(presence_events().size(), 1u);
    // Prompts use 10 plus the set, and the stored file takes the ending .ppt.
    EXPECT_EQ(VSF_IndPptMsgProcess(11, "15.wav", u.c_str()), 1);
    EXPECT_TRUE(same_voice(read_file("/mnt/nand1/msg/1/15.ppt"), raw(u, "al"), true));
    g_nation = 0x1FFF;  // the µ-law nation
    EXPECT_EQ(VSF_IndPptMsgProcess(12, "15.wav", a.c_str()), 1);
    // With the laws equal nothing is converted: the stored file must be the WAV from byte 58 on,
    // to the last bit, even in the µ-law nation.
    EXPECT_TRUE(read_file("/mnt/nand1/msg/2/15.ppt") == read_file(a).substr(58)) << "prompts stay A-law";
    EXPECT_EQ(VSF_IndSgMsgProcess(43, "4.wav", a.c_str()), 1);
    EXPECT_TRUE(same_voice(read_file(sg(3, 4)), raw(a, "ul"), false)) << "A-law greeting stored µ-law";
    EXPECT_EQ(VSF_IndSgMsgProcess(43, "5.wav", u.c_str()), 1);
    EXPECT_TRUE(read_file(sg(3, 5)) == read_file(u).substr(58));
}

TEST_F(InstallTest, BadNamesAndFilesLeaveTheOldVoice) {
    std::string a = make_wav("/tmp/a.wav", {"-r", "8000", "-e", "a-law", "-b", "8"});
    std::string pcm = make_wav("/tmp/pcm.wav", {"-r", "8000", "-e", "signed", "-b", "16"});
    write_file(sg(1, 7), "old");
    // An unsuitable WAV format returns 4, while a bad name, set number or file returns 0, so a
    // caller can tell the two apart.
    EXPECT_EQ(VSF_IndSgMsgProcess(41, "7.wav", pcm.c_str()), 4);
    // In order: number zero, a leading letter, no ending, a number too high, nothing after the
    // underscore and a minus sign.
    for (const char* name : {"0.wav", "x7.wav", "7", "101.wav", "1_.wav", "-7.wav"})
        EXPECT_EQ(VSF_IndSgMsgProcess(41, name, a.c_str()), 0) << name;
    EXPECT_EQ(VSF_IndSgMsgProcess(44, "7.wav", a.c_str()), 0);
    EXPECT_EQ(VSF_IndPptMsgProcess(14, "7.wav", a.c_str()), 0);
    EXPECT_EQ(VSF_IndPptMsgProcess(11, "7.wav", "/tmp/none.wav"), 0);
    // a WAV whose data size says more than the file holds
    std::string t = read_file(a);
    // Changes the third byte of the little-endian data size at offset 54, raising it from 8000
    // (0x1F40) to 0x101F40, far more than the file holds.
    t[56] = 0x10;
    write_file("/tmp/long.wav", t);
    EXPECT_EQ(VSF_IndSgMsgProcess(41, "7.wav", "/tmp/long.wav"), 0);
    EXPECT_EQ(read_file(sg(1, 7)), "old");
    // The voice is not written straight over the old file, and a failed install must leave no
    // temporary one behind.
    EXPECT_FALSE(exists(sg(1, 7) + ".tmp"));
    EXPECT_FALSE(exists(sg(1, 0)));
}

TEST_F(InstallTest, PromptImageOfTheFtpDownload) {
    std::vector<BEntry> es = {{"1.ppt", "one"}, {"prompt.ver", "KQ38E-PPT2"}};
    write_file("/tmp/38E.rom", bundle_of(es));
    write_file("/mnt/nand1/msg/3/9.ppt", "old");
    // The installer takes the kind of file from UPGR_PROMPT and the set from UPGR_PTNUM, so both
    // have to be set before the call. Kind 1 with number 3 is a prompt bundle for set 3.
    ASSERT_EQ(ConfigSetParam("UPGR_PROMPT", "1"), 0);
    ASSERT_EQ(ConfigSetParam("UPGR_PTNUM", "3"), 0);
    // Cleared first, so that the 1 seen below was set by the call.
    g_watchdog = 0;
    EXPECT_EQ(UploadPromptImage("/tmp/38E.rom", "38E"), 1);
    EXPECT_EQ(read_file("/mnt/nand1/msg/3/1.ppt"), "one");
    EXPECT_FALSE(exists("/mnt/nand1/msg/3/9.ppt"));
    EXPECT_FALSE(exists("/tmp/38E.rom"));
    EXPECT_EQ(g_watchdog.load(), 1) << "the watchdog runs again when the prompts are in";
    // a single greeting (kind 3) named by the fetched file
    std::string a = make_wav("/tmp/a.wav", {"-r", "8000", "-e", "a-law", "-b", "8"});
    ASSERT_EQ(ConfigSetParam("UPGR_PROMPT", "3"), 0);
    ASSERT_EQ(ConfigSetParam("UPGR_PTNUM", "1"), 0);
    // The greeting number comes from the second argument, not from the path: /tmp/a.wav becomes
    // greeting 12 of set 1.
    EXPECT_EQ(UploadPromptImage(a.c_str(), "12.wav"), 1);
    EXPECT_TRUE(exists(sg(1, 12)));
    EXPECT_FALSE(exists(a));
    ASSERT_EQ(ConfigSetParam("UPGR_PROMPT", "4"), 0);
    // An unknown kind returns 0.
    EXPECT_EQ(UploadPromptImage("/tmp/x", "x"), 0);
}

}  // namespace
