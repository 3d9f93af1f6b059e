// The shared library's own translation unit: everything else comes from the static core, linked
// whole, and the version script decides what is exported.
#include "qvlib/session/qvlib.h"

#ifdef _WIN32
#include <windows.h>

#include "qvlib/session/device_table.h"

// The run-time library calls this before it runs the library's static destructors. On
// FreeLibrary (no reserved pointer) the loader lock is held until the unload is over, and a
// thread cannot end while it is: the sessions' threads are not joined but seen to leave the
// library's code, within a bound. At the process's exit (a reserved pointer) the system has
// already ended every other thread and the destructors join at once.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) qv::PrepareUnload();
    return TRUE;
}
#endif
