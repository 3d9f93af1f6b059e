#include <windows.h>

#include "qvlib/util/registered_ports.h"

namespace util {

PortNameList RegisteredPorts() {
    HKEY key = nullptr;
    const LONG opened =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    // No serial driver has registered a port: the key does not exist, which is no error.
    if (opened == ERROR_FILE_NOT_FOUND) return {};
    if (opened != ERROR_SUCCESS) return {{}, opened, 0};
    // Buffers as large as the registry allows a value name (16383 characters) and far larger than
    // any port name, so that ERROR_MORE_DATA is a real error like any other.
    std::vector<char> value_name(16384);
    PortNameList list = CollectPortNames([&](uint32_t index, std::string* data, bool* is_string) {
        DWORD name_length = static_cast<DWORD>(value_name.size());
        BYTE bytes[256];
        DWORD data_length = sizeof bytes - 1;
        DWORD type = 0;
        const LONG status = RegEnumValueA(key, index, value_name.data(), &name_length, nullptr,
                                          &type, bytes, &data_length);
        if (status == ERROR_SUCCESS && type == REG_SZ) {
            bytes[data_length] = 0;  // the data need not end with its terminator
            *data = reinterpret_cast<const char*>(bytes);
            *is_string = true;
        }
        return static_cast<long>(status);
    });
    RegCloseKey(key);
    return list;
}

std::vector<std::string> RegisteredPortNames() { return RegisteredPorts().names; }

}  // namespace util
