// Prompt sets 1-3 under /mnt/nand1/msg/<set> (factory copies under
// /mnt/nand1/ppt/<set>), their version files and the nation tables.
#include "voicemail/ppt_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/lines.h"
#include "plat/plat.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"

// Keeps prompt sets 1-3 present on flash and works out which nation each one speaks. The start-up
// checks create the directories and fill a working set from its factory set. check_ppt_versions
// then reads each set's prompt.ver, looks up the first two letters of its text and stores the
// nation id and dialling code in the globals here. get_nation_id and get_language_type answer from
// those globals, so they report no nation until it has run. Paths and get_nation_id number the
// sets 1-3; the functions that take an index count from 0.
char g_str_ppt1[11], g_str_ppt2[11], g_str_ppt3[11];
uint8_t g_ppt_id1 = PPT_NO_NATION, g_ppt_id2 = PPT_NO_NATION, g_ppt_id3 = PPT_NO_NATION;
// 0xFFFF stands for no code: it is filler in all four nibbles, which no row of nation_id has.
uint16_t g_ppt_ncode1 = 0xFFFF, g_ppt_ncode2 = 0xFFFF, g_ppt_ncode3 = 0xFFFF;
// Set by check_NAND_exist on board type 1 only; other boards keep the 0.
uint8_t nand31_exist = 0;

namespace {

// Ties the two letters that open a version text to a dialling code and a language name. Example:
// "KR" has dial 0x82FF, read as 82, and id 47, which is "Korean" in tblLang.
struct NationRow {
    char code[4];
    uint16_t dial;  // BCD, trailing nibbles 0xF
    uint8_t id;     // row of tblLang
};

// Searched in order, first match wins.
constexpr NationRow nation_id[90] = {
    {"KQ", 0x1FFF, 1},  {"AR", 0x54FF, 2},  {"AS", 0x61FF, 3},  {"BR", 0x973F, 4},  {"BD", 0x880F, 5},
    {"BG", 0x32FF, 6},  {"BV", 0x591F, 7},  {"BZ", 0x55FF, 8},  {"BN", 0x673F, 9},  {"BM", 0x95FF, 10},
    {"CR", 0x237F, 11}, {"CL", 0x56FF, 12}, {"CN", 0x86FF, 13}, {"TW", 0x886F, 14}, {"CB", 0x57FF, 15},
    {"CT", 0x506F, 16}, {"CP", 0x357F, 17}, {"CZ", 0x42FF, 18}, {"DM", 0x45FF, 19}, {"ED", 0x593F, 20},
    {"EG", 0x20FF, 21}, {"EV", 0x503F, 22}, {"ET", 0x251F, 23}, {"FJ", 0x679F, 24}, {"FL", 0x358F, 25},
    {"FR", 0x33FF, 26}, {"GB", 0x241F, 27}, {"GM", 0x49FF, 28}, {"GN", 0x233F, 29}, {"GR", 0x30FF, 30},
    {"GU", 0x671F, 31}, {"GT", 0x502F, 32}, {"GY", 0x592F, 33}, {"HT", 0x509F, 34}, {"HD", 0x504F, 35},
    {"HK", 0x852F, 36}, {"ID", 0x91FF, 37}, {"IN", 0x62FF, 38}, {"IR", 0x98FF, 39}, {"IQ", 0x964F, 40},
    {"IL", 0x353F, 41}, {"IS", 0x972F, 42}, {"IT", 0x39FF, 43}, {"JP", 0x81FF, 44}, {"JD", 0x962F, 45},
    {"KN", 0x254F, 46}, {"KR", 0x82FF, 47}, {"KW", 0x965F, 48}, {"LB", 0x231F, 49}, {"LY", 0x218F, 50},
    {"LX", 0x352F, 51}, {"ML", 0x60FF, 52}, {"MT", 0x356F, 53}, {"MC", 0x52FF, 54}, {"MN", 0x377F, 55},
    {"MR", 0x212F, 56}, {"NT", 0x31FF, 57}, {"NZ", 0x64FF, 58}, {"NG", 0x234F, 59}, {"NW", 0x47FF, 60},
    {"OM", 0x968F, 61}, {"PK", 0x92FF, 62}, {"PM", 0x507F, 63}, {"PN", 0x675F, 48}, {"PG", 0x595F, 65},
    {"PR", 0x51FF, 66}, {"PP", 0x63FF, 67}, {"PL", 0x48FF, 68}, {"PT", 0x351F, 69}, {"QT", 0x974F, 70},
    {"RM", 0x40FF, 71}, {"SD", 0x966F, 72}, {"SN", 0x221F, 73}, {"SG", 0x65FF, 74}, {"SA", 0x27FF, 75},
    {"SP", 0x34FF, 76}, {"SK", 0x94FF, 77}, {"SZ", 0x268F, 78}, {"SW", 0x46FF, 79}, {"SL", 0x41FF, 48},
    {"TL", 0x66FF, 81}, {"TN", 0x216F, 82}, {"TK", 0x90FF, 83}, {"UE", 0x971F, 84}, {"UK", 0x44FF, 85},
    {"UG", 0x598F, 86}, {"VZ", 0x58FF, 87}, {"YR", 0x967F, 88}, {"CS", 0x7FFF, 89}, {"DR", 0x1809, 90},
};

// Indexed by NationRow::id, so rows must not move. Row 0 is the answer for an id outside the
// table.
constexpr char tblLang[91][15] = {
    "N/A",         "English(US)", "ARGENTINA",   "Australian", "BAHRAIN",     "BANGLADESH",
    "BELGIUM",     "BOLIVIA",     "Brazil",      "BRUNEI",     "BURMA",       "CAMEROON",
    "CHILE",       "Chinese",     "TAIWAN",      "COLOMBIA",   "COSTARICA",   "CYPRUS",
    "CZECH",       "Danish",      "ECUADOR",     "EGYPT",      "ELSALVARDOR", "ETHIOPIA",
    "FIJI",        "Finnish",     "French",      "GABON",      "German",      "GHANA",
    "GREECE",      "GUAM",        "GUATEMALA",   "GUYANA",     "HAITI",       "HONDURAS",
    "HONGKONG",    "INDIA",       "INDONESIA",   "IRAN",       "IRAQ",        "IRELAND",
    "Hebrew",      "Italian",     "Japanese",    "JORDAN",     "KENYA",       "Korean",
    "KUWAIT",      "LIBERIA",     "LIBYA",       "LUXEMBOURG", "MALAYSIA",    "MALTA",
    "MEXICO",      "MONACO",      "MOROCCO",     "Dutch",      "NEWZILAND",   "NIGERIA",
    "Norwegian",   "OMAN",        "PAKISTAN",    "PANAMA",     "PNG",         "PARAGUAY",
    "PERU",        "PHILIPPINES", "POLAND",      "Portuguess", "QUTAR",       "RUMANIA",
    "SAUDI",       "SENEGAL",     "SINGAPORE",   "SOUTHAFRICA", "Spanish",    "SRILANKA",
    "SWAZILAND",   "Swedish",     "SWITZELAND",  "THAILAND",   "TUNISIA",     "Turkish",
    "UAE",         "English(UK)", "URUGUAY",     "VENEZUELA",  "YAR",         "Russian",
    "Dom_Spanish",
};

// Goes through the nation lookup like a real version text. It finds no nation only because
// nation_id has no "NO" row, so adding one would give missing sets a nation.
constexpr const char* kNoVersion = "NOXXXX-PPT";
constexpr const char* kNoPrompt = "NO PROMPT";

bool is_dir(const std::string& p) {
    DIR* d = opendir(p.c_str());
    if (d == nullptr) return false;
    closedir(d);
    return true;
}

bool opens(const std::string& p) {
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Reads the version text of a set; false when the file is missing.
bool read_version(int index, char* text) {
    // On a false return text is left untouched, and the callers then write their own fallback. On
    // success up to ten characters and a terminator are written, so text needs 11 bytes.
    if (index < 0 || index > 2) return false;
    char path[64];
    std::snprintf(path, sizeof path, "%s/%d/prompt.ver", VS_PROMPT_DIR, index + 1);
    int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    char buf[10];
    ssize_t n = VmFileRead(fd, sizeof buf, buf);
    VmFileClose(fd);
    // A failed read counts as an empty file: the text becomes empty and the call still succeeds.
    // It also keeps a negative count out of the size given to memcpy.
    if (n < 0) n = 0;
    // A short file ends the text where the file ends.
    std::memcpy(text, buf, static_cast<size_t>(n));
    text[n] = 0;
    // The sixth character is always shown as a dash, so "KR250_PPTX" becomes "KR250-PPTX". With
    // five characters or fewer, position 5 is the terminator or lies behind it and is left alone.
    if (n > 5) text[5] = '-';
    return true;
}

struct SetRefs {
    char* text;
    uint8_t* id;
    uint16_t* code;
};
// Entry i belongs to set i + 1.
const SetRefs kSets[3] = {{g_str_ppt1, &g_ppt_id1, &g_ppt_ncode1},
                          {g_str_ppt2, &g_ppt_id2, &g_ppt_ncode2},
                          {g_str_ppt3, &g_ppt_id3, &g_ppt_ncode3}};

}  // namespace

// Compares the first two letters only. Without a match the outputs keep their values, so callers
// preset them to "none"; either pointer may be null.
bool ppt_lookup_nation(const char* code, uint16_t* dial, uint8_t* id) {
    for (const auto& r : nation_id)
        if (code[0] == r.code[0] && code[1] == r.code[1] && code[0] != 0) {
            if (dial) *dial = r.dial;
            if (id) *id = r.id;
            return true;
        }
    return false;
}

// Makes sure the three factory directories exist, perhaps empty. mkdir creates one level only, so
// their parent must already be there.
int check_pptdir(void) {
    for (int set = 1; set <= 3; set++) {
        std::string d = std::string(VS_FACTORY_PROMPT_DIR) + "/" + std::to_string(set);
        if (!is_dir(d)) mkdir(d.c_str(), 0775);
    }
    return 0;
}

namespace {

// A working set that is being filled from its factory set holds this
// marker until every factory file has landed in it, so that a fill cut short
// (full flash, power lost) is finished at the next start.
constexpr const char* kFillMarker = ".filling";

// Copies every factory file that the working set lacks (never overwriting
// one it has); true when all of them are there.
bool fill_working_set(int set, const std::string& work) {
    // Goes through the factory directory rather than a fixed list, so a new factory file needs no
    // change here.
    std::string factory = std::string(VS_FACTORY_PROMPT_DIR) + "/" + std::to_string(set);
    bool all = true;
    DIR* d = opendir(factory.c_str());
    if (d == nullptr) return true;  // no factory set: nothing to copy
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Every file of the factory set whose name has a dot in it.
        if (name[0] == '.' || name.find('.') == std::string::npos) continue;
        std::string from = factory + "/" + name, to = work + "/" + name;
        // Skipping files already present keeps a set's own prompts and lets a second run carry on
        // where the first stopped.
        if (access(to.c_str(), F_OK) == 0) continue;
        const char* argv[] = {"/bin/cp", from.c_str(), to.c_str(), nullptr};
        // A failed copy does not end the loop; the other files are still tried, and the false
        // result makes the caller keep the marker.
        if (plat_run(argv) != 0) all = false;
    }
    closedir(d);
    return all;
}

}  // namespace

// Handles three cases per set: no working directory (create, mark, fill), a directory with the
// marker (fill what is lacking), and one without it (leave alone).
int check_pptdir_2nd(void) {
    mt_printf("\r\n\r\n");
    for (int set = 1; set <= 3; set++) {
        std::string work = std::string(VS_PROMPT_DIR) + "/" + std::to_string(set);
        std::string marker = work + "/" + kFillMarker;
        if (is_dir(work)) {
            // An existing set is left as it is, unless its first fill was cut short.
            if (access(marker.c_str(), F_OK) != 0) continue;
            mt_printf(" : completing /msg/%d from /ppt/%d prompts ... ", set, set);
        } else {
            mt_printf(" make new /msg/%d directory ", set);
            mkdir(work.c_str(), 0775);
            // The marker has to exist before the first copy. Created later, a power cut in between
            // would leave a half-filled set that looks finished.
            if (int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664); fd >= 0) close(fd);
            mt_printf(" : copying from /ppt/%d prompts ... ", set);
        }
        if (fill_working_set(set, work)) {
            // Removed only after a complete fill; from then on the set is skipped at every start,
            // even if files are deleted from it.
            unlink(marker.c_str());
            mt_printf("done \r\n");
        } else {
            mt_printf("incomplete, finished at the next start \r\n");
        }
    }
    mt_printf("\r\n");
    return 0;
}

// Gives a set that lacks prompt 250 a copy of its prompt 314. A set that has 250 already, or has
// no 314 to copy, is passed over.
int copy_ppt314_to_ppt250(void) {
    for (int set = 1; set <= 3; set++) {
        // vs_prompt_path is given no size, so the paths it builds must fit in 40 bytes.
        char to[40], from[40];
        vs_prompt_path(to, set, 250);
        vs_prompt_path(from, set, 314);
        if (opens(to) || !opens(from)) continue;
        mt_printf(" command : cp %s %s\r\n", from, to);
        const char* argv[] = {"/bin/cp", from, to, nullptr};
        plat_run(argv);
    }
    return 0;
}

void check_NAND_exist(void) {
    if (g_oboard_type != 1) return;
    mt_printf("Checking NAND devices ...\r\n");
    // Cleared before the mount table is opened, so the flag reads 0 when /proc/mounts cannot be
    // read.
    nand31_exist = 0;
    FILE* f = std::fopen("/proc/mounts", "r");
    if (f == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strstr(line, "mtdblock7")) {
            nand31_exist = 1;
            break;
        }
    }
    std::fclose(f);
}

// Text needs 11 bytes: the fallback is ten characters long, as is the longest version text.
void get_ppt_version(int index, char* text) {
    if (!read_version(index, text)) std::strcpy(text, kNoVersion);
}

// Same text as get_ppt_version, except that a missing set reads "NO PROMPT".
void get_prompt_version(int index, char* text) {
    if (!read_version(index, text)) std::strcpy(text, kNoPrompt);
}

void check_ppt_versions(void) {
    // Worked out first and stored at the end, so a reader on another thread
    // sees the old or the new nation of a set, never a passing "none".
    uint8_t ids[3] = {PPT_NO_NATION, PPT_NO_NATION, PPT_NO_NATION};
    uint16_t codes[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 3; i++) {
        // The text goes straight into the global buffer; only the id and code wait for the second
        // loop.
        get_ppt_version(i, kSets[i].text);
        ppt_lookup_nation(kSets[i].text, &codes[i], &ids[i]);
    }
    for (int i = 0; i < 3; i++) {
        // The release store pairs with the acquire load in get_nation_id, which may run on another
        // thread.
        __atomic_store_n(kSets[i].id, ids[i], __ATOMIC_RELEASE);
        __atomic_store_n(kSets[i].code, codes[i], __ATOMIC_RELEASE);
    }
    mt_printf("======= prompt version =======\r\n");
    mt_printf("1] [%s]\r\n2] [%s]\r\n3] [%s]\r\n==============================\r\n\r\n", g_str_ppt1,
              g_str_ppt2, g_str_ppt3);
}

// Takes the set number 1-3, not the index 0-2; any other number gives PPT_NO_NATION.
uint8_t get_nation_id(int set) {
    if (set < 1 || set > 3) return PPT_NO_NATION;
    return __atomic_load_n(kSets[set - 1].id, __ATOMIC_ACQUIRE);
}

// A bad index leaves text as it was. Otherwise the name is copied whole, and a buffer of 15 bytes,
// the row width of tblLang, is enough for any of them.
void get_language_type(int index, char* text) {
    if (index < 0 || index > 2) return;
    uint8_t id = get_nation_id(index + 1);
    // PPT_NO_NATION is 255 and fails the range test, so a set without a nation reads "N/A".
    std::strcpy(text, id < 91 ? tblLang[id] : tblLang[0]);
}
