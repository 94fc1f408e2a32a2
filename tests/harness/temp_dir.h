// A fresh directory under /tmp for the life of the object: ranks running as processes
// leave their results in it as numbered files.  The destructor removes the files in it
// and the directory itself (sub-directories are not expected).
#ifndef PELK_TESTS_HARNESS_TEMP_DIR_H
#define PELK_TESTS_HARNESS_TEMP_DIR_H

#include <string>

namespace pelk_test {

class TempDir {
public:
    // The directory is /tmp/<prefix>XXXXXX; path() is empty when it could not be made.
    explicit TempDir(const std::string &prefix);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // The path of the file numbered `index` in the directory.
    std::string File(int index) const { return path_ + "/" + std::to_string(index); }

private:
    std::string path_;
};

}  // namespace pelk_test

#endif
