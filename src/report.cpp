#include "report.h"

#include <array>
#include <charconv>
#include <cstring>

namespace dispvop {

namespace {

void append_number(std::string &out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// printf's "%02d": zero-padded to two characters, a minus sign counting
// toward the width, so -5 stays "-5".
void append_2(std::string &out, long long v) {
    if (v >= 0 && v < 10)
        out += '0';
    append_number(out, v);
}

// ", N" for each volume number that can be listed, in a fixed-size field.
struct list_entry {
    char text[8];
    std::size_t length;
};

constexpr std::array<list_entry, max_listed_volumes + 1> make_list_entries() {
    std::array<list_entry, max_listed_volumes + 1> entries{};
    for (unsigned n = 1; n <= max_listed_volumes; ++n) {
        list_entry &e = entries[n];
        e.text[e.length++] = ',';
        e.text[e.length++] = ' ';
        if (n >= 100)
            e.text[e.length++] = char('0' + n / 100);
        if (n >= 10)
            e.text[e.length++] = char('0' + n / 10 % 10);
        e.text[e.length++] = char('0' + n % 10);
    }
    return entries;
}

constexpr std::array<list_entry, max_listed_volumes + 1> list_entries = make_list_entries();

} // namespace

void disp_fname(const IDBLOCK &b, std::string &out) {
    const unsigned char *name = b.header_copy.fname;
    for (std::size_t i = 0; i < fname_base_length && name[i] > 0x20; ++i)
        out += char(name[i]);
    out += '.';
    for (std::size_t i = fname_base_length; i < fname_length && name[i] > 0x20; ++i)
        out += char(name[i]);
}

void disp_date_time(const IDBLOCK &b, std::string &out) {
    const dos_date_time t = decode_time(b);
    // "%04u-%02u-%02u %02u:%02u:%02u"; the year always has four digits.
    const struct {
        char separator;
        unsigned value;
    } parts[] = {{'-', t.month}, {'-', t.day}, {' ', t.hours}, {':', t.minutes}, {':', t.seconds}};
    out += "  (";
    append_number(out, t.year);
    for (const auto &p : parts) {
        out += p.separator;
        append_2(out, p.value);
    }
    out += " <difference of time ";
    if (!has_dtime(b)) {
        out += "is not available>)";
        return;
    }
    // Truncating division: each part of a negative difference carries its
    // own sign, so -5400 s reads -1:-30:00.
    const std::int32_t d = dtime(b);
    const std::int32_t r = d % 3600;
    out += "= ";
    append_number(out, d / 3600);
    out += ':';
    append_2(out, r / 60);
    out += ':';
    append_2(out, r % 60);
    out += ">)";
}

std::optional<std::int64_t> calc_max_division(const IDBLOCK &b) {
    const std::int64_t divisor = bcnt(b);
    if (divisor == 0)
        return std::nullopt;
    return std::int64_t(fsize(b)) / divisor + 1;
}

void disp_volume(const IDBLOCK &b, std::int64_t max_division, int flag, std::string &out) {
    if (flag != 0 && flag != 1)
        return; // no table bit has another value
    const std::int64_t last = max_division < max_listed_volumes ? max_division : max_listed_volumes;
    // Every entry is copied and kept only when its bit matches, so the loop
    // has no branch on the (unpredictable) table bits. The list is built on
    // the stack (at most 5 bytes an entry, and room for the last 8-byte
    // copy) and appended at once, without its leading ", ".
    char list[max_listed_volumes * 5 + sizeof list_entry::text];
    char *p = list;
    const unsigned wanted_to_1 = flag == 1 ? 0x00 : 0xFF;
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
    if (p != list)
        out.append(list + 2, std::size_t(p - list) - 2);
}

void disp(const IDBLOCK &b, std::string &out) {
    disp_fname(b, out);
    disp_date_time(b, out);
    const std::optional<std::int64_t> count = calc_max_division(b);
    if (!count) {
        out += "volume count unknown !!!\n";
        return;
    }
    if (*count > max_listed_volumes) {
        out += "over 250 !!!\n";
        return;
    }
    out += "\n     restored volume(s) => ";
    disp_volume(b, *count, 1, out);
    out += "\n non restored volume(s) => ";
    disp_volume(b, *count, 0, out);
    out += '\n';
}

} // namespace dispvop
