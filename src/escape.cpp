#include "escape.h"
#include "invisible_table.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iterator>

namespace dispvop {

namespace {

bool visible = false;

// The lookup below needs the ranges in order, apart and not empty.
constexpr bool ordered(const code_range *r, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (r[i].first > r[i].last || (i + 1 < n && r[i].last + 1 >= r[i + 1].first))
            return false;
    return true;
}
static_assert(ordered(invisible_ranges, std::size(invisible_ranges)));

char *put_octal(char *p, unsigned char c) {
    *p++ = '\\';
    *p++ = char('0' + (c >> 6));
    *p++ = char('0' + (c >> 3 & 7));
    *p++ = char('0' + (c & 7));
    return p;
}

} // namespace

bool invisible(char32_t c) {
    const code_range *const end = std::end(invisible_ranges);
    const code_range *const r = std::lower_bound(
        std::begin(invisible_ranges), end, c, [](const code_range &range, char32_t code) { return range.last < code; });
    return r != end && r->first <= c;
}

std::size_t put_visible_part(char *&p, char *const end, const char *s, std::size_t i, const std::size_t n,
                             std::mbstate_t &state) {
    const auto fits = [&p, end](std::size_t len) {
        return std::size_t(end - p) >= visible_bytes_per_byte * len;
    };
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A printable ASCII byte at a character boundary is that character
        // in every locale this runs in; only the backslash is escaped.
        if (c >= 0x20 && c < 0x7F) {
            if (!fits(1))
                return i;
            if (c == '\\')
                p = put_octal(p, c);
            else
                *p++ = char(c);
            ++i;
            continue;
        }
        const std::mbstate_t before = state;
        wchar_t wc = 0;
        std::size_t len = std::mbrtowc(&wc, s + i, n - i, &state);
        if (len == 0) {
            len = 1; // a 0 byte, wc is 0
        } else if (len > n - i) {
            // No character starts here (or it is cut off): this one byte is
            // escaped, and decoding starts again at the next.
            if (!fits(1)) {
                state = before;
                return i;
            }
            state = std::mbstate_t{};
            p = put_octal(p, c);
            ++i;
            continue;
        }
        if (!fits(len)) {
            state = before;
            return i;
        }
        // wchar_t holds the code point in every locale (glibc and musl
        // define __STDC_ISO_10646__), so the Unicode table applies.
        if (std::iswprint(wint_t(wc)) && !invisible(char32_t(wc))) {
            std::memcpy(p, s + i, len);
            p += len;
        } else {
            for (std::size_t k = 0; k < len; ++k)
                p = put_octal(p, static_cast<unsigned char>(s[i + k]));
        }
        i += len;
    }
    return i;
}

char *put_visible(char *p, const char *s, std::size_t n) {
    std::mbstate_t state{};
    // Room for the most it can write: one part.
    put_visible_part(p, p + visible_bytes_per_byte * n, s, 0, n, state);
    return p;
}

void append_visible(std::string &out, const char *s, std::size_t n) {
    const std::size_t start = out.size();
    out.resize(start + visible_bytes_per_byte * n);
    char *const begin = &out[0];
    out.resize(std::size_t(put_visible(begin + start, s, n) - begin));
}

void show_names_visibly(bool on) { visible = on; }

bool names_shown_visibly() { return visible; }

char *put_name(char *p, const char *s, std::size_t n) {
    if (visible)
        return put_visible(p, s, n);
    std::memcpy(p, s, n);
    return p + n;
}

void append_name(std::string &out, const char *s, std::size_t n) {
    if (visible)
        append_visible(out, s, n);
    else
        out.append(s, n);
}

} // namespace dispvop
