// Races that ThreadSanitizer reports inside the libraries under the emulator, not in our code
// (each shows up in a few runs out of ten):
// - libusb 1.0.26 frees a synchronous transfer (libusb_free_transfer destroys its mutex) while
//   its event thread has just released that mutex; libusb is not instrumented, so the hand-over
//   through its completion flag is invisible.
// - umockdev's worker thread copies strings (g_strdup) that a later testbed call made from
//   another thread frees; the testbed API is meant to be called that way (libusb's own tests do).
// - GLib and GObject synchronise their threads with futex-based GMutex and atomics that
//   ThreadSanitizer cannot see, so every allocation they hand from umockdev's worker thread to
//   another (slice caches, signal closures freed when the handler goes) is reported. Only those
//   GLib functions are named: a module-wide pattern would also hide races in our handler, which
//   umockdev calls through GObject's signal emission.
// - The same libusb race when ThreadSanitizer cannot name the function: libusb, loaded with the
//   bridge through dlopen, then shows as bare addresses in "libusb-1.0.so.0" (seen under load,
//   now that the bridge's IN thread also uses synchronous transfers). The module pattern hides any
//   race whose stacks pass through libusb; races in the bridge's own code outside its libusb
//   calls (the pipe lists, the claim, the sockets) are still reported.
// Compiled into the binaries that run the emulator; without TSan the function is never called.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libusb_free_transfer\n"
           "race:libusb-1.0.so.0\n"
           "race:g_strdup\n"
           "race:g_slice_\n"
           "race:g_closure_unref\n"
           "race:g_signal_handlers_destroy\n";
}
