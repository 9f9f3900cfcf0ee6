// Linked into the sanitized programs (tolvi, tolvi-host) only. The program leaves through _exit,
// and exit status 1 already means "retry", so a sanitizer's own exit status would hide a finding:
// every finding aborts instead. Leak checks would run only at exit, which the program never
// reaches.

extern "C" {

const char* __asan_default_options() {
    return "abort_on_error=1:detect_leaks=0";
}

const char* __ubsan_default_options() {
    return "abort_on_error=1:halt_on_error=1:print_stacktrace=1";
}

const char* __tsan_default_options() {
    return "abort_on_error=1:halt_on_error=1";
}

}  // extern "C"
