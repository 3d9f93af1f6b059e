/*
 * Checks that ParsePortList sorts, merges and bounds ports from 1 to 256 and refuses each
 * malformed list with a non-empty reason. Also checks that FormatPortList folds runs into ranges
 * that parse back to the same ports.
 */
#include "common/ports/port_list.h"

#include <gtest/gtest.h>

namespace {

using qvports::FormatPortList;
using qvports::ParsePortList;

TEST(PortListTest, NumbersAndRangesGiveSortedPortsWithoutRepeats) {
    EXPECT_EQ(ParsePortList("3", nullptr), (std::vector<int>{3}));
    EXPECT_EQ(ParsePortList("8,3,5-7", nullptr), (std::vector<int>{3, 5, 6, 7, 8}));
    // Overlapping ranges and a repeated single port collapse to one entry each.
    EXPECT_EQ(ParsePortList("5-6,6-7,5", nullptr), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(ParsePortList("3-18", nullptr)->size(), 16u);
    EXPECT_EQ(ParsePortList("255", nullptr), (std::vector<int>{255}));
    EXPECT_EQ(ParsePortList("250-256", nullptr)->back(), 256);  // the library's last port
}

TEST(PortListTest, AnythingElseIsRefusedWithItsReason) {
    // Empty items, ports 0 and 257, incomplete or doubled dashes, spaces, a sign and a number past
    // int's range.
    for (const char* bad : {"", ",", "3,", ",3", "0", "257", "3-", "-3", "3--5", "a", "3 ", " 3",
                            "3-5-7", "+3", "99999999999"}) {
        std::string error;
        EXPECT_FALSE(ParsePortList(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    std::string error;
    EXPECT_FALSE(ParsePortList("8-3", &error));
    EXPECT_EQ(error, "the range '8-3' is reversed");
}

TEST(PortListTest, FormattingGivesTheShortestListThatParsesBack) {
    EXPECT_EQ(FormatPortList({7, 3, 4, 5, 5}), "3-5,7");
    EXPECT_EQ(FormatPortList({}), "");
    EXPECT_EQ(FormatPortList({1, 3, 5}), "1,3,5");
    const std::vector<int> ports = {2, 3, 4, 10, 11, 40};
    EXPECT_EQ(ParsePortList(FormatPortList(ports), nullptr), ports);
}

}  // namespace
