/*
 * Creates a unique directory by filling a template with mkdtemp, and on destruction deletes each
 * entry before removing the directory itself.
 */
#include "harness/temp_dir.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pelk_test {

TempDir::TempDir(const std::string &prefix) {
    std::string templ = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, zero-terminated buffer rather
    // than the string's storage.
    const char *p = mkdtemp(buf.data());
    path_ = p == nullptr ? std::string() : std::string(p);
}

TempDir::~TempDir() {
    DIR *dir = opendir(path_.c_str());
    if (dir != nullptr) {
        while (dirent *e = readdir(dir)) {
            // Skips every name beginning with '.', which includes . and ..
            if (e->d_name[0] != '.') {
                std::remove((path_ + "/" + e->d_name).c_str());
            }
        }
        closedir(dir);
    }
    // rmdir succeeds only once the directory is empty.
    rmdir(path_.c_str());
}

}  // namespace pelk_test
