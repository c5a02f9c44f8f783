// Standard output's block: whatever is appended reaches the descriptor
// whole and in order, however large a piece, however many entries come
// without a file_done() between them, and however many long names are
// held until a block is written.
#include "output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What an output to a new file holds once `fill` has appended to it and
// the output has finished without an error.
template <typename F> std::string written(F &&fill) {
    char path[] = "/tmp/dispvop-output-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "(no file)";
    {
        dispvop::output out(fd);
        fill(out);
        EXPECT_EQ(out.finish(), 0);
    }
    std::string got;
    const int in = open(path, O_RDONLY);
    char buf[65536];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        got.append(buf, std::size_t(n));
    close(in);
    unlink(path);
    return got;
}

} // namespace

TEST(Output, PiecesLargerThanTheBlock) {
    const std::string big(3 * dispvop::output::block_size, 'a');
    const std::string got = written([&](dispvop::output &out) {
        out.append("x", 1);
        out.append(big);
        out.append("y", 1);
    });
    EXPECT_TRUE(got == "x" + big + "y") << got.size() << " bytes";
}

// Entries without a file_done() between them: names copied into the
// block, and names longer than that, held where they are.
TEST(Output, EntriesWithoutFileDone) {
    const struct {
        const char *what;
        std::size_t name_length, entries;
    } rows[] = {
        {"copied names", dispvop::output::copied_name, 40},
        {"held names", dispvop::output::copied_name + 1, 40},
    };
    for (const auto &row : rows) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < row.entries; ++i)
            names.push_back(std::string(row.name_length - 1, char('a' + i % 26)) + '/');
        const std::string outcome(1000, 'o');
        std::string want;
        for (const std::string &name : names)
            want += name + ": " + outcome;
        const std::string got = written([&](dispvop::output &out) {
            for (const std::string &name : names)
                out.append_entry(name.c_str(), outcome.data(), outcome.size());
        });
        EXPECT_TRUE(got == want) << row.what << ": " << got.size() << " bytes, not " << want.size();
    }
}
