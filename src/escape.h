// How names from the command line and from ID blocks are written. Both
// come from files received from elsewhere, so on a terminal a byte that
// the terminal could act on, or that would make two names look alike, is
// shown as a backslash and three octal digits; into a pipe or a file the
// bytes go out as they are.
#ifndef DISPVOP_ESCAPE_H
#define DISPVOP_ESCAPE_H

#include <cstddef>
#include <string>

namespace dispvop {

// put_visible writes at most this many bytes for each byte it is given.
constexpr std::size_t visible_bytes_per_byte = 4;

// Writes the n bytes at s to p, and returns the end of what it wrote. A
// byte that is part of a printable character of the LC_CTYPE locale goes
// out as it is; every other byte as \ooo: control bytes, DEL, C1
// controls, bytes that form no character, the characters that print
// nothing or change the direction of text (U+061C, U+200B-U+200F,
// U+202A-U+202E, U+2066-U+2069, U+FEFF), and the backslash itself.
char *put_visible(char *p, const char *s, std::size_t n);

void append_visible(std::string &out, const char *s, std::size_t n);

// Whether names are written with put_visible or as their bytes. Set once,
// by main before any file is examined, and only read afterwards, so that
// threads examining files may read it.
void show_names_visibly(bool on);

// A name as this run writes it: visibly or as its bytes.
char *put_name(char *p, const char *s, std::size_t n);
void append_name(std::string &out, const char *s, std::size_t n);

} // namespace dispvop

#endif
