#include <windows.h>

#include "qvlib/util/registered_ports.h"

namespace util {

std::vector<std::string> RegisteredPortNames() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char value_name[256];
        DWORD name_length = sizeof value_name;
        BYTE data[64];
        DWORD data_length = sizeof data - 1;
        DWORD type = 0;
        LONG status =
            RegEnumValueA(key, index, value_name, &name_length, nullptr, &type, data, &data_length);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // A value too long for a port name (ERROR_MORE_DATA) or of another type is no port.
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        data[data_length] = 0;  // the data need not end with its terminator
        names.emplace_back(reinterpret_cast<const char*>(data));
    }
    RegCloseKey(key);
    return names;
}

}  // namespace util
