// Threads on Windows are the system's own (CreateThread), not the C++ library's: a thread's entry
// then returns straight into the system, so that once Run is over the thread runs no code of
// this library but the few instructions of that return. Unloading the DLL relies on it: under
// the loader lock a thread cannot end, but it can be seen to have left the library's code, after
// which the library may go away under it.
#include <windows.h>

#include "qvlib/util/thread.h"

namespace util {
namespace {

// 0 while Join waits for a thread's end; after EndJoins, the tick count at which Join gives up.
// Written once by the unloading thread, read by whoever joins (the same thread, or a thread
// that thread waits for): release/acquire.
std::atomic<uint64_t> g_join_deadline{0};

bool InThisImage(DWORD64 address) {
    // The module this code is in (the DLL, or the program for the static core), without taking a
    // reference; the loader lock it takes is ours already during an unload.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&InThisImage), &module)) {
        return true;  // cannot tell: taken as still inside
    }
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto start = reinterpret_cast<DWORD64>(base);
    return address >= start && address < start + nt->OptionalHeader.SizeOfImage;
}

// True once a thread that has set its left flag is past the last instructions of its entry:
// ended, or stopped somewhere outside this image (in the system's thread exit, which waits for
// the loader lock and never comes back here).
bool OutOfThisImage(HANDLE thread) {
    if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) return true;
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
        return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    }
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    const BOOL got = GetThreadContext(thread, &context);
    ResumeThread(thread);
    return got && !InThisImage(context.Rip);
}

}  // namespace

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

void CThread::EndJoins(uint32_t ms) {
    g_join_deadline.store(GetTickCount64() + ms, std::memory_order_release);
}

bool CThread::HasThread() const { return handle_ != nullptr; }

unsigned long __stdcall CThread::Entry(void* self) {
    auto* thread = static_cast<CThread*>(self);
    const uint32_t code = thread->Body();
    // The last touch of the object; from here only the return into the system is left.
    thread->left_.store(true, std::memory_order_release);
    return code;
}

bool CThread::Start() {
    if (handle_ != nullptr) {
        // A finished thread's handle is released before the new start; a running one is kept.
        if (!HasEnded()) return false;
        Join();
        if (handle_ != nullptr) return false;
    }
    ended_.store(false, std::memory_order_relaxed);
    left_.store(false, std::memory_order_relaxed);
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, &CThread::Entry, this, CREATE_SUSPENDED, &id);
    if (handle == nullptr) return false;
    handle_ = handle;
    id_ = id;
    ResumeThread(handle);
    return true;
}

uint32_t CThread::Join() {
    if (handle_ == nullptr) return 0;
    auto handle = static_cast<HANDLE>(handle_);
    const uint64_t deadline = g_join_deadline.load(std::memory_order_acquire);
    if (deadline == 0) {
        WaitForSingleObject(handle, INFINITE);
    } else {
        while (!left_.load(std::memory_order_acquire) || !OutOfThisImage(handle)) {
            if (GetTickCount64() >= deadline) return 0;  // still running: it stays held
            Sleep(1);
        }
    }
    CloseHandle(handle);
    handle_ = nullptr;
    id_ = 0;
    return exit_code_;
}

}  // namespace util
