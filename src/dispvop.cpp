// dispvop: for each file named, say whether it is an intermediate vop file
// and, if so, which of its volumes are restored and which are missing.
#include "driver.h"
#include "escape.h"
#include "output.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    dispvop::output out(STDOUT_FILENO);
    // Names come from received files: on a terminal they are shown with
    // escapes in the user's locale; into a pipe or a file, byte for byte.
    if (out.interactive()) {
        std::setlocale(LC_CTYPE, "");
        dispvop::show_names_visibly(true);
    }
    int status = 0;
    if (argc <= 1) {
        dispvop::usage(argc > 0 ? argv[0] : nullptr, out.buffer());
        status = 1;
    } else {
        // A failed write ends the run: no later report could be read.
        for (int i = 1; i < argc && !out.failed(); ++i) {
            if (!dispvop::examine(argv[i], out.buffer()))
                status = 2;
            out.file_done();
        }
    }
    if (const int err = out.finish()) {
        std::fprintf(stderr, "dispvop: write error: %s\n", std::strerror(err));
        return 2;
    }
    return status;
}
