// Many runs of many files, for a wake-up between the writer and the
// workers that is lost only rarely, and only where a store may pass a
// later load (as under qemu-user's translation of arm64 code). A lost
// wake-up leaves the run asleep with its output unfinished: the time limit
// of a run is far beyond what it takes. Enabled by DISPVOP_STRESS_RUNS,
// which the arm64 suite sets.
#include "files.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

using namespace dispvop::fixture;
using namespace dispvop::test;

TEST(Stress, RepeatedRunsFinish) {
    constexpr long runs = DISPVOP_STRESS_RUNS;
    if (runs <= 0)
        GTEST_SKIP() << "DISPVOP_STRESS_RUNS is 0 (the cross-arm64 preset sets it; natively, configure with "
                        "-DDISPVOP_STRESS_RUNS=N)";
    scratch_dir scratch("dispvop-stress");
    const std::string file = scratch.path("a.part");
    block_fields f = valid_for(2000);
    f.fname = name83("STRESS.DAT");
    f.bcnt = 1000;
    f.restored = {2};
    ASSERT_TRUE(write_file(file, 2000, make_block(f)));
    const result one = run(dispvop_bin, {file});
    ASSERT_EQ(one.status, 0) << one.err;

    // Enough files for several blocks of output and many wraps of the
    // window of finished reports.
    const std::vector<std::string> args(2000, file);
    std::string expected;
    for (std::size_t i = 0; i < args.size(); ++i)
        expected += one.out;
    // Every other run on a terminal, where each report is handed over and
    // written on its own: a hand-off for every file, not for every run of
    // files.
    run_options o;
    o.timeout = 20;
    for (long k = 1; k <= runs; ++k) {
        o.out = k % 2 == 0 ? stdout_to::terminal : stdout_to::capture;
        const result r = run(dispvop_bin, args, o);
        ASSERT_FALSE(r.timed_out) << "run " << k << " of " << runs << " hung after " << r.out.size() << " of "
                                  << expected.size() << " bytes";
        ASSERT_TRUE(r.out == expected && r.status == 0 && r.err.empty())
            << "run " << k << ": status " << r.status << ", " << r.out.size() << " bytes, stderr: " << r.err;
    }
}
