// How names from the command line and from ID blocks are written. Both
// come from files received from elsewhere, so on a terminal a byte that
// the terminal could act on, or that would make two names look alike, is
// shown as a backslash and three octal digits; into a pipe or a file the
// bytes go out as they are.
#ifndef DISPVOP_ESCAPE_H
#define DISPVOP_ESCAPE_H

#include <cstddef>
#include <cwchar>
#include <string>

namespace dispvop {

// put_visible writes at most this many bytes for each byte it is given.
constexpr std::size_t visible_bytes_per_byte = 4;

// Whether code point c is shown as an escape although a locale may call it
// printable: the characters that print nothing, or that change the
// direction or the shaping of the text around them. These are every code
// point with the Unicode property Default_Ignorable_Code_Point and every
// one of general category Cf (format), the few visible ones included; the
// ranges are in src/invisible_table.h. Look-alike letters are not among
// them.
bool invisible(char32_t c);

// Writes the n bytes at s to p, and returns the end of what it wrote. A
// byte that is part of a printable character of the LC_CTYPE locale goes
// out as it is, unless that character is invisible(); every other byte as
// \ooo: control bytes, DEL, C1 controls, bytes that form no character, the
// invisible characters, and the backslash itself.
char *put_visible(char *p, const char *s, std::size_t n);

// What put_visible writes for the n bytes at s, in parts: from byte `from`
// on, whole characters while their text fits before `end`, written at p,
// which is moved past them. Returns where it stopped (n when done), from
// where the next call goes on with the same `state` (at first the initial
// state); the parts together are put_visible's text. Room for
// visible_bytes_per_byte * MB_LEN_MAX bytes always takes a character.
std::size_t put_visible_part(char *&p, char *end, const char *s, std::size_t from, std::size_t n,
                             std::mbstate_t &state);

void append_visible(std::string &out, const char *s, std::size_t n);

// Whether names are written with put_visible or as their bytes. Set once,
// by main before any file is examined, and only read afterwards, so that
// threads examining files may read it.
void show_names_visibly(bool on);
bool names_shown_visibly();

// A name as this run writes it: visibly or as its bytes.
char *put_name(char *p, const char *s, std::size_t n);
void append_name(std::string &out, const char *s, std::size_t n);

} // namespace dispvop

#endif
