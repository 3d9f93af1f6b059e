/*
 * Tests how the device's user-setting words become values: each 16-bit word read as a signed
 * number, a line of words split into the speed list and the single settings, and a whole line read
 * through the client API, which yields a result only when every word is there and fits in 16 bits.
 * Line and Speeds build the expected inputs. ScriptedQvApi hands out the words by index and gives
 * -1 past the end of its vector.
 */
#include "common/qvclient/settings_words.h"

#include <gtest/gtest.h>

#include "common/qvclient/testsupport/scripted_qv_api.h"

namespace qvclient {
namespace {

// A line with every slot empty but those given.
SettingsWords Line(std::initializer_list<std::pair<int, int>> slots) {
    SettingsWords words;
    // Filling with kNoValue first leaves every slot not named empty; a slot named twice keeps its
    // last word.
    words.fill(kNoValue);
    for (const auto& [slot, word] : slots) words[slot] = word;
    return words;
}

// Lists with these speeds and no single value.
SettingsLists Speeds(std::vector<int> speeds) {
    SettingsLists lists;
    lists.speeds = std::move(speeds);
    return lists;
}

TEST(SettingsWordsTest, WordsBecomeSignedValuesAndListsKeepEverySlotInPlace) {
    const struct {
        int word, value;
    } values[] = {{0, 0}, {0x7FFF, 32767}, {0x8000, -32768}, {0xFFA6, -90}, {kNoValue, -1}};
    // A word at 0x8000 or above wraps below zero: 0xFFA6 is 65446, and 65446 − 65536 = −90, while
    // 0x8000 gives the lowest value, −32768.
    for (const auto& v : values) EXPECT_EQ(WordValue(v.word), v.value) << std::hex << v.word;

    const struct {
        const char* name;
        SettingsWords words;
        SettingsLists lists;
    } cases[] = {
        {"nothing set", Line({}), Speeds({-1, -1, -1, -1, -1})},
        {"an empty speed slot between two set ones stays in its place",
         Line({{0, 30}, {2, 50}, {4, 0x8000}}), Speeds({30, -1, 50, -1, -32768})},
        {"every single value",
         Line({{kWarningSlot, 10},
               {kGmtSlot, 0xFEB0},
               {kSummerSlot, 1},
               {kClockSlot, 0},
               {kUnitSlot, 1}}),
         {.speeds = {-1, -1, -1, -1, -1},
          .warning = {10},
          .unit = {1},
          .gmt = {-336},
          .summer = {1},
          .clock = {0}}},
        {"unused slots are not written", Line({{5, 7}, {11, 7}}), Speeds({-1, -1, -1, -1, -1})},
    };
    // In the third case the GMT word 0xFEB0 (65200) becomes 65200 − 65536 = −336; in the last,
    // words in slots 5 and 11 leave every list as in the empty line.
    for (const auto& c : cases) EXPECT_EQ(ListsOfWords(c.words), c.lists) << c.name;
}

TEST(SettingsWordsTest, ReadGivesTheWordsOnlyWhenTheLibraryHasEveryOne) {
    const SettingsWords line = Line({{1, 40}, {kGmtSlot, 60}});
    const std::vector<int> all(line.begin(), line.end());
    std::vector<int> out_of_range = all, one_missing = all;
    // 0x10000 is 65536, one past the largest 16-bit word.
    out_of_range[3] = 0x10000;
    // Dropping the last word makes the scripted API answer -1 for that index.
    one_missing.pop_back();
    const struct {
        const char* name;
        std::vector<int> words;
        std::optional<SettingsWords> read;
    } cases[] = {
        {"every word", all, line},
        {"no settings read (-1 words)", {}, std::nullopt},
        {"the last word missing", one_missing, std::nullopt},
        {"a word past 16 bits", out_of_range, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedQvApi api;
        api.setting_words = c.words;
        // A fresh API for each case keeps one case's words from reaching the next; 3 is the port
        // passed through.
        EXPECT_EQ(ReadSettingsWords(api, 3), c.read) << c.name;
    }
}

}  // namespace
}  // namespace qvclient
