/*
 * Reads all 16 words of the last settings read and turns them into the lists that write every slot
 * back in place.
 */
#include "common/qvclient/settings_words.h"

#include <cstdint>
#include <vector>

namespace qvclient {

std::optional<SettingsWords> ReadSettingsWords(IQvApi& api, int port) {
    SettingsWords words;
    for (int i = 0; i < kSettingsWordCount; ++i) {
        words[i] = api.GetUserSettingWord(port, i);
        // One bad word, such as -1 when no settings were read, voids the whole read.
        if (words[i] < 0 || words[i] > kNoValue) return std::nullopt;
    }
    return words;
}

// Reinterprets the low 16 bits: 60 stays 60, 0x8000 gives -32768, 0xFFFF gives -1.
int WordValue(int word) { return static_cast<int16_t>(static_cast<uint16_t>(word)); }

SettingsLists ListsOfWords(const SettingsWords& words) {
    SettingsLists lists;
    // All five speed slots are kept, an empty one as -1, so a write puts each speed back in its
    // own slot.
    for (int i = 0; i < kSpeedSlots; ++i) lists.speeds.push_back(WordValue(words[i]));
    const auto single = [&](int slot) {
        return words[slot] != kNoValue ? std::vector<int>{WordValue(words[slot])}
                                       : std::vector<int>{};
    };
    lists.warning = single(kWarningSlot);
    lists.unit = single(kUnitSlot);
    lists.gmt = single(kGmtSlot);
    lists.summer = single(kSummerSlot);
    lists.clock = single(kClockSlot);
    return lists;
}

}  // namespace qvclient
