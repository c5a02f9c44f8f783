/*
 * Checks the text usage() puts in a string, once for a given invocation path and once for a null
 * or zero-length name.
 */
#include "driver.h"

#include <gtest/gtest.h>

using dispvop::usage;

TEST(Usage, BannerNamesTheInvocation) {
    std::string out;
    usage("/usr/bin/dispvop", out);
    EXPECT_EQ(out, "/usr/bin/dispvop  Ver. 0.02\n"
                   "Reports the volumes restored so far into intermediate vop files.\n"
                   "Files are only read, never changed.\n"
                   "\n"
                   "Usage:\n"
                   " /usr/bin/dispvop filename(s)\n");
}

TEST(Usage, NoInvocationNameGivesToolName) {
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        std::string out;
        usage(name, out);
        EXPECT_EQ(out.substr(0, out.find('\n')), "dispvop  Ver. 0.02");
        // The line breaks and the space pin the whole usage line, so a name with a directory
        // before it would not match.
        EXPECT_NE(out.find("\n dispvop filename(s)\n"), std::string::npos);
    }
}
