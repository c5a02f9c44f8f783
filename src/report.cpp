#include "report.h"

#include "escape.h"

#include <array>
#include <charconv>
#include <cstring>

namespace dispvop {

namespace {

// A report is composed in a buffer on the stack with plain stores, then
// appended to the caller's string at once. Each put_ function writes at p
// and returns the end of what it wrote.

char *put(char *p, const char *text, std::size_t n) {
    std::memcpy(p, text, n);
    return p + n;
}

template <std::size_t N>
char *put(char *p, const char (&literal)[N]) {
    return put(p, literal, N - 1);
}

// Room for any number these reports print.
constexpr std::size_t number_room = 24;

char *put_number(char *p, long long v) {
    return std::to_chars(p, p + number_room, v).ptr;
}

// printf's "%02d": zero-padded to two characters, a minus sign counting
// toward the width, so -5 stays "-5".
char *put_2(char *p, long long v) {
    if (v >= 0 && v < 10)
        *p++ = '0';
    return put_number(p, v);
}

// Each byte of the name may be written as an escape.
constexpr std::size_t fname_room = visible_bytes_per_byte * fname_length + 1;

char *put_fname(const IDBLOCK &b, char *p) {
    const auto *name = reinterpret_cast<const char *>(b.header_copy.fname);
    const auto part_end = [name](std::size_t i, std::size_t end) {
        while (i < end && static_cast<unsigned char>(name[i]) > 0x20)
            ++i;
        return i;
    };
    p = put_name(p, name, part_end(0, fname_base_length));
    *p++ = '.';
    return put_name(p, name + fname_base_length,
                    part_end(fname_base_length, fname_length) - fname_base_length);
}

// "  (" and the date and time, then the difference: generous for the
// widest fields (a 4-digit year, each part of the difference signed).
constexpr std::size_t date_time_room = 64 + 4 * number_room;

char *put_date_time(const IDBLOCK &b, char *p) {
    const dos_date_time t = decode_time(b);
    // "%04u-%02u-%02u %02u:%02u:%02u"; the year always has four digits.
    const struct {
        char separator;
        unsigned value;
    } parts[] = {{'-', t.month}, {'-', t.day}, {' ', t.hours}, {':', t.minutes}, {':', t.seconds}};
    p = put(p, "  (");
    p = put_number(p, t.year);
    for (const auto &part : parts) {
        *p++ = part.separator;
        p = put_2(p, part.value);
    }
    p = put(p, " <difference of time ");
    if (!has_dtime(b))
        return put(p, "is not available>)");
    // Truncating division: each part of a negative difference carries its
    // own sign, so -5400 s reads -1:-30:00.
    const std::int32_t d = dtime(b);
    const std::int32_t r = d % 3600;
    p = put(p, "= ");
    p = put_number(p, d / 3600);
    *p++ = ':';
    p = put_2(p, r / 60);
    *p++ = ':';
    p = put_2(p, r % 60);
    return put(p, ">)");
}

// "N, " for each volume number that can be listed, in a fixed-size field.
struct list_entry {
    char text[8];
    std::size_t length;
};

constexpr std::array<list_entry, max_listed_volumes + 1> make_list_entries() {
    std::array<list_entry, max_listed_volumes + 1> entries{};
    for (unsigned n = 1; n <= max_listed_volumes; ++n) {
        list_entry &e = entries[n];
        if (n >= 100)
            e.text[e.length++] = char('0' + n / 100);
        if (n >= 10)
            e.text[e.length++] = char('0' + n / 10 % 10);
        e.text[e.length++] = char('0' + n % 10);
        e.text[e.length++] = ',';
        e.text[e.length++] = ' ';
    }
    return entries;
}

constexpr std::array<list_entry, max_listed_volumes + 1> list_entries = make_list_entries();

// Both lists of one report together hold each volume once at most: room
// for all entries, and for the fixed-size copy past the last one.
constexpr std::size_t all_entries_length() {
    std::size_t n = 0;
    for (const list_entry &e : list_entries)
        n += e.length;
    return n;
}

constexpr std::size_t lists_room = all_entries_length() + sizeof list_entry::text;

// The numbers, ascending and comma-separated, of the volumes among 1 to
// max_division (250 at most) whose table bit equals flag (1 restored, 0 not
// restored).
char *disp_volume(const IDBLOCK &b, std::int64_t max_division, int flag, char *p) {
    const std::int64_t last = max_division < max_listed_volumes ? max_division : max_listed_volumes;
    // Every entry is copied and kept only when its bit matches, so the loop
    // has no branch on the (unpredictable) table bits.
    char *const start = p;
    const unsigned wanted_to_1 = flag ? 0x00 : 0xFF;
    // Table byte k holds volumes 8k+1 to 8k+8, the lowest bit first.
    for (std::int64_t first = 1; first <= last; first += 8) {
        unsigned bits = b.sequence_number_table[(first - 1) / 8] ^ wanted_to_1;
        const std::int64_t end = first + 8 <= last ? first + 8 : last + 1;
        for (std::int64_t n = first; n < end; ++n, bits >>= 1) {
            const list_entry &e = list_entries[std::size_t(n)];
            std::memcpy(p, e.text, sizeof e.text);
            p += e.length * (bits & 1u);
        }
    }
    // The last entry's ", " is not part of the list.
    return p == start ? p : p - 2;
}

} // namespace

void disp_fname(const IDBLOCK &b, std::string &out) {
    char buf[fname_room];
    out.append(buf, std::size_t(put_fname(b, buf) - buf));
}

void disp_date_time(const IDBLOCK &b, std::string &out) {
    char buf[date_time_room];
    out.append(buf, std::size_t(put_date_time(b, buf) - buf));
}

std::optional<std::int64_t> calc_max_division(const IDBLOCK &b) {
    const std::int64_t divisor = bcnt(b);
    if (divisor == 0)
        return std::nullopt;
    return std::int64_t(fsize(b)) / divisor + 1;
}

void disp(const IDBLOCK &b, std::string &out) {
    char buf[fname_room + date_time_room + 64 + lists_room];
    static_assert(sizeof buf <= max_report_length);
    char *p = put_fname(b, buf);
    p = put_date_time(b, p);
    const std::optional<std::int64_t> count = calc_max_division(b);
    if (!count) {
        p = put(p, "volume count unknown !!!\n");
    } else if (*count > max_listed_volumes) {
        p = put(p, "over 250 !!!\n");
    } else {
        p = put(p, "\n     restored volume(s) => ");
        p = disp_volume(b, *count, 1, p);
        p = put(p, "\n non restored volume(s) => ");
        p = disp_volume(b, *count, 0, p);
        *p++ = '\n';
    }
    out.append(buf, std::size_t(p - buf));
}

} // namespace dispvop
