// Runs under the limits a batch system, a container or a network file
// system sets, and on names that reach descriptors: in each, a run of many
// files gives what one file at a time gives, bytes, messages and exit
// status alike. What one file at a time gives comes from runs of one name,
// which start no worker.
#include "control.h"
#include "driver.h"
#include "files.h"
#include "fixture.h"
#include "flaky_mount.h"
#include "output.h"
#include "pool_limits.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

constexpr long KiB = 1024, MiB = 1024 * KiB;

// The valid files "0" to "999" of the scratch directory: short names, so
// that a thousand of them take little of a small stack.
constexpr std::size_t many = 1000;

const std::string write_error = "dispvop: write error: Input/output error\n";

const std::string empty_bin = EMPTY_BIN;

// Up to n of the CPUs this test may run on.
std::vector<int> some_cpus(std::size_t n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < n; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    return cpus;
}

// What the kernel puts on a new program's stack for these arguments: each
// string and a pointer to it (8 bytes, as it counts them), in whole pages.
long stack_of(const std::vector<std::string> &args) {
    const long page = sysconf(_SC_PAGESIZE);
    long bytes = 0;
    for (const std::string &a : args)
        bytes += long(a.size()) + 1 + 8;
    return (bytes + page - 1) / page * page;
}

// `text` without the lines that start with one of `starts`.
std::string without_lines_starting(const std::string &text, const std::vector<std::string> &starts) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        const std::string line = text.substr(at, end - at);
        if (std::none_of(starts.begin(), starts.end(), [&](const std::string &s) { return line.rfind(s, 0) == 0; }))
            kept += line;
        at = end;
    }
    return kept;
}

// "VmPeak" of /proc/<pid>/status: the most address space the process has
// had, in bytes; 0 if it cannot be read.
long peak_address_space(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    long kib = 0;
    while (status >> word)
        if (word == "VmPeak:" && status >> kib)
            return kib * KiB;
    return 0;
}

std::string at_limit(std::size_t files, long limit) {
    return std::to_string(files) + " files at " + std::to_string(limit / KiB) + " KiB";
}

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        // Four valid files whose reports differ in every part; most have
        // long volume lists, as the reports of large files do.
        std::vector<unsigned> odd, first_100;
        for (unsigned v = 1; v <= 250; v += 2)
            odd.push_back(v);
        for (unsigned v = 1; v <= 100; ++v)
            first_100.push_back(v);
        const struct {
            const char *name;
            std::int32_t data, bcnt; // data / bcnt + 1 volumes
            std::vector<unsigned> restored;
            bool dtime;
        } kinds[] = {
            {"LIMITS.DAT", 2490, 10, odd, true},
            {"A.B", 1, 1, {}, false},
            {"BIG.ARC", 70000, 7, {1, 3}, true},
            {"ALL", 300, 2, first_100, false},
        };
        for (const auto &k : kinds) {
            block_fields f = valid_for(k.data);
            f.fname = name83(k.name);
            f.bcnt = k.bcnt;
            f.restored = k.restored;
            f.tstamp = k.dtime ? dispvop::tstamp_has_dtime : 0;
            kinds_.push_back(path(std::string("kind-") + k.name));
            ASSERT_TRUE(write_file(kinds_.back(), k.data, make_block(f)));
        }
        for (std::size_t i = 0; i < many; ++i)
            ASSERT_TRUE(copy_kind(i % kinds_.size(), path(std::to_string(i)), std::to_string(i)));
    }

    std::string path(const std::string &name) const { return scratch_.path(name); }

    // Makes `file` a copy of kind k, given to the tool as `name`. Copies,
    // not links: files of their own take their own time to read, as in a
    // real batch.
    bool copy_kind(std::size_t k, const std::string &file, const std::string &name) {
        same_as_[name] = kinds_.at(k);
        std::error_code ec;
        return fs::copy_file(kinds_[k], file, ec);
    }

    // The valid files "0" to "n-1", named as in the scratch directory,
    // where every run here starts.
    static std::vector<std::string> valid(std::size_t n) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < n; ++i)
            names.push_back(std::to_string(i));
        return names;
    }

    run_options in_scratch() const {
        run_options o;
        o.cwd = scratch_.dir().string();
        return o;
    }

    // What one file at a time gives for `names`, run with the descriptors,
    // standard input, environment and refused calls of `o`: each name's
    // outcome from a run of it alone, or of the file it is a copy of, once
    // per file in a test.
    result one_at_a_time(const std::vector<std::string> &names, const run_options &o) {
        result all;
        all.status = 0;
        for (const std::string &name : names) {
            const auto same = same_as_.find(name);
            const std::string alone = same == same_as_.end() ? name : same->second;
            auto known = alone_.find(alone);
            if (known == alone_.end()) {
                run_options one = in_scratch();
                one.open_files = o.open_files;
                one.stdin_closed = o.stdin_closed;
                one.env = o.env;
                one.refuse = o.refuse;
                known = alone_.emplace(alone, run(dispvop_bin, {alone}, one)).first;
            }
            const result &r = known->second;
            EXPECT_EQ(r.out.compare(0, alone.size() + 2, alone + ": "), 0) << r.out;
            all.out += name + r.out.substr(std::min(r.out.size(), alone.size()));
            all.err += r.err;
            all.status = std::max(all.status, r.status);
        }
        return all;
    }

    // The least address space, to a page, in which `program` run on `args`
    // in the scratch directory gives `want`'s output and status; 0 if it
    // does not even in 64 MiB. Address randomisation is off, so that the
    // stack takes the same room in every run.
    long lowest_limit(const std::string &program, const std::vector<std::string> &args, const result &want) {
        const long page = sysconf(_SC_PAGESIZE);
        const auto runs_in = [&](long limit) {
            run_options o = in_scratch();
            o.max_address_space = limit;
            o.no_aslr = true;
            const result r = run(program, args, o);
            return r.signal == 0 && !r.timed_out && r.status == want.status && r.out == want.out;
        };
        long fails = 256 * KiB / page, runs = 64 * MiB / page;
        if (!runs_in(runs * page))
            return 0;
        while (runs - fails > 1) {
            const long mid = fails + (runs - fails) / 2;
            (runs_in(mid * page) ? runs : fails) = mid;
        }
        return runs * page;
    }

    // The record of a run of `names` under these rules.
    std::vector<call> record_of(const std::vector<std::string> &names, const faults &f, run_options o,
                                result &r) {
        o.env = f.env(record_);
        std::remove(record_.c_str());
        r = run(dispvop_bin, names, o);
        return read_record(record_);
    }

    scratch_dir scratch_{"dispvop-limits"};
    const std::string record_ = scratch_.path("record");
    std::vector<std::string> kinds_;
    std::map<std::string, std::string> same_as_; // name -> the kind it is a copy of
    std::map<std::string, result> alone_;
};

// The line of `got` where it first differs from `want`, and the line
// wanted there.
std::string first_difference(const std::string &got, const std::string &want) {
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const auto pos = std::size_t(at.first - got.begin());
    const std::size_t from = pos == 0 ? std::string::npos : got.rfind('\n', pos - 1);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    const auto line = [start](const std::string &s) { return s.substr(start, s.find('\n', start) - start); };
    return "\n  got:  " + line(got) + "\n  want: " + line(want);
}

void expect_same(const result &r, const result &expected, const std::string &what) {
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_TRUE(r.out == expected.out) << what << ": output differs; " << r.out.size() << " bytes, not "
                                       << expected.out.size() << first_difference(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err) << what;
    EXPECT_EQ(r.status, expected.status) << what;
}

// Whether this kernel's close_range takes CLOSE_RANGE_UNSHARE (Linux 5.9),
// asked in a child so that this process's table stays as it is.

} // namespace

// A memory limit as batch systems set with ulimit -v: where memory for
// workers cannot be had, fewer of them or none, never a failed run. 8 MiB
// is about the least one file at a time runs in.
TEST_F(Limits, AddressSpace) {
    if (DISPVOP_SANITIZE || DISPVOP_TSAN)
        GTEST_SKIP() << "the sanitizer runtime reserves terabytes of shadow memory: no such limit can apply";
    if (under_qemu())
        GTEST_SKIP() << "qemu-user runs in the tool's process: the limit would bind the emulator";
    const long limits[] = {8 * MiB, 18 * MiB, 64 * MiB, 400 * MiB, 400000 * KiB};
    for (const std::size_t n : {std::size_t(1), many}) {
        const std::vector<std::string> names = valid(n);
        const result expected = one_at_a_time(names, {});
        for (const long limit : limits) {
            run_options o = in_scratch();
            o.max_address_space = limit;
            // Whether memory runs out depends on how the workers' requests
            // meet: each limit is tried more than once.
            for (int k = 0; k < 3; ++k)
                expect_same(run(dispvop_bin, names, o), expected, at_limit(n, limit));
        }
    }
}

// The least address space each run needs, found by halving: one file needs
// little more than any program of this build needs to start (an empty one
// linked as the tool is): the tool's code, a 64 KiB output block and the
// text of one report, well under 384 KiB. Many files need no more than one
// and the stack their names take; and at every limit from there up, in
// steps that the pool's allocations and its workers' stacks each cross,
// each run's output is one file at a time's. Two CPUs, so that the pool
// is whole within the steps.
TEST_F(Limits, AddressSpaceDownToTheLeast) {
    if (DISPVOP_SANITIZE || DISPVOP_TSAN)
        GTEST_SKIP() << "the sanitizer runtime reserves terabytes of shadow memory: no such limit can apply";
    if (under_qemu())
        GTEST_SKIP() << "qemu-user runs in the tool's process: the limit would bind the emulator";
    result nothing;
    nothing.status = 0;
    const long floor = lowest_limit(empty_bin, {}, nothing);
    const std::vector<std::string> one = valid(1);
    const long least = lowest_limit(dispvop_bin, one, one_at_a_time(one, {}));
    ASSERT_GT(floor, 0) << "an empty program does not start in 64 MiB";
    ASSERT_GT(least, 0) << "one file does not run in 64 MiB";
    RecordProperty("empty_program_kib", std::to_string(floor / KiB));
    RecordProperty("one_file_kib", std::to_string(least / KiB));
    // Coverage counters and unoptimised code are the build's.
    if (!DISPVOP_COVERAGE) {
        EXPECT_LE(least - floor, 384 * KiB) << "one file needs " << least / KiB << " KiB, an empty program "
                                            << floor / KiB << " KiB";
    }
    for (const std::size_t n : {many, std::size_t(100000)}) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < n; ++i)
            names.push_back(std::to_string(i % many));
        const result expected = one_at_a_time(names, {});
        const long at = least + stack_of(names);
        const long step = n == many ? 32 * KiB : MiB;
        for (long limit = at; limit <= at + 2 * MiB; limit += step) {
            run_options o = in_scratch();
            o.max_address_space = limit;
            o.no_aslr = true;
            o.cpus = some_cpus(2);
            expect_same(run(dispvop_bin, names, o), expected, at_limit(n, limit));
        }
    }
}

// Names as long as the kernel passes (131,071 bytes), and just longer than
// the output block copies: into a pipe each is written from where it is,
// on a terminal escaped into the block in parts, so that a run of them
// needs no more than one short name and their stack, and the bytes are
// the same. Alone (one at a time) and among a thousand (the pool's).
// A held name is let go once its block is written: sixteen names just
// longer than those copied come to more than a block, and a pipe gets no
// more writes than the blocks the output fills, each long name and each
// piece of a block after one a write of its own.
TEST_F(Limits, LongNamesNeedNoRoom) {
    const bool limited = !(DISPVOP_SANITIZE || DISPVOP_TSAN) && !under_qemu();
    long least = 0;
    if (limited) {
        const std::vector<std::string> one = valid(1);
        least = lowest_limit(dispvop_bin, one, one_at_a_time(one, {}));
        ASSERT_GT(least, 0);
    }
    const std::string longest(131071, '\x01');
    const std::string longer(dispvop::output::copied_name + 1, 'n');
    std::vector<std::string> few = {"0", longest, "1", longer, longest, "2"};
    std::vector<std::string> lots = valid(many);
    lots[100] = lots[700] = longest;
    lots[101] = lots[102] = longer;
    for (const std::vector<std::string> *names : {&few, &lots}) {
        const result piped = one_at_a_time(*names, {});
        // On a terminal each control byte is shown as an octal escape.
        result shown = piped;
        shown.out.clear();
        for (const char c : piped.out)
            shown.out += c == '\x01' ? std::string("\\001") : std::string(1, c);
        for (const stdout_to out : {stdout_to::capture, stdout_to::terminal}) {
            run_options o = in_scratch();
            o.out = out;
            o.max_address_space = limited ? least + stack_of(*names) : 0;
            o.no_aslr = true;
            o.cpus = some_cpus(2);
            expect_same(run(dispvop_bin, *names, o), out == stdout_to::terminal ? shown : piped,
                        std::to_string(names->size()) + " files" + (out == stdout_to::terminal ? ", terminal" : ""));
        }
    }
    std::vector<std::string> held = valid(many);
    constexpr std::size_t long_names = 16;
    static_assert(long_names * (dispvop::output::copied_name + 1) > dispvop::output::block_size);
    for (std::size_t k = 0; k < long_names; ++k)
        held[10 * (k + 1)] = longer;
    run_options o = in_scratch();
    o.cpus = some_cpus(2);
    result r;
    const std::vector<call> rec = record_of(held, faults(), o, r);
    expect_same(r, one_at_a_time(held, {}), "16 long names");
    const long writes = std::count_if(rec.begin(), rec.end(), [](const call &c) {
        return c.name == "write" && c.args.at(0) == "1";
    });
    // Every block but the last is written once it holds block_size bytes.
    EXPECT_LE(writes, long(r.out.size() / dispvop::output::block_size + 1 + 2 * long_names))
        << r.out.size() << " bytes";
}

// Every allocation from the pool's start on refused, one (nth=) and all
// from there (from=), and threads or private tables refused for the first
// or a later worker: the workers that could be set up examine the files,
// or else the writer does, one at a time. Each file is opened once, and the
// output is one file at a time's. Two CPUs: more than one worker to start.
// Allocations are refused on fast storage, and again on slow storage
// (every read slow), where workers for slow storage start later, after
// the refusal: there those of a kilobyte or more, from the Nth on, so that
// the small ones a thread start needs still succeed. The text of one
// report comes first: one file at a time needs it as well, and cannot do
// without it; each allocation up to it is refused once too.
TEST_F(Limits, AllocationsAndThreadsRefused) {
    const std::vector<int> cpus = some_cpus(2);
    if (cpus.size() < 2)
        GTEST_SKIP() << "a later worker needs a second CPU";
    run_options o = in_scratch();
    o.cpus = cpus;

    struct row {
        std::size_t files;
        std::string rule;
        long threads; // started (-1: any number)
    };
    // A refused thread start ends the starting: the threads made before it
    // run, and no more are made.
    std::vector<row> rows;
    for (long k = 1; k <= 3; ++k)
        rows.push_back({many, "pthread_create nth=" + std::to_string(k) + " errno=EAGAIN", k - 1});
    // The first thread to take a table of its own has one; later ones
    // have neither kind.
    rows.push_back({many, "close_range from=2 errno=EPERM\nunshare errno=EPERM", -1});
    // A sanitizer's runtime makes the allocations of operator new itself,
    // out of the fault library's reach.
    const bool allocations_seen = !(DISPVOP_SANITIZE || DISPVOP_TSAN);
    result r;
    long all_threads = 0; // a run on fast storage with every allocation made
    const struct {
        std::size_t files;
        const char *which;   // the allocations refused: a condition, or ""
        const char *storage; // a rule, or ""
    } storages[] = {{many, "", ""}, {100, " min=1024", "\npread delay=2"}};
    for (const auto &storage : storages) {
        if (!allocations_seen)
            break;
        // The run's allocations up to its last close of standard output;
        // a coverage build's runtime makes more after it.
        const std::vector<std::string> names = valid(storage.files);
        std::vector<std::size_t> sizes;
        std::size_t made = 0;
        long threads = 0;
        const std::string recording = std::string("malloc") + storage.which + " delay=0" + storage.storage;
        for (const call &c : record_of(names, faults().rule(recording), o, r)) {
            threads += c.name == "thread_start";
            if (c.name == "malloc")
                sizes.push_back(std::stoul(c.args.at(0)));
            else if (c.name == "close" && c.args.at(0) == "1")
                made = sizes.size();
        }
        expect_same(r, one_at_a_time(names, {}), std::string("every allocation recorded") + storage.storage);
        all_threads = std::max(all_threads, *storage.storage == '\0' ? threads : 0);
        sizes.resize(made);
        // A string's room for one report's text, and for its terminating zero.
        const auto text = std::find_if(sizes.begin(), sizes.end(), [](std::size_t n) {
            return n >= dispvop::max_outcome && n <= dispvop::max_outcome + 16;
        });
        ASSERT_NE(text, sizes.end()) << "no allocation for the text of a report";
        if (*storage.storage == '\0') {
            // Those up to the text come before the pool. One that a run of
            // one file makes too, in the same order, refused, ends the run
            // as it ends that one; any other (a census of CPUs or
            // descriptors that allocated) is one the run must do without.
            const std::vector<std::string> one = valid(1);
            std::vector<std::size_t> alone;
            result a;
            for (const call &c : record_of(one, faults().rule("malloc delay=0"), o, a))
                if (c.name == "malloc")
                    alone.push_back(std::stoul(c.args.at(0)));
            const result one_whole = one_at_a_time(one, {});
            std::size_t matched = 0;
            for (std::size_t k = 1; k <= std::size_t(text - sizes.begin()) + 1; ++k) {
                const std::string rule = "malloc nth=" + std::to_string(k) + " errno=ENOMEM";
                record_of(names, faults().rule(rule), o, r);
                if (matched < alone.size() && alone[matched] == sizes[k - 1]) {
                    ++matched;
                    result by_one;
                    record_of(one, faults().rule("malloc nth=" + std::to_string(matched) + " errno=ENOMEM"), o, by_one);
                    if (by_one.signal != 0 || by_one.out != one_whole.out || by_one.status != one_whole.status) {
                        EXPECT_EQ(r.signal, by_one.signal) << rule;
                        EXPECT_EQ(r.status, by_one.status) << rule;
                        EXPECT_EQ(r.err, by_one.err) << rule;
                        EXPECT_EQ(r.out, by_one.out) << rule;
                        continue;
                    }
                }
                expect_same(r, one_at_a_time(names, {}), rule + " (before the pool)");
            }
        }
        const std::string which = std::string("malloc") + storage.which;
        for (auto k = std::size_t(text - sizes.begin()) + 2; k <= sizes.size(); ++k) {
            const std::string n = std::to_string(k);
            if (*storage.storage == '\0')
                rows.push_back({storage.files, which + " nth=" + n + " errno=ENOMEM", -1});
            // A coverage build's runtime needs memory at exit, to write its
            // counts: it crashes without.
            if (!DISPVOP_COVERAGE)
                rows.push_back({storage.files, which + " from=" + n + " errno=ENOMEM" + storage.storage, -1});
        }
    }
    std::set<long> fewer; // the threads the fast allocation rows ended with
    for (const row &w : rows) {
        const std::vector<std::string> names = valid(w.files);
        const std::vector<call> rec = record_of(names, faults().rule(w.rule), o, r);
        // A refused allocation that a run with fewer of them reaches only
        // at exit is a coverage build's runtime's, which says so.
        if (DISPVOP_COVERAGE)
            r.err = without_lines_starting(r.err, {"profiling:", "libgcov profiling error:"});
        expect_same(r, one_at_a_time(names, {}), w.rule);
        std::map<std::string, long> opens;
        long threads = 0, refused = 0;
        for (const call &c : rec) {
            if (c.name == "open")
                ++opens[c.path()];
            threads += c.name == "thread_start";
            refused += c.name == "unshare" && c.result < 0;
        }
        for (const std::string &name : names)
            if (opens[name] != 1) {
                ADD_FAILURE() << w.rule << ": " << name << " opened " << opens[name] << " times";
                break;
            }
        if (w.threads >= 0)
            EXPECT_EQ(threads, w.threads) << w.rule;
        else if (w.rule.rfind("malloc", 0) == 0 && w.files == many)
            fewer.insert(threads);
        if (w.rule.rfind("close_range", 0) == 0) {
            EXPECT_GE(refused, 1) << w.rule << ": no thread refused its table";
        }
    }
    // Refused allocations left the run without workers, and with fewer.
    if (allocations_seen) {
        EXPECT_EQ(fewer.count(0), 1u) << "no refused allocation left the run without workers";
        EXPECT_TRUE(std::any_of(fewer.begin(), fewer.end(), [&](long t) { return t > 0 && t < all_threads; }))
            << "no refused allocation left the run with fewer threads than " << all_threads;
    }
}

// A thread's first allocation would reserve an arena of its own, 64 MiB of
// address space, where the C library gives each thread one; the run's
// workers share one. With slow storage a run starts 64 workers: all it
// ever reserves, their stacks and rings included, stays far below one such
// arena. Its peak is read while the tool waits in its last close.
TEST_F(Limits, WorkersShareOneArena) {
    if (DISPVOP_SANITIZE || DISPVOP_TSAN)
        GTEST_SKIP() << "the sanitizer runtime reserves terabytes of shadow memory";
    if (under_qemu())
        GTEST_SKIP() << "qemu-user's own address space is the process's";
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "an arena reserves 1 MiB on a 32-bit system: too little to tell";
    const std::vector<std::string> one = valid(1);
    const long least = lowest_limit(dispvop_bin, one, one_at_a_time(one, {}));
    ASSERT_GT(least, 0);
    // Enough files that the run outlasts the making of 64 workers, even
    // on a busy machine.
    const std::vector<std::string> names = valid(2000);
    gate g(path("gate"));
    run_options o = in_scratch();
    o.cpus = some_cpus(2);
    o.env = faults().rule("pread delay=2").rule("close fd=1 hold=" + g.path()).env(record_);
    std::remove(record_.c_str());
    child c(dispvop_bin, names, o);
    ASSERT_TRUE(g.reached(c)) << "the tool did not close standard output";
    const long peak = peak_address_space(c.pid());
    g.release();
    expect_same(c.wait(), one_at_a_time(names, {}), "2000 slow files");
    const std::vector<call> rec = read_record(record_);
    EXPECT_GE(std::count_if(rec.begin(), rec.end(), [](const call &k) { return k.name == "thread_start"; }), 64);
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, least + 32 * MiB) << "64 workers reserved " << peak / KiB << " KiB; one file runs in "
                                      << least / KiB << " KiB";
}

// A small stack: one file runs in 16 KiB, and a thousand in that much
// besides what their names take, which the kernel puts on the same stack
// (it takes argument lists of up to 128 KiB whatever the limit, so the
// limit is no bound on them). Address randomisation is off, so that the
// room left is the same in every run.
TEST_F(Limits, SmallStack) {
    // The sanitizers' frames carry red zones and shadow bookkeeping, and
    // their runtimes set up on the same stack: the figures say nothing of
    // the tool there. Coverage counters cost no stack: those builds run it.
    if (DISPVOP_SANITIZE || DISPVOP_TSAN)
        GTEST_SKIP() << "sanitizer builds need stacks larger than these";
    if (under_qemu())
        GTEST_SKIP() << "qemu-user runs in the tool's process: the limit would bind the emulator";
    for (const std::size_t n : {std::size_t(1), many}) {
        const std::vector<std::string> names = valid(n);
        // Strings and pointers (the kernel counts 8 bytes each) of the
        // arguments, and a little for the environment, in whole pages.
        long args = 512;
        std::vector<std::string> words = command(dispvop_bin);
        words.insert(words.end(), names.begin(), names.end());
        for (const std::string &w : words)
            args += long(w.size()) + 1 + 8;
        const long limit = 16 * KiB + (n == 1 ? 0 : (args + 4 * KiB - 1) / (4 * KiB) * (4 * KiB));
        run_options o = in_scratch();
        o.max_stack = limit;
        o.no_aslr = true;
        expect_same(run(dispvop_bin, names, o), one_at_a_time(names, {}), at_limit(n, limit));
    }
}

// Standard output is a file on a file system that reports a write-back
// error once, at the next close of any descriptor of it, as NFS and FUSE
// do. Fast files come first, so output has begun before the slow ones call
// for more workers. The error reaches the user however the workers got
// their tables, close_range refused as a kernel before 5.9 lacks its
// CLOSE_RANGE_UNSHARE; and no close but two reaches standard output or
// descriptor 3.
TEST_F(Limits, WriteBackErrorOfStandardOutput) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"));
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    std::vector<std::string> names = valid(pooled_files);
    for (std::size_t i = 0; i < 500; ++i) {
        const std::string slow = "slow" + std::to_string(i);
        ASSERT_TRUE(copy_kind(i % kinds_.size(), m.backing(slow), m.mounted(slow)));
        names.push_back(m.mounted(slow));
    }
    for (const char *three : {"three-allowed", "three-refused"})
        ASSERT_TRUE(copy_kind(0, m.backing(three), m.mounted(three)));
    result expected = one_at_a_time(names, {});
    ASSERT_EQ(expected.status, 0);
    expected.err = write_error;
    expected.status = 2;

    const struct {
        const char *what;
        std::vector<std::string> refuse;
    } rows[] = {
        {"close_range allowed", {}},
        {"close_range refused", {"close_range"}},
    };
    for (const auto &row : rows) {
        if (!row.refuse.empty() && !refusal_unavailable().empty())
            GTEST_SKIP() << row.what << ": " << refusal_unavailable();
        // Files of their own for each row: the file system's log of
        // flushes is by name.
        const std::string out = row.refuse.empty() ? "out-allowed" : "out-refused";
        const std::string three = row.refuse.empty() ? "three-allowed" : "three-refused";
        run_options o = in_scratch();
        o.out = stdout_to::file;
        o.stdout_file = m.mounted(out);
        o.open_files = {{3, m.mounted(three)}};
        o.refuse = row.refuse;
        const result r = run(dispvop_bin, names, o);
        result got = r;
        got.out = read_file(m.backing(out));
        expect_same(got, expected, row.what);
        // The error is taken once, by the tool's own close or by the one
        // close of the starter's copy of standard output, which the tool
        // reports as its own; descriptor 3 is closed by that copy's close
        // and at exit.
        const std::vector<std::string> flushes = m.flushes(out);
        EXPECT_EQ(std::count(flushes.begin(), flushes.end(), "EIO"), 1) << row.what;
        EXPECT_LE(flushes.size(), 2u) << row.what << ": standard output closed more than twice";
        EXPECT_LE(m.flushes(three).size(), 2u) << row.what << ": descriptor 3 closed more than twice";
    }
}

// Standard output is a file with a write-back error pending before the
// tool starts, as after `( printf x; exec dispvop ... ) > file` on NFS or
// FUSE: the next close of any of its descriptors takes it. The tool
// reports it as one file at a time does, at its close, with every report
// written, whether or not close_range can unshare a table.
TEST_F(Limits, WriteBackErrorPendingBeforeTheRun) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"));
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    const std::vector<std::string> names = valid(pooled_files);
    result expected = one_at_a_time(names, {});
    expected.out = "x" + expected.out;
    expected.err = write_error;
    expected.status = 2;
    const struct {
        const char *what;
        std::vector<std::string> refuse;
    } rows[] = {
        {"one file", {}},
        {"close_range allowed", {}},
        {"close_range refused", {"close_range"}},
    };
    for (const auto &row : rows) {
        if (!row.refuse.empty() && !refusal_unavailable().empty())
            GTEST_SKIP() << row.what << ": " << refusal_unavailable();
        const bool one = row.what == std::string("one file");
        const std::string out = std::string("out-") + (one ? "one" : row.refuse.empty() ? "allowed" : "refused");
        run_options o = in_scratch();
        o.out = stdout_to::file;
        o.stdout_file = m.mounted(out);
        o.stdout_written_before = "x";
        o.refuse = row.refuse;
        result got = run(dispvop_bin, one ? valid(1) : names, o);
        got.out = read_file(m.backing(out));
        if (one) {
            EXPECT_EQ(got.err, write_error) << row.what;
            EXPECT_EQ(got.status, 2) << row.what;
            continue;
        }
        expect_same(got, expected, row.what);
    }
}

// A descriptor inherited from a file on a slow network share, whose every
// flush takes a while: the starter's copy is closed once, no other thread
// copies it, so the run flushes it twice at most, that once and at exit.
// With the file system stopped before any thread starts, every report is
// written before the tool waits in a close, as one file at a time writes
// them all before it waits at exit.
TEST_F(Limits, InheritedDescriptorOnSlowFileSystem) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"), 300 * 1000);
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    ASSERT_TRUE(copy_kind(0, m.backing("slow7"), m.mounted("slow7")));
    const std::vector<std::string> names = valid(pooled_files);
    run_options o = in_scratch();
    o.open_files = {{7, m.mounted("slow7")}};
    const result expected = one_at_a_time(names, {});
    const std::size_t before = m.flushes("slow7").size();
    expect_same(run(dispvop_bin, names, o), expected, "slow flushes");
    EXPECT_LE(m.flushes("slow7").size() - before, 2u) << "descriptor 7 flushed more than twice";
    if (cpus_given() < 2)
        GTEST_SKIP() << one_cpu_given;

    // Held before the starter is made, while the file system is stopped.
    gate g(path("gate"));
    o.env = faults().rule("pthread_create nth=1 hold=" + g.path()).env();
    o.timeout = 30;
    child c(dispvop_bin, names, o);
    ASSERT_TRUE(g.reached(c));
    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    g.release();
    const bool all = c.read_until(expected.out);
    kill(m.pid(), SIGCONT);
    EXPECT_TRUE(all) << "with the file system stopped, " << c.out().size() << " bytes of " << expected.out.size()
                     << " written";
    expect_same(c.wait(), expected, "file system stopped");
}

// Descriptors above 2 inherited on a share that reports a write-back error
// once, at the next close of any descriptor of the file, as NFS and FUSE
// do. A copy of standard output (3>&1) keeps the error the tool's output
// left, or one pending before the run: the run reports a write error, as
// one file at a time does at its close. Here the thread that starts
// workers is held until output has begun, so that its close of its copies
// takes the error; or the error is pending from the start. A descriptor 3
// of another file with an error pending is no write error, whoever closes
// it: output to /dev/null, exit 0, as one file at a time. Files that prove
// slow start the pool on one CPU too.
TEST_F(Limits, InheritedDescriptorsOnAFailingShare) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"));
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    const std::vector<std::string> names = valid(pooled_files);
    const std::string piped = one_at_a_time(names, {}).out;
    const struct {
        const char *what;
        bool copy;         // 3>&1 on the share, else descriptor 3 written there and output to /dev/null
        const char *before; // written to standard output before the run
        bool hold_starter; // until output has begun
        const char *err;
        int status;
    } rows[] = {
        {"3>&1, the error met in the run", true, "", true, "dispvop: write error: Input/output error\n", 2},
        {"3>&1, the error pending before the run", true, "x", false, "dispvop: write error: Input/output error\n",
         2},
        {"descriptor 3 of another file, its error pending", false, "", false, "", 0},
    };
    int k = 0;
    for (const auto &row : rows) {
        for (const bool one : {true, false}) {
            const std::string what = std::string(row.what) + (one ? ", one file" : "");
            // Files of their own for each run: the share fails a file's
            // first flush after a write once.
            const std::string out = "out" + std::to_string(k), three = "three" + std::to_string(k);
            ++k;
            run_options o = in_scratch();
            o.out = stdout_to::file;
            o.stdout_file = row.copy ? m.mounted(out) : "/dev/null";
            o.stdout_written_before = row.before;
            if (row.copy)
                o.stdout_copies = {3};
            else
                o.written_files = {{3, m.mounted(three)}};
            gate g(path("gate"));
            faults f;
            f.rule("pread first=16 delay=2");
            if (row.hold_starter)
                f.rule("close_range nth=1 hold=" + g.path());
            o.env = f.env();
            o.timeout = 60;
            const std::vector<std::string> args = one ? valid(1) : names;
            child c(dispvop_bin, args, o);
            if (row.hold_starter && !one) {
                ASSERT_TRUE(g.reached(c)) << what;
                // The writer, kept waiting for workers, examines files
                // itself and writes its first block meanwhile.
                std::error_code ec;
                while (c.running() && c.seconds_left() > 1 && fs::file_size(m.backing(out), ec) <= 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_GT(fs::file_size(m.backing(out), ec), 1u) << what << ": no output before the workers";
                g.release();
            }
            result r = c.wait();
            EXPECT_FALSE(r.timed_out) << what;
            EXPECT_EQ(r.err, row.err) << what;
            EXPECT_EQ(r.status, row.status) << what;
            if (row.copy && !one) {
                EXPECT_TRUE(read_file(m.backing(out)) == row.before + piped) << what << ": output differs";
            }
        }
    }
}

// Standard output appended to a file that is also named, by its name and
// as /dev/stdout and /dev/fd/1: one file at a time reads it once the
// reports before it are written, in blocks of 64 KiB, and finds their text
// at its end, not its ID block. So does the tool, whichever thread opens
// the name, on one CPU as on many, even when workers reach the name before
// anything is written; and where standard output's status cannot be had,
// so that any file could be its.
TEST_F(Limits, StandardOutputsOwnFileNamed) {
    std::vector<std::string> names = valid(many);
    const std::string self = path("self.part");
    const std::size_t at[] = {500, 501, 502, 999};
    const char *named[] = {"self.part", "/dev/stdout", "/dev/fd/1", "self.part"};
    for (std::size_t k = 0; k < std::size(at); ++k)
        names.insert(names.begin() + long(at[k]), named[k]);
    result expected;
    expected.status = 0;
    std::string before;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == at[0])
            before = expected.out;
        const bool is_self = std::find(std::begin(at), std::end(at), i) != std::end(at);
        expected.out += is_self ? names[i] + ": " + not_vop : one_at_a_time({names[i]}, {}).out;
    }
    ASSERT_GT(before.size(), dispvop::output::block_size) << "no block is written before the file is named";
    const struct {
        const char *what;
        std::vector<int> cpus;
        bool no_status;
    } rows[] = {
        {"all CPUs", {}, false},
        {"1 CPU", {0}, false},
        {"standard output's status refused", {}, true},
    };
    for (const auto &row : rows) {
        ASSERT_TRUE(copy_kind(0, self, "self.part"));
        const std::string original = read_file(self);
        run_options o = in_scratch();
        o.out = stdout_to::file;
        o.stdout_file = self;
        o.stdout_appends = true;
        o.cpus = row.cpus;
        // The first file is held until the rest have settled: workers have
        // reached the named file before any block is written.
        gate first(path("first"));
        faults f;
        if (row.no_status)
            f.rule("fstat fd=1 nth=1 errno=EIO");
        o.env = f.rule("open path=" + names[0] + " hold=" + first.path()).env();
        child c(dispvop_bin, names, o);
        ASSERT_TRUE(first.reached(c));
        ASSERT_TRUE(c.settle());
        first.release();
        result r = c.wait();
        const std::string written = read_file(self);
        ASSERT_EQ(written.compare(0, original.size(), original), 0);
        r.out = written.substr(original.size());
        expect_same(r, expected, row.what);
        std::remove(self.c_str());
    }
}

// Standard output is a fresh file on a file system that reports a
// write-back error at the next close of any descriptor of the file, and
// that file is also named, once output has begun: by its name, by a hard
// link and by a symbolic link. One file at a time reads it at its turn and
// finds the reports written so far, not an ID block; its close is the
// first after the writes (or after the write before the run), and takes
// the error: the entry says so, standard error says nothing, and the exit
// status is 2. So on one CPU, two and all, whichever thread's close takes
// the error.
TEST_F(Limits, WriteBackErrorOfStandardOutputsOwnFileNamed) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"));
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    // The scratch directory's thousand files three times over before the
    // name, so that output has begun when it is reached, and twice after
    // it, so that workers are still there.
    std::vector<std::string> before, after;
    for (int k = 0; k < 3; ++k)
        for (const std::string &name : valid(many))
            before.push_back(name);
    for (int k = 0; k < 2; ++k)
        for (const std::string &name : valid(many))
            after.push_back(name);
    const std::string reports_before = one_at_a_time(before, {}).out;
    const std::string reports_after = one_at_a_time(after, {}).out;
    ASSERT_GT(reports_before.size(), 4 * dispvop::output::block_size) << "output has not begun at the name";

    enum class via { itself, hard_link, symbolic_link };
    const struct {
        const char *what;
        via by;
    } names[] = {{"named directly", via::itself},
                 {"named by a hard link", via::hard_link},
                 {"named by a symbolic link", via::symbolic_link}};
    const struct {
        const char *what;
        const char *written_before;
    } whens[] = {{"error first met in the run", ""}, {"error pending before the run", "x"}};
    const std::vector<int> two = some_cpus(2);
    const struct {
        const char *what;
        std::vector<int> cpus;
    } cpu_rows[] = {{"1 CPU", some_cpus(1)}, {"2 CPUs", two}, {"all CPUs", {}}};
    int row = 0;
    for (const auto &cpus : cpu_rows) {
        if (cpus.what == std::string("2 CPUs") && two.size() < 2)
            continue;
        for (const auto &when : whens) {
            for (const auto &named : names) {
                const std::string what = std::string(named.what) + ", " + when.what + ", " + cpus.what;
                // A file of its own for each row: the file system reports a
                // file's error once.
                const std::string file = "own-" + std::to_string(row++);
                const std::string name = named.by == via::itself ? file : file + "-link";
                ASSERT_TRUE(std::ofstream(m.backing(file)).good()) << what;
                // Links made through the mount, as a user would.
                if (named.by == via::hard_link) {
                    ASSERT_EQ(link(m.mounted(file).c_str(), m.mounted(name).c_str()), 0) << what;
                } else if (named.by == via::symbolic_link) {
                    ASSERT_EQ(symlink(file.c_str(), m.mounted(name).c_str()), 0) << what;
                }
                std::vector<std::string> args = before;
                args.push_back(m.mounted(name));
                args.insert(args.end(), after.begin(), after.end());
                result expected;
                expected.out = when.written_before + reports_before + m.mounted(name) + ": " + not_vop +
                               " file close error !\n" + reports_after;
                expected.status = 2;
                expected.err = "";
                run_options o = in_scratch();
                o.out = stdout_to::file;
                o.stdout_file = m.mounted(file);
                o.stdout_written_before = when.written_before;
                o.cpus = cpus.cpus;
                result got = run(dispvop_bin, args, o);
                got.out = read_file(m.backing(file));
                expect_same(got, expected, what);
                // One file, one error, whichever name a close was through.
                std::vector<std::string> flushes = m.flushes(file);
                if (named.by == via::hard_link) {
                    const std::vector<std::string> by_link = m.flushes(name);
                    flushes.insert(flushes.end(), by_link.begin(), by_link.end());
                }
                EXPECT_EQ(std::count(flushes.begin(), flushes.end(), "EIO"), 1) << what;
            }
        }
    }
}

// /dev/fd/N, /dev/stdin, /dev/stdout, /proc/self/fd/N and
// /proc/thread-self/fd/N, and links to them, among many files: each opens
// what it opens one file at a time
// (standard input and descriptor 3 are valid files here, 4 to 13 are not
// open), never a file the tool has open for another name. With unshare
// refused, as a container's default seccomp profile refuses it, and with
// close_range refused as well.
TEST_F(Limits, NamesThatReachDescriptors) {
    ASSERT_EQ(symlink("/dev/fd/3", path("link-3").c_str()), 0);
    ASSERT_EQ(symlink("/dev/fd/9", path("link-9").c_str()), 0);
    ASSERT_EQ(symlink("/proc/thread-self/fd/3", path("link-self-3").c_str()), 0);
    std::vector<std::string> names = valid(many);
    for (int n = 4; n <= 13; ++n)
        names[std::size_t(60 + 90 * (n - 4))] = "/dev/fd/" + std::to_string(n);
    const char *others[] = {"/dev/stdin", "/dev/stdout",           "/proc/self/fd/3",       "/dev/fd/0",
                            "link-3",     "link-9",                "/proc/thread-self/fd/0", "/proc/thread-self/fd/3",
                            "link-self-3", "/proc/thread-self/fd/9"};
    for (std::size_t i = 0; i < std::size(others); ++i)
        names[std::size_t(105 + 80 * i)] = others[i];
    run_options base = in_scratch();
    base.open_files = {{0, kinds_[1]}, {3, kinds_[2]}};
    const result expected = one_at_a_time(names, base);

    const struct {
        const char *what;
        std::vector<std::string> refuse;
    } rows[] = {
        {"allowed", {}},
        {"unshare refused", {"unshare"}},
        {"unshare and close_range refused", {"unshare", "close_range"}},
    };
    for (const auto &row : rows) {
        if (!row.refuse.empty() && !refusal_unavailable().empty())
            GTEST_SKIP() << row.what << ": " << refusal_unavailable();
        run_options o = base;
        o.refuse = row.refuse;
        expect_same(run(dispvop_bin, names, o), expected, row.what);
    }
}

// Names of descriptors, met by a worker while the writer holds one: the
// writer is held at a name no worker can open, which it opens at its turn,
// and the fault library holds that open on a FIFO it opens itself in the
// process's table. The name is the first: both workers are held at the
// files after it (two runs' worth of one name, its first two opens held,
// each by a gate of its own) until the writer is held, then go on to the
// names. It does not follow them to the writer's descriptor; each is
// examined at its turn, when only standard streams are open, as one at a
// time.
TEST_F(Limits, NamesOfTheWritersDescriptors) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU online";
    // Two runs' worth of one name and the ten names after them, in a
    // pooled run whatever its threshold.
    std::vector<std::string> names = valid(std::max(pooled_files, 2 * dispvop::pool_limits::max_run + 13));
    names[0] = "missing";
    for (std::size_t i = 2; i <= 2 * dispvop::pool_limits::max_run; ++i)
        names[i] = names[1];
    for (int n = 3; n <= 12; ++n)
        names[std::size_t(2 * dispvop::pool_limits::max_run + n)] = "/dev/fd/" + std::to_string(n);
    const result expected = one_at_a_time(names, {});
    gate writer(path("writer")), worker(path("worker")), other(path("other"));
    run_options o = in_scratch();
    o.cpus = {0, 1};
    // The first open of the name is a worker's, the second the writer's.
    o.env = faults()
                .rule("open path=missing nth=2 hold=" + writer.path())
                .rule("open path=" + names[1] + " nth=1 hold=" + worker.path())
                .rule("open path=" + names[1] + " nth=2 hold=" + other.path())
                .env();
    child c(dispvop_bin, names, o);
    ASSERT_TRUE(worker.reached(c));
    ASSERT_TRUE(other.reached(c));
    ASSERT_TRUE(writer.reached(c));
    worker.release();
    other.release();
    ASSERT_TRUE(c.settle());
    writer.release();
    expect_same(c.wait(), expected, "writer held");
}

// Names that pass through the process's descriptors in the middle of the
// path, met by workers while the writer holds a directory open there: the
// writer is held in the close of L, a symbolic link to that directory,
// which it examines itself. One file at a time has nothing open there when
// it opens each name, and the tool has nothing open there at each name's
// turn: each is an open error. With standard input closed the directory is
// descriptor 0, which /dev/stdin names. With openat2 refused, as on a
// kernel before 5.6, under a filter or an emulator, workers cannot refuse
// such names, and check their opens against the writer's instead: what a
// worker opened meanwhile is left to the writer. D/x is opened by a worker
// while the writer is held, its open held till then, and its first close
// fails: at its turn its outcome says so, whoever examined it.
TEST_F(Limits, NamesThroughTheWritersDirectory) {
    if (cpus_given() < 2)
        GTEST_SKIP() << one_cpu_given;
    fs::create_directory(path("D"));
    // Not a registered copy of a kind: one at a time opens D/x itself.
    fs::copy_file(kinds_[0], path("D/x"));
    ASSERT_EQ(symlink("D", path("L").c_str()), 0);
    const struct {
        const char *what;
        bool stdin_closed;
        std::vector<std::string> refuse;
    } rows[] = {
        {"standard input open", false, {}},
        {"standard input closed", true, {}},
        {"standard input open, openat2 refused", false, {"openat2"}},
        {"standard input closed, openat2 refused", true, {"openat2"}},
    };
    for (const auto &row : rows) {
        if (!row.refuse.empty() && !refusal_unavailable().empty())
            GTEST_SKIP() << row.what << ": " << refusal_unavailable();
        // The lowest free descriptor, which the writer's open of L takes.
        const std::string n = row.stdin_closed ? "0" : "3";
        std::vector<std::string> forms = {"/proc/self/fd/" + n + "/x", "/dev/fd/" + n + "/x",
                                          "/proc/self/fd/" + n + "/", "/proc/thread-self/fd/" + n + "/x"};
        if (row.stdin_closed)
            forms.insert(forms.end(), {"/dev/stdin/x", "/dev/fd/0/", "/proc/self/fd/0/x"});
        std::vector<std::string> names = valid(pooled_files);
        names[1] = "L";
        for (std::size_t i = 2; i < names.size(); i += 3)
            names[i] = forms[(i / 3) % forms.size()];
        names[names.size() - 1] = "D/x";
        run_options o = in_scratch();
        o.stdin_closed = row.stdin_closed;
        o.refuse = row.refuse;
        faults f;
        f.rule("close path=D/x nth=1 errno=EIO").rule("close path=" + forms[0] + " errno=EIO");
        o.env = f.env();
        const result expected = one_at_a_time(names, o);
        gate g(path("held")), x(path("x"));
        o.env = f.rule("close path=L hold=" + g.path()).rule("open path=D/x nth=1 hold=" + x.path()).env();
        child c(dispvop_bin, names, o);
        ASSERT_TRUE(g.reached(c)) << row.what;
        ASSERT_TRUE(x.reached(c)) << row.what;
        x.release();
        ASSERT_TRUE(c.settle()) << row.what;
        g.release();
        expect_same(c.wait(), expected, row.what);
    }
}
