// Sanitizer settings built into every test program, so that a suite behaves
// the same under CTest and when run by hand.

extern "C" {

// use_tls=0: LeakSanitizer's tracer crashes on the dynamic TLS of modules that
// GIO loads at run time (its TLS backend). Not scanning TLS can only add false
// leak reports, never hide one; glibc's dlerror buffer, which lives only in
// TLS, is the one such report and is suppressed below.
const char* __lsan_default_options() { return "use_tls=0:print_suppressions=0"; }

// Libraries that keep allocations for the life of the process by design.
// Never add the project's own code here. The two dynamic-loader entries are
// its tables of the modules that GTK and WebKit load at run time; glibc keeps
// the search path of a locale loaded through LOCPATH with the locale, and a
// thread's block of thread-specific values is held only by the thread itself,
// which the unscanned TLS hides.
// OpenSSL keeps a random generator per thread that asked for random bytes
// until the thread ends, and the history's writer thread lives as long as the
// process; OpenSSL is built without frame pointers, so its allocations are
// known only by the library.
const char* __lsan_default_suppressions() {
  return "leak:_dlerror_run\n"
         "leak:___pthread_setspecific\n"
         "leak:add_to_global_resize\n"
         "leak:_dl_map_object_deps\n"
         "leak:__argz_add_sep\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgnutls.so\n"
         "leak:libcrypto.so\n"
         "leak:libp11-kit.so\n"
         "leak:libfontconfig.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libsecret-1.so\n"
         "leak:libpulse.so\n"
         "leak:libdbus-1.so\n";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
}
