// key_search.cpp
//
// The search never holds a key in the clear in this process: the keys are read and every
// needle is made in a forked child, which hands the needles over masked. A haystack is masked
// the same way before it is searched, so the needles' own bytes and their temporaries can
// never be what a memory scan finds.
#include "key_search.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace morvell::test {

namespace {

constexpr unsigned char kMask = 0xa5;

std::string Masked(std::string s) {
    for (char& c : s) c = char((unsigned char)c ^ kMask);
    return s;
}

std::string Hex(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The Base64 characters that depend on the key's bytes alone when it starts `shift` bytes
// into a group of three.
std::string Base64Interior(const std::string& key, size_t shift) {
    std::string text = ReferenceBase64Encode(std::string(shift, '\0') + key);
    size_t begin = shift ? 4 : 0;
    size_t end = text.size() - ((shift + key.size()) % 3 ? 4 : 0);
    return text.substr(begin, end - begin);
}

std::string Normalised(const std::string& hay) {
    std::string s;
    s.reserve(hay.size());
    for (char c : hay)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0' && c != '\\' && c != '"')
            s += c;
    return s;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void PutField(std::string* out, const std::string& s) {
    uint32_t n = (uint32_t)s.size();
    out->append((const char*)&n, sizeof n);
    out->append(s);
}

bool GetField(const std::string& in, size_t* at, std::string* s) {
    uint32_t n = 0;
    if (*at + sizeof n > in.size()) return false;
    memcpy(&n, in.data() + *at, sizeof n);
    *at += sizeof n;
    if (*at + n > in.size()) return false;
    *s = in.substr(*at, n);
    *at += n;
    return true;
}

struct PrivateKey {
    std::string container;
    int spec = 0;
    std::string le;
};

// In the child: the keys, their needles (masked), and a check that the search finds each key
// in keys.db itself and in a haystack that hides it in every text form at once.
std::string ChildNeedles(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out;
    std::vector<PrivateKey> keys;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT c.name, k.spec, k.private_key FROM container_keys k "
                               "JOIN containers c ON c.id = k.container "
                               "WHERE k.private_key IS NOT NULL ORDER BY c.id, k.spec",
                               -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                PrivateKey k;
                k.container = (const char*)sqlite3_column_text(st, 0);
                k.spec = sqlite3_column_int(st, 1);
                k.le.assign((const char*)sqlite3_column_blob(st, 2),
                            (size_t)sqlite3_column_bytes(st, 2));
                keys.push_back(k);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);

    std::vector<Needle> needles;
    for (const PrivateKey& k : keys) {
        std::string be(k.le.rbegin(), k.le.rend());
        std::string name = k.container + "/" + std::to_string(k.spec);
        for (const auto& [order, bytes] :
             {std::pair<const char*, std::string>{"LE", k.le}, {"BE", be}}) {
            std::string tag = name + " " + order;
            needles.push_back({tag + " raw", Masked(bytes), false});
            needles.push_back({tag + " hex-lower", Masked(Hex(bytes, false)), true});
            needles.push_back({tag + " hex-upper", Masked(Hex(bytes, true)), true});
            for (size_t shift = 0; shift < 3; ++shift)
                needles.push_back({tag + " base64+" + std::to_string(shift),
                                   Masked(Base64Interior(bytes, shift)), true});
        }
    }

    // Self-check: every key is found in the database file, and every text form is found when
    // hidden in lines, spaces and UTF-16.
    bool found_in_file = !keys.empty();
    std::string file = Slurp(path) + Slurp(path + "-wal");
    for (const PrivateKey& k : keys)
        if (file.find(k.le) == std::string::npos) found_in_file = false;
    bool found_in_text = true;
    for (const Needle& n : needles) {
        if (!n.text) continue;
        std::string plain = Masked(n.bytes), hidden = "xy";
        for (size_t i = 0; i < plain.size(); ++i) {
            hidden += plain[i];
            hidden += '\0';  // UTF-16LE
            if (i % 7 == 6) hidden += "\r\n ";
        }
        if (FindNeedle(hidden, {n}).empty()) found_in_text = false;
    }

    out += found_in_file && found_in_text ? 'Y' : 'N';
    PutField(&out, std::to_string(keys.size()));
    for (const PrivateKey& k : keys) PutField(&out, k.container + "/" + std::to_string(k.spec));
    for (const Needle& n : needles) {
        PutField(&out, n.what);
        PutField(&out, n.bytes);
        out += n.text ? 'T' : 'R';
    }
    return out;
}

}  // namespace

KeyNeedles ReadKeyNeedles(const std::string& keys_db) {
    KeyNeedles result;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string out = ChildNeedles(keys_db);
        _exit(WriteAll(p[1], out) ? 0 : 1);
    }
    ::close(p[1]);
    std::string in;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) in.append(buf, (size_t)n);
    ::close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (in.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
    result.self_check = in[0] == 'Y';
    size_t at = 1;
    std::string count;
    if (!GetField(in, &at, &count)) return result;
    for (long i = 0, c = std::stol(count); i < c; ++i) {
        std::string name;
        if (!GetField(in, &at, &name)) return result;
        result.keys.push_back(name);
    }
    while (at < in.size()) {
        Needle needle;
        if (!GetField(in, &at, &needle.what) || !GetField(in, &at, &needle.bytes) ||
            at >= in.size())
            return result;
        needle.text = in[at++] == 'T';
        result.needles.push_back(needle);
    }
    return result;
}

std::string FindNeedle(const std::string& hay, const std::vector<Needle>& needles) {
    std::string masked = Masked(hay);
    std::string text = Masked(Normalised(hay));
    for (const Needle& n : needles) {
        const std::string& where = n.text ? text : masked;
        if (!n.bytes.empty() && where.find(n.bytes) != std::string::npos) return n.what;
    }
    return "";
}

std::vector<MemoryHit> ScanOwnMemory(const std::vector<Needle>& needles) {
    std::vector<MemoryHit> hits;
    const size_t kChunk = 1 << 20, kOverlap = 64;
    void* mapped = mmap(nullptr, kChunk + kOverlap, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return hits;
    auto* buf = static_cast<unsigned char*>(mapped);
    const uintptr_t own_begin = (uintptr_t)buf, own_end = own_begin + kChunk + kOverlap;
    int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);

    // The mappings, read whole first: reading them changes the heap.
    std::vector<std::string> lines;
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) lines.push_back(line);
    }
    std::vector<std::string> raw;
    for (const Needle& n : needles)
        if (!n.text) raw.push_back(n.bytes);

    for (const std::string& line : lines) {
        unsigned long begin = 0, end = 0;
        char perms[8] = {};
        if (sscanf(line.c_str(), "%lx-%lx %7s", &begin, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
            continue;
        if (begin < own_end && own_begin < end) continue;
        // Sanitizer shadow and allocator reservations: terabytes of mostly untouched pages
        // whose bytes are shadow values, never data.
        if (end - begin > (16ul << 30)) continue;
        for (unsigned long at = begin; at < end; at += kChunk) {
            size_t want = std::min<unsigned long>(kChunk + kOverlap, end - at);
            ssize_t got = pread(mem, buf, want, (off_t)at);
            if (got <= 0) continue;
            for (ssize_t i = 0; i < got; ++i) buf[i] ^= kMask;
            for (size_t r = 0; r < raw.size(); ++r) {
                const std::string& needle = raw[r];
                const unsigned char* from = buf;
                size_t left = (size_t)got;
                while (const void* f = memmem(from, left, needle.data(), needle.size())) {
                    size_t off = (size_t)((const unsigned char*)f - buf);
                    if (off < kChunk || at + kChunk >= end) {
                        std::string what;
                        for (const Needle& n : needles)
                            if (!n.text && n.bytes == needle) what = n.what;
                        hits.push_back({at + off, what, line});
                    }
                    from = (const unsigned char*)f + 1;
                    left = (size_t)got - (size_t)(from - buf);
                }
            }
            memset(buf, 0, (size_t)got);
        }
    }
    if (mem >= 0) ::close(mem);
    munmap(mapped, kChunk + kOverlap);
    return hits;
}

}  // namespace morvell::test
