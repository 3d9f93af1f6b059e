// Port enumeration on Windows: the serial ports the system's drivers have registered, read-only
// from HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (value names are driver names, the data
// the port names, "COM3").
#include <windows.h>

#include "qvlib/discovery/com_ports.h"

namespace qv {

std::vector<int> EnumerateComPorts() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return {};  // no serial driver has registered a port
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
    return ComNumbersOfNames(names);
}

}  // namespace qv
