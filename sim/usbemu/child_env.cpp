/*
 * Builds the LD_PRELOAD value for a command run under the emulator: umockdev's preload library
 * goes after any sanitizer runtime, and the other entries follow. To pick the runtime,
 * SanitizerRuntimeNeededBy resolves the command through PATH, reads the whole file, and returns
 * the first libasan or libtsan name among the DT_NEEDED entries of its dynamic section.
 * PreloadList uses that name only when the existing list holds no sanitizer runtime of its own.
 */
#include "sim/usbemu/child_env.h"

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace z31sim::usbemu {
namespace {

bool IsSanitizerRuntime(const std::string& path) {
    // With no slash, npos + 1 wraps to 0 and the whole string is the name. Matching by prefix
    // accepts any version suffix, e.g. "/usr/lib/libasan.so.8" gives "libasan.so.8".
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name.starts_with("libasan.so") || name.starts_with("libtsan.so");
}

}  // namespace

std::string PreloadList(const std::string& existing, const std::string& needed_runtime) {
    std::vector<std::string> first;
    std::vector<std::string> rest;
    std::istringstream in(existing);
    std::string entry;
    // ld.so separates LD_PRELOAD entries by colons or spaces.
    while (std::getline(in, entry, ':')) {
        // Each colon-separated entry is split again on whitespace, so empty entries and runs of
        // spaces add nothing.
        std::istringstream words(entry);
        std::string word;
        while (words >> word) {
            if (word == kUmockdevPreload) continue;  // placed below, once
            (IsSanitizerRuntime(word) ? first : rest).push_back(word);
        }
    }
    // E.g. existing "libasan.so.8 libfoo.so:libumockdev-preload.so.0" with needed "libtsan.so.2"
    // gives "libasan.so.8:libumockdev-preload.so.0:libfoo.so". The runtime already present wins,
    // and the preload library appears once.
    if (first.empty() && !needed_runtime.empty()) first.push_back(needed_runtime);
    first.push_back(kUmockdevPreload);
    first.insert(first.end(), rest.begin(), rest.end());
    std::string list;
    for (const std::string& e : first) list += (list.empty() ? "" : ":") + e;
    return list;
}

std::string SanitizerRuntimeNeededBy(const std::string& command) {
    std::string path = command;
    if (command.find('/') == std::string::npos) {
        path.clear();
        // An unset PATH falls back to "/usr/bin:/bin". An empty PATH element means the current
        // directory.
        std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                break;
            }
        }
    }
    // When no executable is found, path stays empty and the open fails. That leaves elf empty, so
    // the size check below returns empty.
    std::ifstream in(path, std::ios::binary);
    const std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A 64-bit ELF file's section table: the dynamic section and the string table it links to.
    Elf64_Ehdr eh{};
    // Only 64-bit ELF files are read. Anything shorter than a header, not ELF, or 32-bit gives an
    // empty result.
    if (elf.size() < sizeof eh || elf.compare(0, SELFMAG, ELFMAG) != 0 ||
        elf[EI_CLASS] != ELFCLASS64) {
        return {};
    }
    std::memcpy(&eh, elf.data(), sizeof eh);
    // Reads section header i only if the index is below e_shnum and the header lies inside the
    // file. It also reports false when the section's contents run past the end of the file.
    auto section = [&](std::size_t i, Elf64_Shdr* sh) {
        const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (i >= eh.e_shnum || at + sizeof(Elf64_Shdr) > elf.size()) return false;
        std::memcpy(sh, elf.data() + at, sizeof *sh);
        return sh->sh_offset + sh->sh_size <= elf.size();
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr dyn{}, str{};
        // The sh_link of a dynamic section gives the index of its string table.
        if (!section(i, &dyn) || dyn.sh_type != SHT_DYNAMIC || !section(dyn.sh_link, &str)) {
            continue;
        }
        for (std::size_t at = dyn.sh_offset; at + sizeof(Elf64_Dyn) <= dyn.sh_offset + dyn.sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d{};
            std::memcpy(&d, elf.data() + at, sizeof d);
            // A DT_NEEDED value is an offset into that string table. Offsets at or past its size
            // are skipped.
            if (d.d_tag != DT_NEEDED || d.d_un.d_val >= str.sh_size) continue;
            // The name is taken from the file's bytes up to its terminating zero.
            const std::string name(elf.c_str() + str.sh_offset + d.d_un.d_val);
            if (IsSanitizerRuntime(name)) return name;
        }
    }
    return {};
}

}  // namespace z31sim::usbemu
