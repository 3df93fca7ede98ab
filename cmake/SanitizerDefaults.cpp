// Default sanitizer settings for every test program, so a plain `ctest` or a test binary
// run by hand behaves like CI without exporting *_OPTIONS first.
extern "C" {
const char* __asan_default_options() { return "detect_leaks=1:strict_string_checks=1"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// The Firebird client keeps iconv and attachment state until exit; cpprestsdk's listener
// leaves pplx tasks of closing connections queued on its thread pool when the process exits
// (seen in about 1 of 40 runs under load). Our own leaks still show.
const char* __lsan_default_suppressions() { return "leak:libfbclient.so\nleak:libcpprest.so\n"; }
#ifdef EKVAR_TSAN_SUPPRESSIONS
// ThreadSanitizer's reports from the uninstrumented libraries, each explained in the file.
const char* __tsan_default_options() { return "suppressions=" EKVAR_TSAN_SUPPRESSIONS ":second_deadlock_stack=1"; }
#endif
}
