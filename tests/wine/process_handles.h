// The count of handles this process holds, from the system's handle table: Wine 8 answers
// GetProcessHandleCount with 0 whatever is open. Link ntdll.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <vector>

// The handles this process holds, from the system's handle table (SystemHandleInformation):
// Wine 8 answers GetProcessHandleCount with 0 whatever is open. -1 when the table cannot be read.
// With `like` given: only the handles of the same object type as that handle (files, ...).
inline int HandlesOfThisProcess(HANDLE like = nullptr) {
    struct Entry {
        USHORT pid;
        USHORT creator_back_trace;
        UCHAR type;
        UCHAR flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
    constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ULONG length = 0;
        const NTSTATUS status = NtQuerySystemInformation(
            kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
        if (status == kInfoLengthMismatch && buffer.size() < (1u << 28)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) return -1;
        break;
    }
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    const auto pid = static_cast<USHORT>(GetCurrentProcessId());
    int type = -1;
    for (ULONG i = 0; like != nullptr && i < table->count; ++i) {
        const Entry& e = table->entries[i];
        if (e.pid == pid && e.handle == static_cast<USHORT>(reinterpret_cast<uintptr_t>(like))) {
            type = e.type;
        }
    }
    if (like != nullptr && type < 0) return -1;
    int count = 0;
    for (ULONG i = 0; i < table->count; ++i) {
        const Entry& e = table->entries[i];
        count += e.pid == pid && (type < 0 || e.type == type) ? 1 : 0;
    }
    return count;
}
