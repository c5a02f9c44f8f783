// A flakyfs file system (tests/fusefs/flakyfs.cpp) mounted for one test:
// files pass through to a backing directory, the first flush of a file
// after a write to it fails with EIO, whichever of its names (hard or
// symbolic links) it was written and closed through, and every flush is
// logged by the name the file was opened by (through a symbolic link, the
// name it leads to).
#ifndef DISPVOP_TEST_FLAKY_MOUNT_H
#define DISPVOP_TEST_FLAKY_MOUNT_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace dispvop::test {

class flaky_mount {
public:
    // Mounts DIR/mnt serving DIR/backing, with files named slow* delayed
    // by `delay_us` on every request. DIR must exist.
    explicit flaky_mount(const std::string &dir, long delay_us = 1000);
    // Unmounts and ends the file system's process, whatever state it is in.
    ~flaky_mount();
    flaky_mount(const flaky_mount &) = delete;
    flaky_mount &operator=(const flaky_mount &) = delete;

    // Why nothing is mounted (fuse3 missing at build time, no /dev/fuse,
    // the mount failed); empty when it is.
    const std::string &missing() const { return missing_; }

    // A file as the tool sees it, through the mount, and the same file in
    // the backing directory, where the test makes and reads it.
    std::string mounted(const std::string &name) const { return mnt_ + "/" + name; }
    std::string backing(const std::string &name) const { return backing_ + "/" + name; }

    // The file system's process, which a test may stop and continue.
    pid_t pid() const { return pid_; }

    // The results ("ok", "EIO") of the flushes of descriptors opened by
    // `name`, in order.
    std::vector<std::string> flushes(const std::string &name) const;

private:
    bool is_mounted() const;

    std::string dir_, backing_, mnt_, log_;
    pid_t pid_ = -1;
    std::string missing_;
};

} // namespace dispvop::test

#endif
