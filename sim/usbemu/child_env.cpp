#include "sim/usbemu/child_env.h"

#include <link.h>

#include <sstream>
#include <vector>

namespace z31sim::usbemu {
namespace {

bool IsSanitizerRuntime(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name.starts_with("libasan.so") || name.starts_with("libtsan.so");
}

}  // namespace

std::string PreloadList(const std::string& existing, const std::string& own_runtime) {
    std::vector<std::string> first;
    std::vector<std::string> rest;
    std::istringstream in(existing);
    std::string entry;
    // ld.so separates LD_PRELOAD entries by colons or spaces.
    while (std::getline(in, entry, ':')) {
        std::istringstream words(entry);
        std::string word;
        while (words >> word) {
            if (word == kUmockdevPreload) continue;  // placed below, once
            (IsSanitizerRuntime(word) ? first : rest).push_back(word);
        }
    }
    if (first.empty() && !own_runtime.empty()) first.push_back(own_runtime);
    first.push_back(kUmockdevPreload);
    first.insert(first.end(), rest.begin(), rest.end());
    std::string list;
    for (const std::string& e : first) list += (list.empty() ? "" : ":") + e;
    return list;
}

std::string OwnSanitizerRuntime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name != nullptr && IsSanitizerRuntime(info->dlpi_name)) {
                *static_cast<std::string*>(out) = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

}  // namespace z31sim::usbemu
