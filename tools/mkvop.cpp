// mkvop: writes intermediate vop files (or near-misses of them) from named
// fields, for tests, the example, the benchmark and the fuzz corpus.
// `mkvop --help` lists the options. A value a field cannot hold is refused,
// never wrapped, so a file always holds what its command line says.
#include "fixture.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace dispvop::fixture;

namespace {

const char help[] =
    "Usage: mkvop [OPTION]... FILE\n"
    "       mkvop --set N [--seed S] DIR\n"
    "Writes an intermediate vop file: a data area, then the 260-byte ID block\n"
    "whose fields the options set; the defaults make a valid file of 1260\n"
    "bytes. With --set, writes N varied valid files DIR/00000.part,\n"
    "DIR/00001.part, ... instead, and takes no option but --seed. Numbers are\n"
    "decimal; every option takes its value as --option=VALUE too, and --\n"
    "ends the options. A value that a field cannot hold, a date that does\n"
    "not exist and options that contradict each other are refused, and no\n"
    "file is written. FILE is made, or replaced if it is a regular file; a\n"
    "symbolic link (as the path's last part), a FIFO, a device or a directory\n"
    "is refused and left as it is.\n"
    "\n"
    "  --data N         length of the data area in bytes, 0 or more (1000).\n"
    "                   --data 0 writes the 260-byte ID block alone, which\n"
    "                   dispvop calls not an intermediate vop file (it has no\n"
    "                   data area). A length above 2147483647 is more than the\n"
    "                   recorded size and offset can hold: it needs --fsize\n"
    "                   and --offset\n"
    "  --fsize N        recorded size, the length of the data area that the\n"
    "                   block records (field fsize): signed 32-bit (the --data\n"
    "                   length)\n"
    "  --offset N       recorded offset, the block's own offset in the file\n"
    "                   (field id_block_offset): signed 32-bit (the --data\n"
    "                   length)\n"
    "  --bcnt N         volume size (field bcnt): the volume count is the\n"
    "                   recorded size divided by it, plus one; signed 32-bit\n"
    "                   (500)\n"
    "  --name NAME.EXT  8.3 name: up to 8 bytes, a dot, up to 3 bytes (REPORT.TXT);\n"
    "                   none of 0x20 or less, since such a byte ends a part\n"
    "  --time 'YYYY-MM-DD hh:mm:ss'\n"
    "                   MS-DOS date and time: a date that exists, years 1980\n"
    "                   to 2107, even seconds (1999-03-05 12:34:56)\n"
    "  --dtime N        difference of time in seconds, -8388608 to 8388607 (32400)\n"
    "  --no-dtime       record no difference of time (not with --dtime)\n"
    "  --restored LIST  restored volumes from 1 to 256, e.g. 1,3,5-9 (none)\n"
    "  --sparse         make the data area a hole (ftruncate)\n"
    "  --set N          write N files, 0 to 1000000, into DIR\n"
    "  --seed S         seed of the --set generator, 0 or more (1)\n"
    "  -h, --help       print this help and exit\n";

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "mkvop: %s\n", what.c_str());
    std::exit(2);
}

// A decimal number from min to max; `what` names it in a refusal.
long long number(const std::string &what, const std::string &s, long long min, long long max) {
    const char *p = s.c_str();
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    // strtoll would also skip leading blanks and take a '+'.
    const bool starts_well = p[0] == '-' ? p[1] >= '0' && p[1] <= '9' : p[0] >= '0' && p[0] <= '9';
    if (!starts_well || *end != '\0')
        fail(what + ": not a decimal number: '" + s + "'");
    if (errno == ERANGE || v < min || v > max)
        fail(what + ": " + s + " is out of range (" + std::to_string(min) + " to " +
             std::to_string(max) + ")");
    return v;
}

std::int32_t field32(const std::string &what, const std::string &s) {
    return std::int32_t(number(what, s, INT32_MIN, INT32_MAX));
}

// "1,3,5-9": volume numbers and ascending ranges of them.
std::vector<unsigned> volume_list(const std::string &s) {
    const std::string what = "--restored";
    std::vector<unsigned> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t comma = s.find(',', i);
        if (comma == std::string::npos)
            comma = s.size();
        const std::string item = s.substr(i, comma - i);
        const std::size_t dash = item.find('-');
        const auto digits = [&](std::size_t from, std::size_t to) {
            return from < to && item.find_first_not_of("0123456789", from) >= to;
        };
        if (!(dash == std::string::npos ? digits(0, item.size())
                                        : digits(0, dash) && digits(dash + 1, item.size())))
            fail(what + ": '" + item + "' is neither a volume number nor a range N-M");
        const long long from = number(what, item.substr(0, dash), 1, 256);
        const long long to = dash == std::string::npos ? from : number(what, item.substr(dash + 1), 1, 256);
        if (to < from)
            fail(what + ": " + item + " is not an ascending range");
        for (long long n = from; n <= to; ++n)
            out.push_back(unsigned(n));
        if (comma + 1 == s.size())
            fail(what + ": the list ends in a comma");
        i = comma + 1;
    }
    return out;
}

// "NAME.EXT". Each part of an 8.3 name ends at its first byte of 0x20 or
// less (the field pads with spaces), so such a byte inside a part would cut
// the name that dispvop reads back.
std::string name_field(const std::string &dotted) {
    const std::size_t dot = dotted.find('.');
    const std::string base = dotted.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : dotted.substr(dot + 1);
    const auto ends_early = [](const std::string &part) {
        for (const char c : part)
            if (static_cast<unsigned char>(c) <= 0x20)
                return true;
        return false;
    };
    if (base.size() > dispvop::fname_base_length)
        fail("--name: the base name of '" + dotted + "' is longer than 8 bytes");
    if (ext.size() > dispvop::fname_length - dispvop::fname_base_length)
        fail("--name: the extension of '" + dotted + "' is longer than 3 bytes");
    if (ends_early(base) || ends_early(ext))
        fail("--name: '" + dotted + "' holds a byte of 0x20 or less, at which an 8.3 name ends");
    return name83(dotted);
}

// 'YYYY-MM-DD hh:mm:ss', each part within what the MS-DOS fields hold.
std::array<unsigned char, 4> date_time(const std::string &s) {
    const std::string what = "--time";
    int parts[6];
    int end = -1;
    if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d%n", &parts[0], &parts[1], &parts[2], &parts[3],
                    &parts[4], &parts[5], &end) != 6 ||
        std::size_t(end) != s.size())
        fail(what + ": '" + s + "' is not 'YYYY-MM-DD hh:mm:ss'");
    const struct {
        const char *name;
        int min, max;
    } limits[] = {{"year", 1980, 2107}, {"month", 1, 12},  {"day", 1, 31},
                  {"hour", 0, 23},      {"minute", 0, 59}, {"second", 0, 59}};
    for (int i = 0; i < 6; ++i)
        if (parts[i] < limits[i].min || parts[i] > limits[i].max)
            fail(what + ": " + limits[i].name + " " + std::to_string(parts[i]) + " is out of range (" +
                 std::to_string(limits[i].min) + " to " + std::to_string(limits[i].max) + ")");
    // February has 29 days in the leap years of the range, 2100 not among
    // them; April, June, September and November 30.
    const int year = parts[0], month = parts[1];
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int days = month == 2 ? (leap ? 29 : 28) : month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
    if (parts[2] > days) {
        char ym[16];
        std::snprintf(ym, sizeof ym, "%04d-%02d", year, month);
        fail(what + ": day " + std::to_string(parts[2]) + " is out of range for " + ym + " (1 to " +
             std::to_string(days) + ")");
    }
    if (parts[5] % 2 != 0)
        fail(what + ": second " + std::to_string(parts[5]) + " is odd (MS-DOS time counts 2-second steps)");
    return dos_time(unsigned(parts[0]), unsigned(parts[1]), unsigned(parts[2]), unsigned(parts[3]),
                    unsigned(parts[4]), unsigned(parts[5]));
}

// A small deterministic generator, so a file set is the same on every run.
struct lcg {
    unsigned long long state;
    unsigned next(unsigned bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return unsigned((state >> 33) % bound);
    }
};

const char *kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFDIR: return "a directory";
    default: return "not a regular file";
    }
}

// Writes a new file at `path`, or replaces an existing regular file; any
// other file is refused before a byte is written. The path's last part is
// not followed if it is a symbolic link, and a FIFO is not waited on.
void write_vop(const std::string &path, std::int64_t data, const dispvop::IDBLOCK &block, bool sparse) {
    const std::string refused = "; mkvop writes only a new file or an existing regular file";
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        fail(path + ": is " + kind_of(st.st_mode) + refused);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        // What took the place of the path since lstat.
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            fail(path + ": is " + kind_of(st.st_mode) + refused);
        fail(path + ": " + std::strerror(err));
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail(path + ": is " + kind_of(st.st_mode) + refused);
    if (ftruncate(fd, 0) != 0 || !dispvop::fixture::write_file(fd, data, block, sparse) || close(fd) != 0)
        fail(path + ": " + std::strerror(errno));
}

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
        write_vop(dir + name, data, make_block(f), false);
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
    // The first option given that sets a field of the one file, which a set
    // would ignore; and whether a seed, which only a set takes, is given:
    // either is refused once the mode is known.
    std::string field_option_name;
    bool seed_given = false, dtime_given = false, no_dtime_given = false, options_done = false;

    const auto take_path = [&path](const char *arg) {
        if (path != nullptr)
            fail("one output path only");
        path = arg;
    };
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (options_done) {
            take_path(argv[i]);
            continue;
        }
        if (opt == "--") {
            options_done = true;
            continue;
        }
        // --option=VALUE: the value is the rest of the argument.
        const std::size_t eq = opt.rfind("--", 0) == 0 ? opt.find('=') : std::string::npos;
        const bool inline_value = eq != std::string::npos;
        const std::string given = inline_value ? opt.substr(eq + 1) : "";
        if (inline_value)
            opt.resize(eq);
        auto value = [&]() -> std::string {
            if (inline_value)
                return given;
            if (i + 1 >= argc)
                fail("missing value after " + opt);
            return argv[++i];
        };
        // Every long option but --set and --seed sets a field of the one file
        // (--help and unknown ones end the run here anyway).
        if (field_option_name.empty() && opt.rfind("--", 0) == 0 && opt != "--set" && opt != "--seed")
            field_option_name = opt;
        if (inline_value && (opt == "--help" || opt == "--no-dtime" || opt == "--sparse"))
            fail(opt + " takes no value");
        if (opt == "--help" || opt == "-h") {
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
        } else if (opt == "--data") {
            // The whole file's length must fit a file offset.
            data = number(opt, value(), 0, LLONG_MAX - std::int64_t(dispvop::id_block_length));
        } else if (opt == "--fsize") {
            f.fsize = field32(opt, value());
            fsize_set = true;
        } else if (opt == "--offset") {
            f.id_block_offset = field32(opt, value());
            offset_set = true;
        } else if (opt == "--bcnt") {
            f.bcnt = field32(opt, value());
        } else if (opt == "--name") {
            f.fname = name_field(value());
        } else if (opt == "--time") {
            f.time = date_time(value());
        } else if (opt == "--dtime") {
            f.dtime = std::int32_t(number(opt, value(), -(1 << 23), (1 << 23) - 1));
            f.tstamp = dispvop::tstamp_has_dtime;
            dtime_given = true;
        } else if (opt == "--no-dtime") {
            f.tstamp = 0;
            no_dtime_given = true;
        } else if (opt == "--restored") {
            f.restored = volume_list(value());
        } else if (opt == "--sparse") {
            sparse = true;
        } else if (opt == "--set") {
            set_count = number(opt, value(), 0, 1000000);
        } else if (opt == "--seed") {
            seed = static_cast<unsigned long long>(number(opt, value(), 0, LLONG_MAX));
            seed_given = true;
        } else if (opt.size() > 1 && opt[0] == '-') {
            fail("unknown option " + opt + " (mkvop --help lists them)");
        } else {
            take_path(argv[i]);
        }
    }
    if (path == nullptr)
        fail("no output path (mkvop --help lists the options)");
    if (set_count >= 0 && !field_option_name.empty())
        fail(field_option_name + " is not taken with --set: the files of a set have fields of their own");
    if (set_count < 0 && seed_given)
        fail("--seed is taken only with --set");
    if (dtime_given && no_dtime_given)
        fail("--dtime and --no-dtime contradict each other: give one");
    if (set_count >= 0)
        return make_set(set_count, seed, path);
    // The recorded size and offset default to the data length, which their
    // 32-bit fields hold only up to INT32_MAX: a longer file is made only
    // with both fields given, so that no field is silently cut.
    if (data > INT32_MAX && !(fsize_set && offset_set))
        fail("--data: " + std::to_string(data) + " is more than the recorded size and offset hold (at most " +
             std::to_string(INT32_MAX) + "): give " +
             (fsize_set ? "--offset" : offset_set ? "--fsize" : "--fsize and --offset") +
             " to record a value of your own");
    if (!fsize_set)
        f.fsize = std::int32_t(data);
    if (!offset_set)
        f.id_block_offset = std::int32_t(data);
    write_vop(path, data, make_block(f), sparse);
    return 0;
}
