// Built into the tool in the ThreadSanitizer build.
//
// ThreadSanitizer keeps one record per descriptor number for the whole
// process. A worker with a private descriptor table gets the same low
// numbers as the other workers, so an open in one and a close in another
// look like a race on that record although the descriptors are distinct.
// Only races whose access lies inside these calls are set aside (their
// buffers are on the caller's stack, never shared); any race in the
// program's own code is still reported.
// The runtime names the calls' frames __interceptor_CALL or CALL.
extern "C" const char *__tsan_default_suppressions() {
    return "race:^open$\n"
           "race:^open64$\n"
           "race:^close$\n"
           "race:^fstat$\n"
           "race:^fstat64$\n"
           "race:^pread$\n"
           "race:^pread64$\n"
           "race:^__interceptor_open$\n"
           "race:^__interceptor_open64$\n"
           "race:^__interceptor_close$\n"
           "race:^__interceptor_fstat$\n"
           "race:^__interceptor_fstat64$\n"
           "race:^__interceptor_pread$\n"
           "race:^__interceptor_pread64$\n";
}
