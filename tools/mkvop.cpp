// mkvop: writes intermediate vop files (or near-misses of them) from named
// fields, for tests, the example and the benchmark.
//
//   mkvop [field options] FILE
//   mkvop --set N [--seed S] DIR     N varied valid files DIR/00000.part ...
//
// Field options (defaults make a valid 1260-byte file):
//   --data N        length of the data area (1000)
//   --fsize N       fsize field (the data length)
//   --offset N      id_block_offset field (the data length)
//   --bcnt N        bcnt field (500)
//   --name NAME.EXT 8.3 name (REPORT.TXT)
//   --time 'YYYY-MM-DD hh:mm:ss'   (1999-03-05 12:34:56)
//   --dtime N       time difference in seconds (32400); --no-dtime clears it
//   --restored L    restored volumes, e.g. 1,3,5-9 (none)
//   --sparse        make the data area a hole (ftruncate)
#include "fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

using namespace dispvop::fixture;

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mkvop: %s\n", what.c_str());
    std::exit(2);
}

long long number(const char *s) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0')
        fail(std::string("not a number: ") + s);
    return v;
}

std::vector<unsigned> volume_list(const std::string &s) {
    std::vector<unsigned> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t comma = s.find(',', i);
        if (comma == std::string::npos)
            comma = s.size();
        const std::string item = s.substr(i, comma - i);
        const std::size_t dash = item.find('-');
        const long long from = number(item.substr(0, dash).c_str());
        const long long to = dash == std::string::npos ? from : number(item.substr(dash + 1).c_str());
        for (long long n = from; n <= to; ++n)
            out.push_back(unsigned(n));
        i = comma + 1;
    }
    return out;
}

// A small deterministic generator, so a file set is the same on every run.
struct lcg {
    unsigned long long state;
    unsigned next(unsigned bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return unsigned((state >> 33) % bound);
    }
};

int make_set(long long count, unsigned long long seed, const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    lcg r{seed};
    for (long long i = 0; i < count; ++i) {
        // Files of 300 bytes to 20 KB, with 1 to 250 volumes.
        const auto data = std::int32_t(300 - 260 + r.next(20000 - 300 + 1));
        const unsigned want = 1 + r.next(250);
        block_fields f = valid_for(data);
        f.bcnt = std::int32_t(data / want) + 1;
        while (data / f.bcnt + 1 > 250)
            ++f.bcnt;
        f.time = dos_time(1990 + r.next(40), 1 + r.next(12), 1 + r.next(28), r.next(24),
                          r.next(60), 2 * r.next(30));
        f.tstamp = r.next(2) ? dispvop::tstamp_has_dtime : 0;
        f.dtime = std::int32_t(r.next(86401)) - 43200;
        for (unsigned n = 1; n <= 256; ++n)
            if (r.next(3) != 0)
                f.restored.push_back(n);
        char name[32];
        std::snprintf(name, sizeof name, "/%05lld.part", i);
        if (!write_file(dir + name, data, make_block(f)))
            fail(dir + name + ": " + std::strerror(errno));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    block_fields f;
    f.fname = name83("REPORT.TXT");
    long long data = 1000;
    bool fsize_set = false, offset_set = false, sparse = false;
    long long set_count = -1;
    unsigned long long seed = 1;
    const char *path = nullptr;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                fail("missing value after " + opt);
            return argv[++i];
        };
        if (opt == "--data") {
            data = number(value());
        } else if (opt == "--fsize") {
            f.fsize = std::int32_t(number(value()));
            fsize_set = true;
        } else if (opt == "--offset") {
            f.id_block_offset = std::int32_t(number(value()));
            offset_set = true;
        } else if (opt == "--bcnt") {
            f.bcnt = std::int32_t(number(value()));
        } else if (opt == "--name") {
            f.fname = name83(value());
        } else if (opt == "--time") {
            unsigned y, mo, d, h, mi, s;
            if (std::sscanf(value(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6)
                fail("--time takes 'YYYY-MM-DD hh:mm:ss'");
            f.time = dos_time(y, mo, d, h, mi, s);
        } else if (opt == "--dtime") {
            f.dtime = std::int32_t(number(value()));
            f.tstamp = dispvop::tstamp_has_dtime;
        } else if (opt == "--no-dtime") {
            f.tstamp = 0;
        } else if (opt == "--restored") {
            f.restored = volume_list(value());
        } else if (opt == "--sparse") {
            sparse = true;
        } else if (opt == "--set") {
            set_count = number(value());
        } else if (opt == "--seed") {
            seed = static_cast<unsigned long long>(number(value()));
        } else if (opt.size() > 1 && opt[0] == '-') {
            fail("unknown option " + opt);
        } else if (path == nullptr) {
            path = argv[i];
        } else {
            fail("one output path only");
        }
    }
    if (path == nullptr)
        fail("usage: mkvop [options] FILE | mkvop --set N [--seed S] DIR");
    if (set_count >= 0)
        return make_set(set_count, seed, path);
    if (!fsize_set)
        f.fsize = std::int32_t(data);
    if (!offset_set)
        f.id_block_offset = std::int32_t(data);
    if (!write_file(path, data, make_block(f), sparse))
        fail(std::string(path) + ": " + std::strerror(errno));
    return 0;
}
