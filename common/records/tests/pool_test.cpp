// Serial number pools on both back ends: counts, the states a number goes through, blocks, and
// many processes numbering from one pool at once.
#include <set>
#include <sstream>

#include "common/records/tests/store_fixture.h"

namespace records::testing {
namespace {

const PoolSettings kPool{"Z31A", "Z31A", 1, 9999999, 7};

using PoolTest = StoreTest;
RECORDS_ON_BOTH_BACKENDS(PoolTest);

TEST_P(PoolTest, NumbersGoFromFreeToUsedOrVoidAndAVoidNumberIsNeverHandedOutAgain) {
    ASSERT_TRUE(store_->CreatePool(kPool).ok());
    std::vector<Number> n;
    for (int i = 0; i < 3; ++i) {
        auto r = store_->Reserve("Z31A", "bench-1", "dev" + std::to_string(i));
        ASSERT_TRUE(r.ok()) << r.status().message;
        n.push_back(r.value());
    }
    EXPECT_EQ(n[0].serial, "Z31A0000001");
    EXPECT_EQ(n[2].number, 3);
    ASSERT_TRUE(store_->MarkUsed("Z31A", 1, "rec-1").ok());
    ASSERT_TRUE(store_->MarkVoid("Z31A", 2).ok());

    auto next = store_->Reserve("Z31A", "bench-1", "dev3");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->number, 4);  // 2 is void: never again
    auto counts = store_->ShowPool("Z31A");
    ASSERT_TRUE(counts.ok()) << counts.status().message;
    EXPECT_EQ(std::tie(counts->free, counts->reserved, counts->used, counts->void_count),
              std::make_tuple(int64_t{9999995}, int64_t{2}, int64_t{1}, int64_t{1}));
    EXPECT_EQ(counts->next_free, 5);

    const struct {
        const char* what;
        std::function<Status()> step;
        Errc code;
    } transitions[] = {
        {"used again by the same record", [&] { return store_->MarkUsed("Z31A", 1, "rec-1"); },
         Errc::kOk},
        {"used by another record", [&] { return store_->MarkUsed("Z31A", 1, "rec-2"); },
         Errc::kConflict},
        {"a used number voided", [&] { return store_->MarkVoid("Z31A", 1); }, Errc::kConflict},
        {"a void number used", [&] { return store_->MarkUsed("Z31A", 2, "rec-3"); },
         Errc::kConflict},
        {"voided again", [&] { return store_->MarkVoid("Z31A", 2); }, Errc::kOk},
        {"a free number used", [&] { return store_->MarkUsed("Z31A", 99, "rec-4"); },
         Errc::kNotFound},
        {"used without a record", [&] { return store_->MarkUsed("Z31A", 3, ""); }, Errc::kBadInput},
        {"an unknown pool", [&] { return store_->MarkVoid("nope", 3); }, Errc::kNotFound},
    };
    for (const auto& t : transitions) EXPECT_EQ(t.step().code, t.code) << t.what;
    auto listed = store_->ListNumbers("Z31A", {NumberState::kVoid});
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).serial, "Z31A0000002");
}

TEST_P(PoolTest, PoolSettingsAreCheckedAndAPoolIsNotRedefined) {
    const struct {
        PoolSettings settings;
        Errc code;
    } cases[] = {
        {{"", "P", 1, 9, 1}, Errc::kBadInput},
        {{"p", "P", 5, 4, 3}, Errc::kBadInput},
        {{"p", "P", -1, 4, 3}, Errc::kBadInput},
        {{"p", "P", 1, 1000, 3}, Errc::kBadInput},  // 1000 does not fit 3 digits
        {{"p", "P Q", 1, 9, 3}, Errc::kBadInput},
        {{"p", "P", 1, 9, 0}, Errc::kBadInput},
        {{"p", "P", 1, 999, 3}, Errc::kOk},
        {{"p", "P", 1, 999, 3}, Errc::kOk},  // the same again
        {{"p", "P", 1, 998, 3}, Errc::kExists},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_->CreatePool(c.settings).code, c.code)
            << c.settings.name << " " << c.settings.first << ".." << c.settings.last << " w"
            << c.settings.width;
    }
    EXPECT_EQ(store_->ShowPool("q").status().code, Errc::kNotFound);
}

TEST_P(PoolTest, AnExhaustedPoolSaysSoAndHandsOutNothing) {
    ASSERT_TRUE(store_->CreatePool({"small", "S", 1, 3, 1}).ok());
    EXPECT_EQ(store_->ReserveBlock("small", "bench-1", 4).status().code, Errc::kExhausted);
    auto block = store_->ReserveBlock("small", "bench-1", 2);
    ASSERT_TRUE(block.ok()) << block.status().message;
    ASSERT_TRUE(store_->Reserve("small", "bench-2", "d").ok());
    EXPECT_EQ(store_->Reserve("small", "bench-2", "d").status().code, Errc::kExhausted);
    EXPECT_EQ(store_->ReserveBlock("small", "bench-2", 0).status().code, Errc::kBadInput);
    auto counts = store_->ShowPool("small");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->free, 0);
    EXPECT_FALSE(counts->next_free.has_value());
}

// A station holds a block on the shared store, keeps it in its local stage, and numbers devices
// from there alone; the shared store hands out numbers after the block.
TEST_P(PoolTest, AStationNumbersFromItsOwnBlockInItsLocalStage) {
    ASSERT_TRUE(store_->CreatePool(kPool).ok());
    ASSERT_TRUE(store_->Reserve("Z31A", "bench-9", "d0").ok());
    auto block = store_->ReserveBlock("Z31A", "bench-1", 3);
    ASSERT_TRUE(block.ok()) << block.status().message;
    EXPECT_EQ(std::tie(block->first, block->last), std::make_tuple(int64_t{2}, int64_t{4}));

    auto stage = OpenOrDie("sqlite:" + dir_.path() + "/stage.db");
    ASSERT_TRUE(stage);
    ASSERT_TRUE(stage->ImportBlock(block.value()).ok());
    ASSERT_TRUE(stage->ImportBlock(block.value()).ok());  // again: nothing changes
    EXPECT_EQ(stage->Reserve("Z31A", "bench-1", "d").status().code, Errc::kConflict);
    EXPECT_EQ(stage->TakeFromBlock("Z31A", "bench-2", "d").status().code, Errc::kExhausted);
    std::vector<std::string> serials;
    for (int i = 0; i < 3; ++i) {
        auto n = stage->TakeFromBlock("Z31A", "bench-1", "dev" + std::to_string(i));
        ASSERT_TRUE(n.ok()) << n.status().message;
        serials.push_back(n->serial);
    }
    EXPECT_EQ(serials, (std::vector<std::string>{"Z31A0000002", "Z31A0000003", "Z31A0000004"}));
    EXPECT_EQ(stage->TakeFromBlock("Z31A", "bench-1", "d").status().code, Errc::kExhausted);
    ASSERT_TRUE(stage->ImportBlock(block.value()).ok());  // a late re-import gives nothing back
    EXPECT_EQ(stage->TakeFromBlock("Z31A", "bench-1", "d").status().code, Errc::kExhausted);

    auto shared = store_->ShowPool("Z31A");
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared->in_blocks, 3);
    EXPECT_EQ(shared->next_free, 5);
}

// Several processes reserve from one pool at once, each on its own connection: every number is
// handed out once and none is skipped.
TEST_P(PoolTest, ManyProcessesReservingAtOnceGetDistinctDenseNumbers) {
    ASSERT_TRUE(store_->CreatePool(kPool).ok());
    ASSERT_TRUE(store_->CreatePool({"blocks", "B", 1, 999, 3}).ok());
    ASSERT_TRUE(store_->ReserveBlock("blocks", "line", 40).ok());
    constexpr int kProcesses = 4, kEach = 10;
    const std::string url = url_;
    auto results = InChildren(kProcesses, [&](int i) {
        auto opened = Open(url);
        if (!opened.ok()) return "error " + opened.status().message;
        std::ostringstream out;
        for (int k = 0; k < kEach; ++k) {
            const std::string device = "dev-" + std::to_string(i) + "-" + std::to_string(k);
            auto n = opened.value()->Reserve("Z31A", "bench-" + std::to_string(i), device);
            if (!n.ok()) return "error " + n.status().message;
            // Stations sharing a block name take from it at once too.
            auto b = opened.value()->TakeFromBlock("blocks", "line", device);
            if (!b.ok()) return "error " + b.status().message;
            out << n->number << " " << (1000 + b->number) << " ";
        }
        return out.str();
    });
    std::multiset<int64_t> seen;
    for (const auto& r : results) {
        ASSERT_EQ(r.find("error"), std::string::npos) << r;
        ASSERT_NE(r, "<died>");
        std::istringstream in(r);
        int64_t n;
        while (in >> n) seen.insert(n);
    }
    std::multiset<int64_t> expected;
    for (int64_t n = 1; n <= kProcesses * kEach; ++n) expected.insert({n, 1000 + n});
    EXPECT_EQ(seen, expected);
    auto counts = store_->ShowPool("Z31A");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->reserved, kProcesses * kEach);
    EXPECT_EQ(counts->next_free, kProcesses * kEach + 1);
}

}  // namespace
}  // namespace records::testing
