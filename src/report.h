// The status report of an accepted intermediate file: the identity line
// (8.3 name, date and time, time difference) and the volume section.
// Each function appends its text to `out`; nothing here writes to a file.
#ifndef DISPVOP_REPORT_H
#define DISPVOP_REPORT_H

#include "idblock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dispvop {

// Counts above this are not listed, although the table has 256 bits.
constexpr std::int64_t max_listed_volumes = 250;

// The most that disp() appends.
constexpr std::size_t max_report_length = 1536;

// The whole report: identity line, then the volume section, which ends the
// line (or lines) with a line end.
void disp(const IDBLOCK &b, std::string &out);

// The 8.3 name: base name up to the first byte of 0x20 or less, a dot,
// then the extension likewise; each part written as put_name writes it.
void disp_fname(const IDBLOCK &b, std::string &out);

// "  (YYYY-MM-DD hh:mm:ss <difference of time ...>)", no line end.
void disp_date_time(const IDBLOCK &b, std::string &out);

// The volume count fsize / bcnt + 1, in 64-bit arithmetic so that no
// quotient overflows; none when bcnt is 0.
std::optional<std::int64_t> calc_max_division(const IDBLOCK &b);

} // namespace dispvop

#endif
