// The control lines and the preload list that z31usbemu hands to its command.
#include "sim/usbemu/control.h"

#include <gtest/gtest.h>

#include "sim/usbemu/child_env.h"

namespace z31sim::usbemu {
namespace {

// The lines run in order against one emulator, so each row sees the state left by the one before.
TEST(ControlTest, CommandsActAndBadLinesAreRefusedWithoutEffect) {
    UsbEmulator emu;
    const struct {
        const char* line;
        const char* answer_start;
        bool plugged_after;
    } cases[] = {
        {"stats", "plugged=1 claims=0 releases=0 submits=0 discards=0", true},
        {"unplug", "ok", false},
        {"unplug", "ok", false},  // again: no effect
        {"stats", "plugged=0", false},
        {"plug extra", "error: plug takes no argument", false},
        {"plug\r", "ok", true},
        {"stall", "error: stall needs milliseconds", true},
        {"stall -5", "error: stall needs milliseconds", true},
        {"stall 10x", "error: stall needs milliseconds", true},
        {"stall 0", "ok", true},
        {"reboot", "error: unknown command 'reboot'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // rfind at position 0 tests that the answer starts with answer_start. On failure the
        // current stats are printed.
        EXPECT_EQ(ControlCommand(emu, c.line).rfind(c.answer_start, 0), 0u)
            << ControlCommand(emu, "stats");
        EXPECT_EQ(emu.Plugged(), c.plugged_after);
    }
}

// ASan and TSan abort a program whose first library is not their runtime.
TEST(ControlTest, PreloadListKeepsASanitizerRuntimeFirst) {
    const std::string pre = kUmockdevPreload;
    // Expected order: a sanitizer runtime already in LD_PRELOAD first (it wins over `own`), then
    // the umockdev preload, then the remaining entries. Spaces and colons both separate entries,
    // and an existing umockdev entry is not repeated.
    const struct {
        const char* existing;
        const char* own;
        std::string expected;
    } cases[] = {
        {"", "", pre},
        {"", "/usr/lib/libasan.so.8", "/usr/lib/libasan.so.8:" + pre},
        {"libfoo.so", "", pre + ":libfoo.so"},
        {"libfoo.so /x/libtsan.so.2", "/y/libasan.so.8", "/x/libtsan.so.2:" + pre + ":libfoo.so"},
        {"libumockdev-preload.so.0:libbar.so", "", pre + ":libbar.so"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PreloadList(c.existing, c.own), c.expected) << c.existing;
    }
}

// /proc/self/exe is this test binary, so the expectation follows the way the test itself was
// compiled.
TEST(ControlTest, TheRuntimeToPreloadIsTheOneTheCommandWasBuiltWith) {
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(SanitizerRuntimeNeededBy("/proc/self/exe").rfind("libasan.so.", 0), 0u);
#elif defined(__SANITIZE_THREAD__)
    EXPECT_EQ(SanitizerRuntimeNeededBy("/proc/self/exe").rfind("libtsan.so.", 0), 0u);
#else
    EXPECT_EQ(SanitizerRuntimeNeededBy("/proc/self/exe"), "");
#endif
    EXPECT_EQ(SanitizerRuntimeNeededBy("sh"), "");  // found in PATH, built without
    EXPECT_EQ(SanitizerRuntimeNeededBy("/nonexistent"), "");
    // A file that is not ELF yields no runtime rather than an error.
    EXPECT_EQ(SanitizerRuntimeNeededBy("/etc/passwd"), "");  // not ELF
}

}  // namespace
}  // namespace z31sim::usbemu
