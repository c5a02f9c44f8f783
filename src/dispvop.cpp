// dispvop: for each file named, say whether it is an intermediate vop file
// and, if so, which of its volumes are restored and which are missing.
#include "driver.h"
#include "escape.h"
#include "output.h"
#include "pool.h"
#include "timeline.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    DISPVOP_MARK(main_begun, 0);
    dispvop::output out(STDOUT_FILENO);
    // Names come from received files: on a terminal they are shown with
    // escapes in the user's locale; into a pipe or a file, byte for byte.
    if (out.interactive()) {
        std::setlocale(LC_CTYPE, "");
        dispvop::show_names_visibly(true);
    }
    int status = 0;
    if (argc <= 1) {
        std::string banner;
        dispvop::usage(argc > 0 ? argv[0] : nullptr, banner);
        out.append(banner);
        status = 1;
    } else if (!dispvop::examine_all(argv + 1, std::size_t(argc - 1), out)) {
        // Reports in argument order; a failed write ends the run early, as
        // no later report could be read.
        status = 2;
    }
    if (const int err = out.finish()) {
        std::fprintf(stderr, "dispvop: write error: %s\n", std::strerror(err));
        DISPVOP_MARK(exited, 0);
        DISPVOP_TIMELINE_WRITE();
        return 2;
    }
    DISPVOP_MARK(exited, 0);
    DISPVOP_TIMELINE_WRITE();
    return status;
}
