// The serial ports the system's drivers have registered, read-only from
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (value names are driver names, the data the
// port names, "COM3"). The library's port search and qvctl's port list read them alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace util {

// The registry's codes the enumeration tells apart (the Windows error codes).
constexpr long kRegistrySuccess = 0;
constexpr long kRegistryNoMoreItems = 259;

struct PortNameList {
    std::vector<std::string> names;  // in the registry's order, up to the error if there was one
    long error = kRegistrySuccess;   // what ended the list early; kRegistrySuccess: it is whole
    uint32_t failed_index = 0;       // the value whose reading failed, when error is set
};

// Reads value `index`: its data when it is a string (`is_string`), and the registry's status;
// kRegistryNoMoreItems after the last value.
using RegistryValueReader = std::function<long(uint32_t index, std::string* data, bool* is_string)>;

// Walks the values from index 0 until "no more items". Any other error ends the walk at once (a
// closed key or a denied access would give the same error for every index after it) and is
// reported with the index it came at. Values that are not strings are no ports and are skipped.
PortNameList CollectPortNames(const RegistryValueReader& read);

// Windows only: the list from the registry (a missing key is an empty list, no error).
PortNameList RegisteredPorts();
// Windows only: the port names of RegisteredPorts() (those read before an error).
std::vector<std::string> RegisteredPortNames();

}  // namespace util
