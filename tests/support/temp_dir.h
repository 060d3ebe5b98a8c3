// temp_dir.h — where tests make their throw-away directories: under $TMPDIR when it is set (as
// `./run bench` and many CI runners set it), else /tmp.
#pragma once

#include <stdlib.h>

#include <string>

namespace morvell::test {

// TempPattern: a mkdtemp template "<TMPDIR or /tmp>/<prefix>-XXXXXX".
inline std::string TempPattern(const char* prefix) {
    const char* root = getenv("TMPDIR");
    std::string dir = root && *root ? root : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + prefix + "-XXXXXX";
}

}  // namespace morvell::test
