// The off-board ROM archive builder (see romtool.h). It writes archives
// through the board's own writer (MergeFile) and signs them (MergeFileSign).
#include "hosted/romtool/romtool.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "web/rom_archive.h"

namespace {

// Builds a ROM archive from TYPE:PATH entries given as arguments or in list files. romtool_run
// parses every entry through parse_entry before it touches the disk, then compresses the gz ones
// into a scratch directory and fills one row of a MergeFileList for each. MergeFile writes the
// archive from that table, and MergeFileSign signs it unless --unsigned was given. Scratch files
// are removed at the end, after a failure too.
struct TypeName {
    const char* name;
    uint16_t type;
};
constexpr TypeName kTypes[] = {
    {"boot", MERGE_TYPE_BOOTLOADER}, {"bootapp", MERGE_TYPE_BOOTAPP}, {"msp", MERGE_TYPE_MSP},
    {"csp", MERGE_TYPE_CSP},         {"web", MERGE_TYPE_WEB_BUNDLE},  {"app", MERGE_TYPE_APP_ROM},
    {"etc", MERGE_TYPE_ETC_FILE},    {"dev", MERGE_TYPE_DEV_FILE},    {"kernel", MERGE_TYPE_KERNEL},
    {"script", MERGE_TYPE_SCRIPT},   {"tar", MERGE_TYPE_TAR},
};

// One parsed entry. devno is meaningful only when dev is set.
struct Entry {
    uint16_t type = 0;
    std::string path, name, tag;
    bool gz = false;
    bool dev = false;
    unsigned devno[4] = {0, 0, 0, 0};
};

// Keeps empty parts, so "web:x:" gives a third, empty part that parse_entry rejects as an unknown
// option. An empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

bool parse_uint(const std::string& s, unsigned max, unsigned* v) {
    // Five characters at most, so strtoul cannot overflow before the range check.
    if (s.empty() || s.size() > 5) return false;
    char* end = nullptr;
    unsigned long n = std::strtoul(s.c_str(), &end, 10);
    if (*end != 0 || n > max) return false;
    *v = unsigned(n);
    return true;
}

bool parse_entry(const std::string& spec, Entry* e, std::string* err) {
    // A colon always separates, so a path that contains one cannot be given.
    auto parts = split(spec, ':');
    if (parts.size() < 2 || parts[1].empty()) {
        *err = "entry \"" + spec + "\": TYPE:PATH expected";
        return false;
    }
    unsigned t = 0;
    // The type may be a number from 0 to 10 or one of the names in kTypes. A word such as "web"
    // fails here and is matched below.
    bool known = parse_uint(parts[0], 10, &t);
    for (const auto& k : kTypes)
        if (parts[0] == k.name) {
            t = k.type;
            known = true;
        }
    if (!known) {
        *err = "entry \"" + spec + "\": unknown type " + parts[0];
        return false;
    }
    e->type = uint16_t(t);
    e->path = parts[1];
    for (size_t i = 2; i < parts.size(); i++) {
        const std::string& o = parts[i];
        if (o == "gz") {
            e->gz = true;
        } else if (o.compare(0, 5, "name=") == 0) {
            e->name = o.substr(5);
        } else if (o.compare(0, 4, "tag=") == 0 && o.size() <= 8) {
            e->tag = o.substr(4);
        } else if (o.compare(0, 4, "dev=") == 0) {
            auto n = split(o.substr(4), '.');
            e->dev = n.size() == 4;
            for (size_t k = 0; e->dev && k < 4; k++) e->dev = parse_uint(n[k], 255, &e->devno[k]);
            if (!e->dev) {
                *err = "entry \"" + spec + "\": dev=BM.Bm.CM.Cm with numbers 0-255 expected";
                return false;
            }
        } else {
            *err = "entry \"" + spec + "\": unknown option " + o;
            return false;
        }
    }
    if (e->gz && e->type == MERGE_TYPE_DEV_FILE) {
        // The name field's last four bytes carry either the size or the device numbers.
        *err = "entry \"" + spec + "\": dev entries cannot be compressed";
        return false;
    }
    if (e->dev && e->type != MERGE_TYPE_DEV_FILE) {
        *err = "entry \"" + spec + "\": dev= is for dev entries only";
        return false;
    }
    // The name field has 20 bytes. When its last four carry other data, 15 characters are allowed,
    // which leaves byte 15 as a zero terminator.
    size_t room = (e->gz || e->type == MERGE_TYPE_DEV_FILE) ? 15 : 20;
    size_t slash = e->path.rfind('/');
    std::string own = e->path.substr(slash == std::string::npos ? 0 : slash + 1);
    // Etc and dev entries are named by the source's file name, so that is what gets measured;
    // other types use the name= text, which may be empty.
    const std::string& shown = (e->type == MERGE_TYPE_ETC_FILE || e->type == MERGE_TYPE_DEV_FILE) ? own : e->name;
    if (shown.size() > room) {
        *err = "entry \"" + spec + "\": name \"" + shown + "\" longer than " + std::to_string(room) + " characters";
        return false;
    }
    return true;
}

// Compresses `src` into `dst` as one gzip stream; its size, or -1.
long gzip_file(const std::string& src, const std::string& dst) {
    std::ifstream in(src, std::ios::binary);
    if (!in) return -1;
    gzFile gz = gzopen(dst.c_str(), "wb9");
    if (gz == nullptr) return -1;
    std::vector<char> buf(65536);
    long total = 0;
    bool ok = true;
    // The last read usually comes up short and ends the loop, with gcount giving its true length:
    // a file of 70000 bytes arrives as 65536 and then 4464. The total counts bytes before
    // compression.
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        std::streamsize n = in.gcount();
        if (n > 0 && gzwrite(gz, buf.data(), unsigned(n)) != int(n)) ok = false;
        total += long(n);
    }
    // gzclose writes out what is still buffered, so a full disk may show only here.
    if (gzclose(gz) != Z_OK) ok = false;
    return ok ? total : -1;
}

}  // namespace

// Returns 0 on success, 1 for bad arguments and 2 when the work itself fails.
int romtool_run(const std::vector<std::string>& args) {
    std::string out, key = ZELK_DEV_ROM_KEY, work;
    bool sign = true;
    std::vector<std::string> specs;
    auto usage = [](const std::string& why) {
        std::fprintf(stderr,
                     "zelk-romtool: %s\nusage: zelk-romtool -o OUT [-k KEY.pem | --unsigned] [-w WORKDIR] [-l LIST] "
                     "TYPE:PATH[:gz][:name=N][:tag=T][:dev=BM.Bm.CM.Cm]...\n",
                     why.c_str());
        return 1;
    };
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // An option that needs a value but stands last falls through to the "unknown option"
        // branch.
        bool has_value = i + 1 < args.size();
        if (a == "-o" && has_value) {
            out = args[++i];
        } else if (a == "-k" && has_value) {
            key = args[++i];
        } else if (a == "-w" && has_value) {
            work = args[++i];
        } else if (a == "--unsigned") {
            sign = false;
        } else if (a == "-l" && has_value) {
            std::ifstream lf(args[++i]);
            if (!lf) return usage("cannot read list " + args[i]);
            for (std::string line; std::getline(lf, line);) {
                // Everything from '#' on is dropped, even inside a path: "web:/a.bin  # note"
                // becomes "web:/a.bin". List lines are entries only, never options.
                size_t h = line.find('#');
                if (h != std::string::npos) line.resize(h);
                while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
                size_t b = line.find_first_not_of(" \t");
                if (b != std::string::npos) specs.push_back(line.substr(b));
            }
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else {
            specs.push_back(a);
        }
    }
    if (out.empty()) return usage("no output archive (-o)");
    // Each entry takes one row of the fixed-size list, so this bound has to hold before the rows
    // are filled.
    if (specs.size() > MERGE_LIST_ROWS) return usage("at most 50 entries");

    std::vector<Entry> entries(specs.size());
    for (size_t i = 0; i < specs.size(); i++) {
        std::string err;
        if (!parse_entry(specs[i], &entries[i], &err)) return usage(err);
    }

    // Scratch space: the writer's temporary file and the compressed copies.
    char tmpl[] = "/tmp/zelk-romtool-XXXXXX";
    std::string scratch = work;
    bool own_scratch = work.empty();
    if (own_scratch) {
        // mkdtemp writes the chosen name into tmpl, which therefore has to be a writable array. A
        // directory given with -w is neither created nor removed here.
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("zelk-romtool: scratch directory");
            return 2;
        }
        scratch = tmpl;
    }
    auto list = std::make_unique<MergeFileList>();
    // Names and tags are copied without terminators, so the zero fill is what pads them.
    std::memset(list.get(), 0, sizeof *list);
    std::snprintf(list->output, sizeof list->output, "%s", out.c_str());
    std::vector<std::string> made;
    int rc = 0;
    for (size_t i = 0; i < entries.size() && rc == 0; i++) {
        Entry& e = entries[i];
        std::string src = e.path;
        if (e.gz) {
            // Same file name as the source: etc and dev entries are named by it.
            std::string dir = scratch + "/gz" + std::to_string(i);
            mkdir(dir.c_str(), 0700);
            src = dir + "/" + e.path.substr(e.path.rfind('/') == std::string::npos ? 0 : e.path.rfind('/') + 1);
            long size = gzip_file(e.path, src);
            // Noted before the result is checked, so a half-written copy is removed too. The file
            // goes in ahead of its directory, because the clean-up runs in this order and a
            // directory has to be empty to be removed.
            made.push_back(src);
            made.push_back(dir);
            if (size < 0) {
                std::fprintf(stderr, "zelk-romtool: cannot compress %s\n", e.path.c_str());
                rc = 2;
                break;
            }
            // Bytes 16 to 19 hold the uncompressed size, big-endian: 70000 is stored as 00 01 11
            // 70.
            merge_put_be32(reinterpret_cast<uint8_t*>(list->name[i]) + 16, uint32_t(size));
        }
        if (src.size() >= sizeof list->path[i] || src.find('/') == std::string::npos) {
            // The writer names etc and dev entries by the text after the last '/'.
            src = "./" + src;
        }
        std::snprintf(list->path[i], sizeof list->path[i], "%s", src.c_str());
        list->type[i] = e.type;
        list->storage[i] = e.gz ? MERGE_STORE_GZIP : 0;
        std::memcpy(list->tag[i], e.tag.data(), std::min<size_t>(e.tag.size(), 4));
        // The cap of 16 protects the size just stored: name= on an etc entry is not measured by
        // parse_entry and could otherwise run over it.
        std::memcpy(list->name[i], e.name.data(), std::min<size_t>(e.name.size(), e.gz ? 16 : 20));
        // Written after the name, so the device numbers win bytes 16 to 19.
        for (int k = 0; k < 4 && e.dev; k++) list->name[i][16 + k] = char(e.devno[k]);
    }
    if (rc == 0 && MergeFile(list.get(), int(entries.size()), scratch.c_str()) != 1) {
        std::fprintf(stderr, "zelk-romtool: cannot write %s\n", out.c_str());
        rc = 2;
    }
    if (rc == 0 && sign) {
        if (MergeFileSign(out.c_str(), key.c_str()) != 1) {
            std::fprintf(stderr, "zelk-romtool: cannot sign with %s (an Ed25519 private key in PEM)\n", key.c_str());
            // Without a signature the archive is deleted, so that a failed run does not leave an
            // unsigned one behind.
            unlink(out.c_str());
            rc = 2;
        } else if (key == ZELK_DEV_ROM_KEY) {
            std::fprintf(stderr, "zelk-romtool: %s signed with the DEVELOPMENT key\n", out.c_str());
        }
    }
    for (auto it = made.begin(); it != made.end(); ++it) remove(it->c_str());
    // Works only on an empty directory, hence after the loop above.
    if (own_scratch) rmdir(scratch.c_str());
    return rc;
}
