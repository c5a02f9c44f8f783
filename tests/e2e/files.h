// Scratch directories and file snapshots for the end-to-end tests.
#ifndef DISPVOP_TEST_FILES_H
#define DISPVOP_TEST_FILES_H

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace dispvop::test {

// The whole contents of a file ("" if it cannot be read).
std::string read_file(const std::string &path);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class scratch_dir {
public:
    explicit scratch_dir(const std::string &prefix);
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &dir() const { return dir_; }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// What a run could change about a file: contents, size and mtime.
struct file_state {
    std::string content;
    off_t size = 0;
    timespec mtime{};
};

// Gives the file an old modification time, so that any write would show.
bool age(const std::string &path);

file_state state_of(const std::string &path);

// Adds a test failure for each way the file differs from `before`.
void expect_unchanged(const std::string &path, const file_state &before);

} // namespace dispvop::test

#endif
