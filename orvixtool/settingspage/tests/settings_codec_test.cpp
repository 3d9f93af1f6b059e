/*
 * Checks the plain conversions the settings page relies on. It covers finding a time-zone row by
 * its hours or by its exact name, the sign-magnitude offset byte in both directions, and reading a
 * user speed field the way atoi does, held at the int limits instead of wrapping.
 */
#include "orvixtool/devicelink/settings_codec.h"

#include <gtest/gtest.h>

#include <climits>

namespace devod::usersettings {
namespace {

// Row 0 is the database's zone, which has no hours of its own, so lookups by hours start at row 1.
// For example, 12 gives row 1, 0 gives row 13 and -11 gives row 24, the last of the 25 rows.
TEST(TimeZoneTable, RowsAreFoundByHoursBeyondTheDatabaseRow) {
    EXPECT_EQ(FindTimeZoneRow(12), 1u);
    EXPECT_EQ(FindTimeZoneRow(0), 13u);
    EXPECT_EQ(FindTimeZoneRow(-11), 24u);
    EXPECT_FALSE(FindTimeZoneRow(kDefaultZoneHours));
    EXPECT_FALSE(FindTimeZoneRow(13));
    EXPECT_FALSE(FindTimeZoneRow(127));
    // Every row from 1 on is found at its own place: no two rows share their hours.
    for (size_t row = 1; row < kTimeZones.size(); ++row) {
        EXPECT_EQ(FindTimeZoneRow(kTimeZones[row].hours), row);
        EXPECT_EQ(FindTimeZoneByName(kTimeZones[row].name), row);
    }
    // A name is found only by its exact text; a name cut short is not found.
    EXPECT_EQ(FindTimeZoneByName("Default(DB zone Time)"), 0u);
    EXPECT_FALSE(FindTimeZoneByName("9 (Seoul"));
}

// The top bit carries the sign and the low seven bits the magnitude. 0x80 is a negative zero that
// decodes to 0, while EncodeOffset(0) gives 0x00.
TEST(OffsetByte, SignMagnitudeBothWays) {
    EXPECT_EQ(DecodeOffset(0x89), -9);
    EXPECT_EQ(DecodeOffset(0x09), 9);
    EXPECT_EQ(DecodeOffset(0x80), 0);
    EXPECT_EQ(DecodeOffset(0xFF), -127);
    EXPECT_EQ(DecodeOffset(0x7F), 127);
    EXPECT_EQ(EncodeOffset(-5), 0x85);
    EXPECT_EQ(EncodeOffset(10), 0x0A);
    EXPECT_EQ(EncodeOffset(0), 0x00);
    for (int hours = -127; hours <= 127; ++hours) {
        EXPECT_EQ(DecodeOffset(EncodeOffset(hours)), hours);
    }
    // Beyond seven bits the magnitude is held, the sign kept.
    EXPECT_EQ(EncodeOffset(200), 0x7F);
    EXPECT_EQ(EncodeOffset(-200), 0xFF);
    // INT_MIN, whose negation does not fit in an int, still gives the held magnitude 0xFF.
    EXPECT_EQ(EncodeOffset(INT_MIN), 0xFF);
}

// Leading spaces are skipped and digits stop at the first non-digit. A lone sign or no digits
// gives 0, and out-of-range numbers hold at INT_MAX or INT_MIN.
TEST(SpeedField, ReadsLikeAtoiAndHoldsAtTheIntLimits) {
    EXPECT_EQ(ParseSpeedField(""), 0);
    EXPECT_EQ(ParseSpeedField("abc"), 0);
    EXPECT_EQ(ParseSpeedField("255"), 255);
    EXPECT_EQ(ParseSpeedField("  42km"), 42);
    EXPECT_EQ(ParseSpeedField("-7"), -7);
    EXPECT_EQ(ParseSpeedField("+8"), 8);
    EXPECT_EQ(ParseSpeedField("-"), 0);
    EXPECT_EQ(ParseSpeedField("2147483647"), INT_MAX);
    EXPECT_EQ(ParseSpeedField("2147483648"), INT_MAX);
    EXPECT_EQ(ParseSpeedField("99999999999999999999999999"), INT_MAX);
    EXPECT_EQ(ParseSpeedField("-2147483648"), INT_MIN);
    EXPECT_EQ(ParseSpeedField("-99999999999999999999999999"), INT_MIN);
}

}  // namespace
}  // namespace devod::usersettings
