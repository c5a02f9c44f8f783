// libFuzzer entry point: the fuzzer's bytes are the whole contents of a
// file, data area and trailing ID block alike. Each input is examined twice:
// decoded from memory, and through the driver's own file path on a memfd,
// so the descriptor I/O is fuzzed too. The two must agree. The bytes are
// also shown as a terminal gets names, in UTF-8: the escapes must stay
// within their room and read back as the bytes they stand for.
#include "driver.h"
#include "escape.h"
#include "idblock.h"
#include "report.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

[[noreturn]] void mismatch(const char *what, const std::string &mem, const std::string &file) {
    std::fprintf(stderr, "dispvop_fuzz: %s\n  memory: %s\n  file:   %s\n", what, mem.c_str(),
                 file.c_str());
    std::abort();
}

bool write_all(int fd, const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// The bytes that text with \ooo escapes stands for: every backslash starts
// an escape, so this is the only reading.
std::string unescape(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += char((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

void check_visible(const std::string &raw, const std::string &shown, std::size_t room) {
    if (shown.size() > room)
        mismatch("escapes overrun their room", raw, shown);
    if (unescape(shown) != raw)
        mismatch("escapes do not read back", raw, shown);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace dispvop;

    // From memory: the acceptance rules on the last 260 bytes, then the
    // report of an accepted block.
    bool accepted = false;
    std::string expected = "not an intermediate vop file.\n";
    if (size >= id_block_length) {
        IDBLOCK b;
        std::memcpy(&b, data + size - id_block_length, id_block_length);
        accepted = is_intermediate(b, std::int64_t(size - id_block_length));
        std::string report;
        disp(b, report);
        if (accepted)
            expected = report;
        // Only an accepted block's text is ever printed, but fsize and bcnt
        // of accepted blocks are bounded by the input length: the report is
        // built for every block so that it meets every field value.
        if (report.empty() || report.back() != '\n')
            mismatch("report does not end its line", report, "");
        // As a terminal gets it: only the 8.3 name may differ, and the
        // rest of a report holds no backslash.
        show_names_visibly(true);
        std::string shown;
        disp(b, shown);
        show_names_visibly(false);
        check_visible(report, shown, report.size() + 3 * fname_length);
    }

    const std::string raw(reinterpret_cast<const char *>(data), size);
    std::string shown;
    append_visible(shown, raw.data(), raw.size());
    check_visible(raw, shown, visible_bytes_per_byte * size);

    // Through the file path: a memfd holding exactly these bytes.
    const int fd = memfd_create("dispvop-fuzz", MFD_CLOEXEC);
    if (fd < 0 || !write_all(fd, data, size)) {
        std::perror("dispvop_fuzz: memfd");
        std::abort();
    }
    std::string out;
    const bool ok = examine_fd(fd, out); // closes fd
    if (!ok)
        mismatch("a regular file failed to be examined", expected, out);
    if (out != expected)
        mismatch(accepted ? "reports differ" : "acceptance differs", expected, out);
    return 0;
}
