/*
 * Gives tests a directory that lives as long as its scratch_dir object, and a way to show that a
 * file was left alone. A test backdates the file with age, then takes a snapshot with state_of, in
 * that order since the snapshot holds the mtime; expect_unchanged later takes a second one and
 * compares.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dispvop::test {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

scratch_dir::scratch_dir(const std::string &prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the X's in place, so tmpl holds the real name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch directory");
    dir_ = tmpl;
}

scratch_dir::~scratch_dir() {
    // Passing an error_code keeps file system errors from being thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool age(const std::string &path) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    return utimensat(AT_FDCWD, path.c_str(), old, 0) == 0;
}

file_state state_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {read_file(path), st.st_size, st.st_mtim};
}

void expect_unchanged(const std::string &path, const file_state &before) {
    const file_state after = state_of(path);
    EXPECT_EQ(after.content, before.content) << path;
    EXPECT_EQ(after.size, before.size) << path;
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << path;
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << path;
}

} // namespace dispvop::test
