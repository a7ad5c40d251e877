// Bundles and single voice-file uploads (see bundle.h).
#include "web/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/config.h"
#include "core/lines.h"
#include "core/registration.h"
#include "voicemail/g711.h"
#include "voicemail/vm_store.h"
#include "web/rom_archive.h"

namespace {

// Unpacks and builds bundles of web pages, prompt sets and greeting sets, and installs single
// voice files from WAV uploads. One walk, unpack_bundle, serves the three bundle kinds, with an
// UnpackSpec supplying limits, trailer and log texts. Web files go into place one at a time, while
// unpack_set collects a whole set in a staging folder before the old one is deleted. Packing runs
// the other way: the callers gather a list of sources and write_bundle streams them out. Single
// uploads pass through GetDataPoint, which checks the header, and then install_voice, which
// converts and renames.
constexpr size_t kPiece = 16384;
// A web file is written here, synced and renamed over the old one.
const std::string kWebStage = std::string("/home/http/.bundle") + MERGE_PART_SUFFIX;
constexpr const char* kGreetingFallbackDir = "/mnt/nand2";

bool trace() { return tr3_Flag.load() != 0; }


bool read_all(int fd, void* buf, size_t n) { return MergeFileRead(fd, n, buf) == ssize_t(n); }

// A bundle entry's name: a plain file name (no directory part) within the
// kind's limit.
bool bundle_name_ok(const std::string& name, size_t max) {
    // The name comes from the bundle with a stored length and may hold a NUL, which would cut the
    // path short once c_str() is used. A '/' or ".." would lead out of the target folder.
    return !name.empty() && name.size() <= max && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != "." && name != "..";
}

// Empties and removes a staging folder.
void remove_stage(const std::string& dir) {
    // Entries are unlinked, not descended into, so a subfolder would stay and make rmdir fail. A
    // folder that does not exist is no error.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
    rmdir(dir.c_str());
}

enum BundleKind { KIND_WEB, KIND_PROMPT, KIND_GREETING };

struct UnpackSpec {
    BundleKind kind;
    // With null, no entry is treated as a trailer and the walk ends by the entry count alone.
    const char* trailer;           // or null
    size_t name_max, path_max;
    bool fsync_files, remove_bundle;
    // Each of these texts may be null, and that message is then not printed. The extracted text
    // takes the bare entry name.
    const char* count_error;       // with the bundle path
    const char* open_error;        // with the target
    const char* copy_error;
    const char* extracted;
    const char* done;
};

constexpr UnpackSpec kUnpackWeb{KIND_WEB, BUNDLE_WEB_TRAILER, 255, 255, true, false, nullptr, nullptr,
                                nullptr, nullptr, nullptr};
constexpr UnpackSpec kUnpackPrompt{KIND_PROMPT,
                                   BUNDLE_PROMPT_TRAILER,
                                   255,
                                   255,
                                   true,
                                   true,
                                   " VSF Prompt File %s V File Num Read error!\r\n",
                                   " VSF Prompt %s open error from merge file \r\n",
                                   nullptr,
                                   " VSF Prompt %s is extracted from merge file \r\n",
                                   " VSF Prompt File Extract Success!\r\n"};
constexpr UnpackSpec kUnpackGreeting{KIND_GREETING,
                                     nullptr,
                                     99,
                                     99,
                                     true,
                                     true,
                                     " VSF System Greeting File %s V File Num Read error!\r\n",
                                     " VSF SG  %s open error from merge file \r\n",
                                     " VSF SG %s is not extracted from merge file \r\n",
                                     " VSF SG %s is extracted from merge file \r\n",
                                     " VSF System Greeting  File Extract Success!\r\n"};

// One unpacked file: where it was written and where it belongs.
struct Unpacked {
    std::string staged, final_path;
};

// Copies one entry's data to `target`; false on failure (the target removed).
bool copy_entry(const UnpackSpec& s, int bundle, const std::string& target, uint32_t amount, bool trailer,
                const std::string& shown) {
    MergeFd out(MergeFileOpen(target.c_str(), MERGE_OPEN_CREATE));
    if (out.fd < 0) {
        if (s.open_error) MergeFile_printf(s.open_error, shown.c_str());
        return false;
    }
    std::vector<uint8_t> buf(kPiece);
    uint32_t done = 0;
    bool ok = true;
    while (done < amount) {
        size_t n = std::min<size_t>(kPiece, amount - done);
        ssize_t got = MergeFileRead(bundle, n, buf.data());
        // An ordinary entry must deliver all its bytes, since a short read means the bundle was
        // cut off. The trailer is asked for a fixed amount and may be shorter, so there a short
        // read only ends the loop.
        if (got < 0 || (size_t(got) < n && !trailer)) {
            ok = false;
            break;
        }
        if (got > 0 && MergeFileWrite(out.fd, size_t(got), buf.data()) != got) {
            ok = false;
            break;
        }
        done += uint32_t(got);
        if (size_t(got) < n) break;  // the trailer ends with the bundle
    }
    if (ok && s.fsync_files && fsync(out.fd) != 0) ok = false;
    out.reset();
    if (!ok) {
        if (s.copy_error) MergeFile_printf(s.copy_error, shown.c_str());
        unlink(target.c_str());
    }
    return ok;
}

// Target of an entry: where it is written now and where it ends up.
bool entry_target(const UnpackSpec& s, int set, const std::string& stage, const std::string& name, Unpacked* u) {
    char path[512];
    int n;
    // Web files land in one folder, prompts in a folder per set, greetings in a shared folder with
    // the set in the name: entry 12.sys of set 2 becomes 2_12.sys there.
    if (s.kind == KIND_WEB)
        n = std::snprintf(path, sizeof path, "%s/%s", BUNDLE_WEB_DIR, name.c_str());
    else if (s.kind == KIND_PROMPT)
        n = std::snprintf(path, sizeof path, "%s/%d/%s", VS_PROMPT_DIR, set, name.c_str());
    else
        n = std::snprintf(path, sizeof path, "%s/%d_%s", VS_GREETING_DIR, set, name.c_str());
    // snprintf returns the length the whole path needs, even when it had to cut it. The limits are
    // at most 255 and the buffer holds 512, so a cut path is refused here too.
    if (n < 0 || size_t(n) > s.path_max) return false;
    u->final_path = path;
    // Web files share one staging name, so each must be renamed away before the next is written.
    // Prompt and greeting files keep their own names and can wait together.
    u->staged = s.kind == KIND_WEB ? kWebStage : stage + "/" + name;
    return true;
}

// The unpack walk of all three kinds. Web files are renamed into place one
// by one; prompt and greeting files are staged and listed in *staged.
int unpack_bundle(const UnpackSpec& s, int set, const char* bundle_path, const std::string& stage,
                  std::vector<Unpacked>* staged) {
    if (bundle_path == nullptr) return 0;
    MergeFd b(open(bundle_path, O_RDONLY | O_CLOEXEC));
    if (b.fd < 0) return 0;
    uint8_t cnt[2];
    if (!read_all(b.fd, cnt, 2)) {
        if (s.count_error) MergeFile_printf(s.count_error, bundle_path);
        return 0;
    }
    int count = merge_be16(cnt);
    for (int i = 0; i < count; i++) {
        uint8_t head[6];
        // A failure from here on returns 0 at once. Web files already renamed stay in place, while
        // staged prompt or greeting files are cleaned up by unpack_set.
        if (!read_all(b.fd, head, 6)) return 0;
        uint16_t hlen = merge_be16(head);
        uint32_t size = merge_be32(head + 2);
        // The header length covers the four size bytes and the name but not itself: for 12.sys it
        // is 10, which leaves 10 - 4 = 6 name bytes. Below 4 the subtraction would wrap to a huge
        // length, and exactly 4 gives an empty name that bundle_name_ok refuses.
        if (hlen < 4) return 0;
        std::string name(hlen - 4u, '\0');
        if (!name.empty() && !read_all(b.fd, &name[0], name.size())) return 0;
        if (!bundle_name_ok(name, s.name_max)) return 0;
        bool trailer = s.trailer != nullptr && name == s.trailer;
        uint32_t amount = trailer ? uint32_t(BUNDLE_TRAILER_BYTES) : size;
        Unpacked u;
        if (!entry_target(s, set, stage, name, &u)) return 0;
        if (s.kind == KIND_WEB) unlink(u.staged.c_str());
        if (!copy_entry(s, b.fd, u.staged, amount, trailer, u.final_path)) return 0;
        if (s.kind == KIND_WEB) {
            // The rename swaps a page in one step, so a web request finds either the old page or
            // the complete new one.
            if (rename(u.staged.c_str(), u.final_path.c_str()) != 0) {
                unlink(u.staged.c_str());
                return 0;
            }
        } else {
            staged->push_back(u);
        }
        if (s.extracted) MergeFile_printf(s.extracted, name.c_str());
        if (trailer) break;
        usleep(2);
    }
    if (s.done) MergeFile_printf("%s", s.done);
    return 1;
}

// Unpacks a prompt or greeting bundle into a staging folder and, when it is
// complete, replaces the set with it.
int unpack_set(const UnpackSpec& s, int set, const char* bundle) {
    // The staging folder lies under the base folder of its kind, because rename does not work
    // across file systems. For set 2 it is named .new2.
    const char* base = s.kind == KIND_PROMPT ? VS_PROMPT_DIR : VS_GREETING_DIR;
    std::string stage = std::string(base) + "/.new" + std::to_string(set);
    remove_stage(stage);
    int result = 0;
    std::vector<Unpacked> files;
    if (mkdir(stage.c_str(), 0755) == 0 || errno == EEXIST) result = unpack_bundle(s, set, bundle, stage, &files);
    // The old set is deleted only here, after the whole walk returned 1. Until then a failure
    // leaves it untouched and costs just the staging folder and the bundle.
    if (result == 1) {
        if (s.kind == KIND_PROMPT) {
            std::string dir = std::string(VS_PROMPT_DIR) + "/" + std::to_string(set);
            mkdir(dir.c_str(), 0755);
            qorm_rm_pt_msgs(set);
        } else {
            qorm_rm_sg_msgs(set);
        }
        // A failed rename turns the result to 0, but the loop goes on, so the other new files
        // still replace the set that is already gone.
        for (auto& f : files)
            if (rename(f.staged.c_str(), f.final_path.c_str()) != 0) result = 0;
    }
    // Runs on success and failure alike. The bundle goes in both cases too, so a failed upload has
    // to be sent again.
    remove_stage(stage);
    if (bundle) unlink(bundle);
    return result;
}

// ---- WAV ----

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool tag_is(const uint8_t* h, int off, const char* want, const char* fmt) {
    if (trace()) mt_printf(fmt, h[off], h[off + 1], h[off + 2], h[off + 3]);
    return std::memcmp(h + off, want, 4) == 0;
}

// The number of an uploaded single file: the digits before the first '.',
// after a "<set>_" prefix for greetings; -1 when it is not a number in
// [1, max].
int upload_number(const char* file_name, bool greeting, int max) {
    const char* p = file_name;
    // For greetings 2_12.wav becomes 12.wav here. The prefix digit is skipped without being
    // compared with the set, which install_single takes from the upload number.
    if (greeting && p[0] != 0 && p[1] == '_') p += 2;
    const char* dot = std::strchr(p, '.');
    // At least one and at most six characters may stand before the dot, which keeps the value at
    // 999999 or less and the int below from overflowing.
    if (dot == nullptr || dot == p || dot - p > 6) return -1;
    int v = 0;
    for (const char* c = p; c < dot; c++) {
        if (*c < '0' || *c > '9') return -1;
        v = v * 10 + (*c - '0');
    }
    // With max 499, 12.wav gives 12, while 0.wav and 500.wav both give -1.
    return v >= 1 && v <= max ? v : -1;
}

enum class Law { COPY, A_TO_U, U_TO_A };

// Copies the voice of a checked WAV file into `target` (written under a
// temporary name and renamed when complete). 1 or 0.
int install_voice(int src, const char* target, uint32_t size, Law law) {
    std::string tmp = std::string(target) + ".tmp";
    MergeFd out(MergeFileOpen(tmp.c_str(), MERGE_OPEN_CREATE));
    if (out.fd < 0) {
        if (trace()) mt_printf("dstFileOpenError[%s]\r\n", target);
        return 0;
    }
    if (trace()) {
        mt_printf("dstFileOpenSuccess[%s]\r\n", target);
        struct stat st;
        long fsize = fstat(src, &st) == 0 ? long(st.st_size) : -1;
        mt_printf("iFileSize : %ld, ulCkSize : %u \r\n", fsize, size);
    }
    std::vector<uint8_t> buf(kPiece);
    uint32_t done = 0;
    if (lseek(src, BUNDLE_WAV_HEADER, SEEK_SET) == BUNDLE_WAV_HEADER) {
        while (done < size) {
            size_t n = std::min<size_t>(kPiece, size - done);
            // The size comes from the WAV header and is not compared with the file length
            // beforehand. If the header promises 8000 bytes and 6000 follow, this read is short,
            // done stays 0, and the result is 0 with the old voice kept.
            if (MergeFileRead(src, n, buf.data()) != ssize_t(n)) break;
            for (size_t i = 0; i < n && law != Law::COPY; i++)
                buf[i] = law == Law::A_TO_U ? ConvertAtoUlaw(buf[i]) : ConvertUtoAlaw(buf[i]);
            if (MergeFileWrite(out.fd, n, buf.data()) != ssize_t(n)) break;
            done += uint32_t(n);
            usleep(10);
        }
    }
    bool ok = done == size && fsync(out.fd) == 0;
    out.reset();
    if (ok && rename(tmp.c_str(), target) == 0) return 1;
    unlink(tmp.c_str());
    return 0;
}

// The single installers: prompt (11-13) or greeting (41-43).
int install_single(int number, const char* file_name, const char* staged, bool greeting) {
    // Upload numbers encode the set: 12 is prompt set 2 and 43 is greeting set 3.
    int base = greeting ? 40 : 10;
    if (file_name == nullptr || staged == nullptr || number < base + 1 || number > base + 3) return 0;
    int set = number - base;
    if (trace()) mt_printf("iTypeValue[%d], pcFileName[%s], pcUpgradeFileName[%s]\r\n", number, file_name, staged);
    MergeFd src(open(staged, O_RDONLY | O_CLOEXEC));
    if (src.fd < 0) {
        if (trace()) mt_printf("FileOpenError[%s]\r\n", staged);
        return 0;
    }
    uint32_t size = 0;
    uint16_t tag = 0;
    // Code 4 sets a refused WAV file apart from wrong numbers, names and write errors, which give
    // 0.
    if (GetDataPoint(src.fd, &size, &tag) < 0) return 4;
    if (trace()) mt_printf("FileOpenSuccess[%s]\r\n", staged);
    int n = upload_number(file_name, greeting, greeting ? 100 : 499);
    if (n < 0) return 0;
    char target[128];
    if (greeting)
        vs_greeting_path(target, set, n);
    else
        vs_prompt_path(target, set, n);
    // Chosen from the tag in the file and the law wanted in the store. Greetings are kept as µ-law
    // when g_nation is 0x1FFF and as A-law otherwise. A file already in the wanted law is copied
    // unchanged.
    Law law;
    if (!greeting)
        law = tag == WAV_TAG_ULAW ? Law::U_TO_A : Law::COPY;  // prompts are stored A-law
    else if (g_nation == 0x1FFF)
        law = tag == WAV_TAG_ALAW ? Law::A_TO_U : Law::COPY;
    else
        law = tag == WAV_TAG_ULAW ? Law::U_TO_A : Law::COPY;
    return install_voice(src.fd, target, size, law);
}

// Writes one bundle entry: header length, size, name, the whole source.
// 0, or the number (1-5) of the step that failed.
int write_bundle_entry(int out, const char* source, const std::string& name) {
    MergeFd in(open(source, O_RDONLY | O_CLOEXEC));
    struct stat st;
    // With -1 nothing has been written yet: the source could not be opened or examined, or is too
    // long for the 32-bit size field. write_bundle then prints open_error.
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || st.st_size > 0xFFFFFFFFll) return -1;
    uint8_t head[6];
    merge_put_be16(head, uint16_t(name.size() + 4));
    merge_put_be32(head + 2, uint32_t(st.st_size));
    if (MergeFileWrite(out, 2, head) != 2) return 1;
    if (MergeFileWrite(out, 4, head + 2) != 4) return 2;
    if (MergeFileWrite(out, name.size(), name.data()) != ssize_t(name.size())) return 3;
    std::vector<uint8_t> buf;
    try {
        buf.resize(kPiece);
    } catch (const std::bad_alloc&) {
        return 4;
    }
    off_t left = st.st_size;
    while (left > 0) {
        size_t n = std::min<size_t>(kPiece, size_t(left));
        // The size already stands in the header, so exactly that many bytes must follow. A source
        // that shrinks while it is read fails with step 5, and bytes added meanwhile are left out.
        if (MergeFileRead(in.fd, n, buf.data()) != ssize_t(n) || MergeFileWrite(out, n, buf.data()) != ssize_t(n))
            return 5;
        left -= off_t(n);
    }
    return 0;
}

// Texts of a bundle writer, each with the source's path.
struct PackTexts {
    const char* open_error;
    const char* step_error;  // and the failing step
    const char* written;     // and the file's size
};
constexpr PackTexts kPackGreeting{" VSF SG Dnld  open file [%s] error \r\n", " VSF SG Dnld  merge file [%s] error - %d \r\n",
                                  " VSF SG Dnld  merge file [%s], write-%d success \r\n"};
constexpr PackTexts kPackDir{" MakeHtmlMergeFile open file [%s] error !\r\n",
                             " MakeHtmlMergeFile merge file [%s] error - %d !\r\n",
                             " MakeHtmlMergeFile merge file [%s], write-%d success !\r\n"};

struct PackSource {
    std::string path, name;
};

// Writes the count and the entries of a bundle; false after the first
// failing entry (the rest is skipped).
bool write_bundle(int out, const std::vector<PackSource>& files, const PackTexts& t) {
    uint8_t cnt[2];
    // The count is written before the first entry, which is why the callers collect the complete
    // list first.
    merge_put_be16(cnt, uint16_t(files.size()));
    if (MergeFileWrite(out, 2, cnt) != 2) return false;
    for (const auto& f : files) {
        int step = write_bundle_entry(out, f.path.c_str(), f.name);
        if (step < 0) {
            MergeFile_printf(t.open_error, f.path.c_str());
            return false;
        }
        if (step > 0) {
            MergeFile_printf(t.step_error, f.path.c_str(), step);
            return false;
        }
        struct stat st;
        MergeFile_printf(t.written, f.path.c_str(), stat(f.path.c_str(), &st) == 0 ? int(st.st_size) : 0);
        usleep(2);
    }
    return true;
}

}  // namespace

int _HttpCommonHtmlProcess(const char* bundle) {
    std::vector<Unpacked> none;
    return unpack_bundle(kUnpackWeb, 0, bundle, std::string(), &none);
}

int VSFPromptProcess(int set, const char* bundle) {
    // A set outside 1 to 3 still consumes the bundle, so the upload does not stay behind whatever
    // the outcome.
    if (set < 1 || set > 3) {
        if (bundle) unlink(bundle);
        return 0;
    }
    return unpack_set(kUnpackPrompt, set, bundle);
}

int VSF_SystemGreetingUpProcess(int number, const char* bundle) {
    int set = number - 30;
    if (set < 1 || set > 3) {
        if (bundle) unlink(bundle);
        return 0;
    }
    int result = unpack_set(kUnpackGreeting, set, bundle);
    // Reported after failures as well as successes, since unpack_set can delete the old set and
    // then fail to move the new files.
    check_sg_lang_type(set);
    return result;
}

// Returns 1 when the bundle was written, 2 for a set without greetings, 3 when the free space does
// not exceed the size of the set, and 0 for a wrong or null name or a failed write. Results 2 and
// 3 come before the target is created.
int VSF_SystemGreetingDlProcess(const char* name) {
    int set = 0;
    for (int s = 1; s <= 3 && name; s++) {
        char want[16];
        std::snprintf(want, sizeof want, "SGTYPE%d.rom", s);
        if (std::strcmp(name, want) == 0) set = s;
    }
    if (set == 0) return 0;
    MergeFile_printf("pchFilename : %s, langType : %d \r\n", name, set);
    if (qorm_count_sg_msgs(set) <= 0) return 2;
    long total = qorm_calculate_sg_total_filesize(set);
    long long free_bytes = (long long)QORM_DiskFreeSize(BUNDLE_WEB_DIR) * 1024;
    MergeFile_printf("iTotalSgSize [%ld], H[%lld]\r\n", total, free_bytes);
    if (!(total < free_bytes)) return 3;

    std::vector<PackSource> found;
    for (int n = 1; n <= 100; n++) {
        char path[64];
        std::snprintf(path, sizeof path, "%s/%d_%d.sys", VS_GREETING_DIR, set, n);
        const char* dir = VS_GREETING_DIR;
        if (access(path, R_OK) != 0) {
            std::snprintf(path, sizeof path, "%s/%d_%d.sys", kGreetingFallbackDir, set, n);
            dir = kGreetingFallbackDir;
            if (access(path, R_OK) != 0) continue;
        }
        // The set prefix is dropped from the stored name. entry_target puts one back on upload, so
        // a bundle taken from set 1 can be loaded into set 3.
        PackSource f{path, std::to_string(n) + ".sys"};
        MergeFile_printf(" VSF SG Dnld  Add file [%s/%s] \r\n", dir, f.name.c_str());
        found.push_back(f);
    }
    char target[128];
    std::snprintf(target, sizeof target, "%s/%s", BUNDLE_WEB_DIR, name);
    MergeFd out(MergeFileOpen(target, MERGE_OPEN_CREATE));
    if (out.fd < 0) {
        MergeFile_printf(" VSF SG Dnld  open Target file [%s] error \r\n", target);
        return 0;
    }
    bool ok = write_bundle(out.fd, found, kPackGreeting);
    if (ok && fsync(out.fd) != 0) ok = false;
    out.reset();
    if (!ok) {
        MergeFile_printf("VSF System Greeting Dnld write Target file [%s] filenum [%d fail !\r\n", target,
                         int(found.size()));
        unlink(target);
        return 0;
    }
    MergeFile_printf("VSF Sytem Greeting Dnld write Target file [%s] filenum [%d] success !\r\n", target,
                     int(found.size()));
    return 1;
}

// Checks fixed offsets instead of walking the chunks, so just one layout passes: fmt at 12, fact
// at 38, data at 50, voice from 58 on. A WAV file with a shorter header or additional chunks
// before the data gives -1. The outputs are set on the way and are valid only when 58 is returned.
int GetDataPoint(int fd, uint32_t* data_size, uint16_t* tag) {
    uint8_t h[BUNDLE_WAV_HEADER];
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0 || !read_all(fd, h, sizeof h)) return -1;
    if (!tag_is(h, 0, "RIFF", "RckID[%c%c%c%c]\r\n")) return -1;
    if (!tag_is(h, 8, "WAVE", "WckID[%c%c%c%c]\r\n")) return -1;
    if (!tag_is(h, 12, "fmt ", "FmtckID[%c%c%c%c]\r\n")) return -1;
    uint16_t fmt = le16(h + 20);
    if (trace()) mt_printf("wFormatTag[%x]\r\n", fmt);
    if (fmt != WAV_TAG_ALAW && fmt != WAV_TAG_ULAW) return -1;
    if (tag) *tag = fmt;
    if (trace()) mt_printf("nSamplesPerSec[%08x]\r\n", le32(h + 24));
    if (le32(h + 24) != 8000) return -1;
    if (trace()) mt_printf("nAvgBytesPerSec[%08x]\r\n", le32(h + 28));
    // 8000 samples of one byte give 8000 bytes per second for a single channel. A stereo file
    // would state 16000 and is refused here, although the channel count itself is not read.
    if (le32(h + 28) != 8000) return -1;
    if (trace()) mt_printf("wBitsPerSample[%04x]\r\n", le16(h + 34));
    if (le16(h + 34) != 8) return -1;
    if (trace()) mt_printf("cbSize[%04x]\r\n", le16(h + 36));
    if (le16(h + 36) != 0) return -1;
    if (!tag_is(h, 38, "fact", "FactckID[%c%c%c%c]\r\n")) return -1;
    if (data_size) *data_size = le32(h + 54);
    if (!tag_is(h, 50, "data", "datackID[%c%c%c%c]\r\n")) return -1;
    if (trace()) mt_printf("file_size[%d]\r\n", int(le32(h + 54)));
    return BUNDLE_WAV_HEADER;
}

int VSF_IndPptMsgProcess(int number, const char* file_name, const char* staged) {
    return install_single(number, file_name, staged, false);
}

int VSF_IndSgMsgProcess(int number, const char* file_name, const char* staged) {
    int result = install_single(number, file_name, staged, true);
    if (number >= 41 && number <= 43) check_sg_lang_type(number - 40);
    return result;
}

int MakeHtmlMergeFile(const char* dir, const char* bundle, int kind) {
    if (dir == nullptr || bundle == nullptr) {
        MergeFile_printf(" MakeHtmlMergeFile [D:%lx F:%lx] Pointer error !\r\n", (unsigned long)(uintptr_t)dir,
                         (unsigned long)(uintptr_t)bundle);
        return 0;
    }
    MergeFile_printf(" MakeHtmlMergeFile [D:%s F:%s] !\r\n", dir, bundle);
    const char* trailer = kind == 1 ? BUNDLE_PROMPT_TRAILER : BUNDLE_WEB_TRAILER;
    std::vector<PackSource> files;
    bool has_trailer = false;
    DIR* d = opendir(dir);
    if (d == nullptr) {
        MergeFile_printf(" MakeHtmlMergeFile open dir [%s] error !\r\n", dir);
        return 0;
    }
    while (struct dirent* e = readdir(d)) {
        std::string path = std::string(dir) + "/" + e->d_name;
        struct stat st;
        // Leaves out folders, which include . and .., and the bundle itself when it lies in the
        // packed directory. That is a plain text comparison, so dir and bundle must spell the path
        // the same way.
        if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || path == bundle) continue;
        MergeFile_printf(" MakeHtmlMergeFile Add file [%s] !\r\n", e->d_name);
        if (std::strcmp(e->d_name, trailer) == 0) has_trailer = true;
        files.push_back({path, e->d_name});
    }
    closedir(d);
    // The target is created after the directory has been read, so a new bundle does not list
    // itself.
    MergeFd out(MergeFileOpen(bundle, MERGE_OPEN_CREATE));
    if (out.fd < 0) {
        MergeFile_printf(" MakeHtmlMergeFile open Target file [%s] error !\r\n", bundle);
        return 0;
    }
    bool ok = write_bundle(out.fd, files, kPackDir);
    // This entry is not included in the count at the start of the bundle. It carries 100 bytes, a
    // short text padded with zeros, and its header length is 14 for prompt.ver and 16 for
    // zHtmlEnd.dat.
    if (ok && !has_trailer) {
        uint8_t head[6];
        size_t tlen = std::strlen(trailer);
        merge_put_be16(head, uint16_t(tlen + 4));
        merge_put_be32(head + 2, 100);
        char data[100] = {0};
        std::snprintf(data, sizeof data, "%s %s", kind == 1 ? "KQ38E" : "KQ37D", "____");
        int step = 0;
        if (MergeFileWrite(out.fd, 2, head) != 2)
            step = 6;
        else if (MergeFileWrite(out.fd, 4, head + 2) != 4)
            step = 7;
        else if (MergeFileWrite(out.fd, tlen, trailer) != ssize_t(tlen))
            step = kind == 1 ? 8 : 9;
        else if (MergeFileWrite(out.fd, sizeof data, data) != ssize_t(sizeof data))
            step = 10;
        if (step) {
            MergeFile_printf(" MakeHtmlMergeFile merge final file error - %d !\r\n", step);
            ok = false;
        }
    }
    if (ok && fsync(out.fd) != 0) ok = false;
    out.reset();
    if (!ok) {
        unlink(bundle);
        return 0;
    }
    MergeFile_printf(" MakeHtmlMergeFile write Target file [%s] success !\r\n", bundle);
    return 1;
}

int PrcoessThirdparty(const char* path, int length) {
    if (path == nullptr) return 0;
    MergeFd f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return 0;
    uint8_t buf[100];
    int done = 0;
    while (done < length) {
        ssize_t n = read(f.fd, buf, std::min<size_t>(sizeof buf, size_t(length - done)));
        if (n <= 0) break;
        done += int(n);
    }
    return 0;
}

int UploadPromptImage(const char* path, const char* file_name) {
    // Both texts start zeroed, so a setting that is not filled in becomes 0 through atoi and ends
    // at Not Supported.
    char kind_text[100] = {0}, num_text[100] = {0};
    if (ConfigGetParam("UPGR_PROMPT", kind_text, sizeof kind_text) == 0)
        MergeFile_printf("UPGR_PROMPT by config :: %s\n", kind_text);
    if (ConfigGetParam("UPGR_PTNUM", num_text, sizeof num_text) == 0)
        MergeFile_printf("UPGR_PROMPT Number by config :: %s\n", num_text);
    int kind = std::atoi(kind_text), n = std::atoi(num_text);
    int result = 0;
    const char* name = file_name ? file_name : "";
    // The configured number is turned into the one each installer expects: 2 stays 2 for kind 1
    // and becomes 12 for kind 2, 42 for kind 3 and 32 for kind 5. The installers refuse numbers
    // out of range.
    switch (kind) {
        case 1:
            result = VSFPromptProcess(n, path);
            if (result == 1) send_prompt_version_event();
            if (path) unlink(path);
            MergeFile_printf("remove original file[%s]\r\n", path ? path : "");
            break;
        case 2:
            result = VSF_IndPptMsgProcess(n + 10, name, path);
            if (path) unlink(path);
            if (trace()) mt_printf("remove original file[%s]\r\n", path ? path : "");
            break;
        case 3:
            if (trace()) mt_printf("VSF_IndSgMsgProcess\r\n");
            result = VSF_IndSgMsgProcess(n + 40, name, path);
            if (path) unlink(path);
            if (trace()) mt_printf("remove original file[%s]\r\n", path ? path : "");
            break;
        case 5:
            result = VSF_SystemGreetingUpProcess(n + 30, path);
            if (path) unlink(path);
            break;
        default: MergeFile_printf("Not Supported \r\n"); break;
    }
    watchdog_enable();
    // Collapses other codes, such as 4 for a refused WAV file, to 0.
    return result == 1 ? 1 : 0;
}
