// input_files.cpp
#include "input_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>

#include <common/Base64.h>
#include "der.h"

namespace morvell {

bool ReadAll(const std::string& path, std::string* out) {
    out->clear();
    const bool stdin_ = path == "-";
    const int fd = stdin_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!stdin_) ::close(fd);
        errno = EISDIR;
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) out->reserve(size_t(st.st_size));
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    const int read_errno = errno;
    if (!stdin_) ::close(fd);
    errno = read_errno;
    return ok;
}

namespace {

bool DecodeBase64(const char* text, size_t size, std::vector<uint8_t>* der) {
    der->assign(size + 1, 0);
    int capacity = int(der->size());
    if (!Base64Decode(text, int(size), der->data(), &capacity)) {
        SecureZeroMemory(der->data(), der->size());
        der->clear();
        return false;
    }
    der->resize(size_t(capacity));
    return true;
}

bool IsOneElement(const std::vector<uint8_t>& bytes) {
    platform::der::Reader in(bytes.data(), bytes.size());
    return !bytes.empty() && in.SkipElement() && in.empty();
}

}  // namespace

bool PemBody(const std::string& text, const std::string& label, std::vector<uint8_t>* der) {
    der->clear();
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    size_t b = text.find(begin);
    if (b == std::string::npos) return false;
    b += begin.size();
    const size_t e = text.find(end, b);
    return e != std::string::npos && DecodeBase64(text.data() + b, e - b, der);
}

bool DerFromText(const std::string& contents, std::initializer_list<const char*> labels,
                 std::vector<uint8_t>* der) {
    der->assign(contents.begin(), contents.end());
    if (IsOneElement(*der)) return true;
    for (const char* label : labels)
        if (contents.find(std::string("-----BEGIN ") + label + "-----") != std::string::npos)
            return PemBody(contents, label, der) && IsOneElement(*der);
    if (contents.find("-----BEGIN ") != std::string::npos) {
        der->clear();
        return false;
    }
    return DecodeBase64(contents.data(), contents.size(), der) && IsOneElement(*der);
}

}  // namespace morvell
