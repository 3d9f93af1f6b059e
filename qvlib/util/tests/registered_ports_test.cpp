// The walk over the registry's list of serial ports, on scripted registries: it ends at "no more
// items" or at the first other error, which it names with the value it came at.
#include "qvlib/util/registered_ports.h"

#include <gtest/gtest.h>

namespace {

using util::PortNameList;

// One scripted value: its status, and its data when it is a string (empty: another type).
struct Value {
    long status;
    std::string data;
};

TEST(RegisteredPorts, TheWalkEndsAtTheLastValueOrAtTheFirstError) {
    constexpr long kAccessDenied = 5;
    constexpr long kMoreData = 234;
    constexpr long kInvalidHandle = 6;
    const struct {
        const char* what;
        std::vector<Value> values;  // after these: kAccessDenied for ever (a walk that goes on
                                    // past an error would never end)
        std::vector<std::string> names;
        long error;
        uint32_t failed_index;
    } cases[] = {
        {"whole", {{0, "COM3"}, {0, ""}, {0, "COM4"}, {259, ""}}, {"COM3", "COM4"}, 0, 0},
        {"empty", {{259, ""}}, {}, 0, 0},
        {"denied at once", {}, {}, kAccessDenied, 0},
        {"a value too long",
         {{0, "COM3"}, {kMoreData, ""}, {0, "COM5"}, {259, ""}},
         {"COM3"},
         kMoreData,
         1},
        {"the key gone",
         {{0, "COM3"}, {0, "COM4"}, {kInvalidHandle, ""}},
         {"COM3", "COM4"},
         kInvalidHandle,
         2},
    };
    for (const auto& c : cases) {
        uint32_t calls = 0;
        const PortNameList list =
            util::CollectPortNames([&](uint32_t index, std::string* data, bool* is_string) -> long {
                // A walk that never stops is ended here and shows in the count of calls.
                if (++calls > 100) return util::kRegistryNoMoreItems;
                if (index >= c.values.size()) return kAccessDenied;
                const Value& v = c.values[index];
                *is_string = !v.data.empty();
                *data = v.data;
                return v.status;
            });
        EXPECT_EQ(list.names, c.names) << c.what;
        EXPECT_EQ(list.error, c.error) << c.what;
        EXPECT_EQ(list.failed_index, c.failed_index) << c.what;
        EXPECT_LE(calls, c.values.size() + 1) << c.what;
    }
}

}  // namespace
