// A Windows host that loads qvlib.dll at run time, opens COM3 and COM4, starts a long database
// write on COM3 and unloads the library in the middle of it. FreeLibrary must return promptly
// (the library's threads cannot end while the loader lock is held, so an unload that joins them
// never returns) and every port must be closed: the process holds no more file handles (ports
// are files) afterwards than after a round in which the host closed the ports itself. Exit code
// 0 when both hold.
//
// What is not counted: the records the C++ runtime's thread layer gives a thread (a thread
// handle, an event), which it frees when the thread ends while the library is still loaded; the
// threads of an unload end just after it, so theirs stay behind (three handles a session).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/wine/process_handles.h"

namespace {

template <typename F>
F Export(HMODULE dll, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

int Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

}  // namespace

int main() {
    using Clock = std::chrono::steady_clock;
    // A database image far longer than the line takes in the test's time: at 4800 baud the
    // device reads about 480 bytes a second.
    const std::string path = "qv-unload-db.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(256 * 1024, 'd');

    // A first round with the ports closed by the host: what loading the library leaves in the
    // process for good (the runtime's own handles) is counted in `before`.
    HMODULE dll = LoadLibraryA("qvlib.dll");
    if (dll == nullptr) return Fail("qvlib.dll did not load");
    auto open = Export<int (*)(const char*, int)>(dll, "OpenDevice");
    auto close = Export<int (*)(int)>(dll, "CloseDevice");
    if (!open || !close || open("Z31STD", 3) != 1 || open("Z31STD", 4) != 1) {
        return Fail("the ports did not open");
    }
    close(3);
    close(4);
    FreeLibrary(dll);
    // The file handles: the image file's own handle tells which type they have.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail("the image cannot be opened");
    const int before = HandlesOfThisProcess(file);

    dll = LoadLibraryA("qvlib.dll");
    if (dll == nullptr) return Fail("qvlib.dll did not load again");
    open = Export<int (*)(const char*, int)>(dll, "OpenDevice");
    auto write_db = Export<int (*)(int, const char*)>(dll, "ReqWriteDB");
    auto state = Export<int (*)(int)>(dll, "GetQueryState");
    auto progress = Export<int (*)(int)>(dll, "GetQueryProgressPos");
    if (!open || !write_db || !state || !progress) return Fail("exports missing");
    if (open("Z31STD", 3) != 1 || open("Z31STD", 4) != 1) return Fail("the ports did not reopen");
    if (write_db(3, path.c_str()) != 1) return Fail("the write did not start");
    // Until the first block is on its way.
    for (int i = 0; i < 100 && progress(3) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (state(3) != 1) return Fail("the write is not running");

    const auto start = Clock::now();
    if (!FreeLibrary(dll)) return Fail("FreeLibrary failed");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("FreeLibrary returned after %lld ms\n", static_cast<long long>(took.count()));
    if (took > std::chrono::seconds(2)) return Fail("FreeLibrary took longer than 2 s");

    // The session threads finish their exit once the loader lock is free again.
    int after = 0;
    for (int i = 0; i < 40; ++i) {
        after = HandlesOfThisProcess(file);
        if (after <= before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    CloseHandle(file);
    std::remove(path.c_str());
    std::printf("file handles after a clean round %d, after unloading mid-write %d\n", before,
                after);
    if (before <= 0 || after > before) return Fail("the unload left ports or threads open");
    return 0;
}
