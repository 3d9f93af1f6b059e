// The settings line word by word: the 16 words of the last settings read, each in its slot, as
// the device sent them. The library's lists drop the empty speed slots; a write built from the
// words puts every slot back in its place.
#pragma once

#include <array>
#include <optional>

#include "common/qvclient/qv_api.h"

namespace qvclient {

// The slots of the line: 0-4 the user speeds, then the single values; the others are unused.
inline constexpr int kSettingsWordCount = 16;
inline constexpr int kSpeedSlots = 5;
inline constexpr int kWarningSlot = 8, kGmtSlot = 9, kSummerSlot = 10, kClockSlot = 14,
                     kUnitSlot = 15;
// The device's "no value" word.
inline constexpr int kNoValue = 0xFFFF;

// Each word 0..0xFFFF, by slot.
using SettingsWords = std::array<int, kSettingsWordCount>;

// The words of the last settings read on `port`; nothing when the library cannot give them (a
// word outside 0..0xFFFF, as -1 for "no settings read").
std::optional<SettingsWords> ReadSettingsWords(IQvApi& api, int port);

// A word as the signed 16-bit value the device means; kNoValue gives -1.
int WordValue(int word);

// The lists that write `words` back with every slot in its place: all five speeds, one without a
// value as -1 (the library sends it as FFFF in its place); a single value without one as an empty
// list (sent as FFFF).
SettingsLists ListsOfWords(const SettingsWords& words);

}  // namespace qvclient
