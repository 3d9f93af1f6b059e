// Races that ThreadSanitizer reports inside the libraries under the emulator, not in our code
// (both show up in a few runs out of ten, with or without the emulator's own threads):
// - libusb 1.0.26 frees a synchronous transfer (libusb_free_transfer destroys its mutex) while
//   its event thread has just released that mutex; libusb is not instrumented, so the hand-over
//   through its completion flag is invisible.
// - umockdev's worker thread copies strings (g_strdup) that a later testbed call made from
//   another thread frees; the testbed API is meant to be called that way (libusb's own tests do).
// Linked only into test binaries; without TSan the function is never called.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libusb_free_transfer\n"
           "race:g_strdup\n"
           "race:libumockdev.so\n";
}
