// Linked into every program of the AddressSanitizer build (cmake/CorvaneOptions.cmake): options the
// sanitizer's runtime reads before those of the run's ASAN_OPTIONS, which can still set each again.
//
// intercept_tls_get_addr=0: GCC 12's runtime (and clang 14's) takes a thread's block of a loaded
// module's thread-local variables, when it starts 16 bytes into a page, for one that glibc 2.19 to
// 2.24 made with a header before it, and reads that header's start and size; what it reads there is
// its own allocator's chunk header. The leak check that ends the process then scans from an address
// that is no memory and ends with "Tracer caught signal 11" and "LeakSanitizer has encountered a fatal
// error" instead of its result, in a program that did nothing wrong: where the block falls is all it
// takes. The check loses nothing by the option: the blocks are allocations of the dynamic linker,
// which it scans as reachable all the same.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
