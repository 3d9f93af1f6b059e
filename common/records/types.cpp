/*
 * Turns pool numbers into the serial text written to devices, maps each number state to and from
 * its stored word, and makes random record ids as 32 hex digits in 8-4-4-4-12 groups.
 */
#include "common/records/types.h"

#include <random>

#include "common/records/store.h"

namespace records {

const char* ToString(NumberState state) {
    switch (state) {
        case NumberState::kBlock: return "block";
        case NumberState::kReserved: return "reserved";
        case NumberState::kUsed: return "used";
        case NumberState::kVoid: return "void";
    }
    // Reached only for a value outside the four enumerators, which then reads as void.
    return "void";
}

// Tries each state's word from ToString, so only those four exact lowercase words parse.
std::optional<NumberState> ParseNumberState(const std::string& text) {
    for (auto s :
         {NumberState::kBlock, NumberState::kReserved, NumberState::kUsed, NumberState::kVoid}) {
        if (text == ToString(s)) return s;
    }
    return std::nullopt;
}

std::string FormatSerial(const PoolSettings& settings, int64_t number) {
    std::string digits = std::to_string(number);
    // Pads only, never cuts: prefix "Z31A", width 7 and number 42 give "42", then "0000042", then
    // "Z31A0000042"; a number with more digits than width is kept whole.
    if (static_cast<int>(digits.size()) < settings.width) {
        digits.insert(0, static_cast<size_t>(settings.width) - digits.size(), '0');
    }
    return settings.prefix + digits;
}

std::string NewRecordId() {
    // random_device reads the kernel's random source: ids made by many stations do not collide.
    std::random_device source;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t r = source();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += hex[b[i] >> 4];
        id += hex[b[i] & 0x0f];
    }
    return id;
}

}  // namespace records
