// dispvop: for each file named, say whether it is an intermediate vop file
// and, if so, which of its volumes are restored and which are missing.
#include "driver.h"
#include "output.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    dispvop::output out(STDOUT_FILENO);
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
