// Forwarding the local stage to the shared store: each record and each block number arrives
// exactly once, also when forwarding runs twice or dies half-way; a store that loses its server
// reports it and carries on once the server is back.
#include <set>

#include "common/records/connection.h"
#include "common/records/tests/store_fixture.h"

namespace records::testing {
namespace {

const PoolSettings kPool{"Z31A", "Z31A", 1, 999, 4};

// The shared store is the test's store_ (either back end); the stage is always SQLite.
class ForwardTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!store_) return;
        stage_url_ = "sqlite:" + dir_.path() + "/stage.db";
        stage_ = OpenOrDie(stage_url_);
        ASSERT_TRUE(stage_);
        // While the server was away: three devices numbered from the station's block.
        ASSERT_TRUE(store_->CreatePool(kPool).ok());
        auto block = store_->ReserveBlock("Z31A", "bench-1", 5);
        ASSERT_TRUE(block.ok());
        block_ = block.value();
        ASSERT_TRUE(stage_->ImportBlock(block_).ok());
        for (int i = 0; i < 3; ++i) {
            auto n = stage_->TakeFromBlock("Z31A", "bench-1", "dev" + std::to_string(i));
            ASSERT_TRUE(n.ok());
            Record r = SampleRecord("bench-1", n->serial, 1000 + i, i == 2 ? "failed" : "passed");
            if (i == 2) {
                ASSERT_TRUE(stage_->MarkVoid("Z31A", n->number).ok());
            } else {
                ASSERT_TRUE(stage_->MarkUsed("Z31A", n->number, r.id).ok());
            }
            ASSERT_TRUE(stage_->Add(r).ok());
            staged_.push_back(r.id);
        }
    }

    // Every staged record is in the shared store once, the stage is empty, and the shared store
    // knows the block's numbers as the station left them.
    void ExpectForwardedOnce() {
        auto shared = store_->Find({});
        ASSERT_TRUE(shared.ok());
        std::multiset<std::string> ids;
        for (const auto& r : shared.value()) ids.insert(r.id);
        EXPECT_EQ(ids, std::multiset<std::string>(staged_.begin(), staged_.end()));
        for (const auto& r : shared.value()) EXPECT_EQ(r.steps.size(), 2u);
        auto left = stage_->Find({});
        ASSERT_TRUE(left.ok());
        EXPECT_TRUE(left->empty());
        auto counts = store_->ShowPool("Z31A");
        ASSERT_TRUE(counts.ok());
        EXPECT_EQ(std::tie(counts->used, counts->void_count, counts->in_blocks),
                  std::make_tuple(int64_t{2}, int64_t{1}, int64_t{2}));
        auto used = store_->ListNumbers("Z31A", {NumberState::kUsed});
        ASSERT_TRUE(used.ok());
        ASSERT_EQ(used->size(), 2u);
        EXPECT_EQ(used->at(0).record_id, staged_[0]);
    }

    std::string stage_url_;
    std::unique_ptr<Store> stage_;
    std::vector<std::string> staged_;
    Block block_;
};
// The target refuses one record (a trigger stands for a server refusing text, SQLSTATE 22021): it
// stays in the stage, named, and the records after it go on; an open record (its job still runs)
// stays too; the numbers of a block from another store are not offered to this one.
TEST_P(ForwardTest, ARefusedRecordIsSetAsideOpenOnesWaitAndAnotherStoresBlockStays) {
    const std::string trigger =
        GetParam() == "sqlite"
            ? "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.port = 'POISON' "
              "BEGIN SELECT RAISE(ABORT, 'invalid byte sequence'); END"
            : "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
              "NEW.port = 'POISON' THEN RAISE EXCEPTION 'invalid byte sequence' USING ERRCODE "
              "= '22021'; END IF; RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE INSERT ON "
              "records FOR EACH ROW EXECUTE FUNCTION refuse()";
    auto raw = GetParam() == "sqlite" ? internal::OpenSqlite(url_.substr(7))
                                      : internal::OpenPostgres(url_, url_);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.value()->ExecScript(trigger).ok());
    Record poison = SampleRecord("bench-1", "", 500, "failed");
    poison.port = "POISON";
    Record open = SampleRecord("bench-1", "", 600, "interrupted");
    open.ended_ms = 0;
    ASSERT_TRUE(stage_->Add(poison).ok());
    ASSERT_TRUE(stage_->Add(open).ok());
    Block foreign = block_;
    foreign.settings.name = "OTHER";
    foreign.origin = "another-store";
    Number mark{"OTHER", foreign.first,  "", NumberState::kUsed, "bench-1", "d", open.id, 1,
                false,   "another-store"};
    ASSERT_TRUE(stage_->ImportBlock(foreign, &mark).ok());

    for (int run = 0; run < 2; ++run) {
        const ForwardReport report = ForwardStaged(*stage_, *store_);
        EXPECT_EQ(report.records, run == 0 ? 3 : 0);
        EXPECT_EQ(report.open, 1);
        ASSERT_EQ(report.refused.size(), 1u);
        EXPECT_EQ(report.refused[0].rfind(poison.id, 0), 0u) << report.refused[0];
        EXPECT_FALSE(report.status.ok());
    }
    auto left = stage_->Find({});
    ASSERT_TRUE(left.ok());
    std::set<std::string> ids;
    for (const auto& r : left.value()) ids.insert(r.id);
    EXPECT_EQ(ids, (std::set<std::string>{poison.id, open.id}));
    EXPECT_EQ(store_->ShowPool("OTHER").status().code, Errc::kNotFound);
    // The job ends: its record replaces the open one, and goes on like any other.
    open.outcome = "passed";
    open.ended_ms = 700;
    ASSERT_TRUE(stage_->Add(open).ok());
    EXPECT_EQ(ForwardStaged(*stage_, *store_).records, 1);
}

RECORDS_ON_BOTH_BACKENDS(ForwardTest);

TEST_P(ForwardTest, RunningTwiceForwardsEachRecordAndNumberOnce) {
    ForwardReport first = ForwardStaged(*stage_, *store_);
    ASSERT_TRUE(first.status.ok()) << first.status.message;
    EXPECT_EQ(std::tie(first.records, first.numbers), std::make_tuple(3, 3));
    ForwardReport second = ForwardStaged(*stage_, *store_);
    ASSERT_TRUE(second.status.ok()) << second.status.message;
    EXPECT_EQ(std::tie(second.records, second.numbers), std::make_tuple(0, 0));
    ExpectForwardedOnce();
    EXPECT_EQ(ForwardStaged(*store_, *store_).status.code, Errc::kBadInput);
    // The stage keeps the rest of its block to number from, and only the rest, also when the
    // block is imported again.
    ASSERT_TRUE(stage_->ImportBlock(block_).ok());
    auto next = stage_->TakeFromBlock("Z31A", "bench-1", "dev9");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->number, 4);
}

// A process that dies after adding a record to the shared store but before removing it from the
// stage: the next forwarding finds it in both and stores it still once.
TEST_P(ForwardTest, ACrashBetweenAddingAndRemovingLosesAndDoublesNothing) {
    const std::string shared_url = url_, stage_url = stage_url_;
    auto died = InChildren(1, [&](int) -> std::string {
        auto from = Open(stage_url);
        auto to = Open(shared_url);
        if (!from.ok() || !to.ok()) return "cannot open";
        ForwardStaged(*from.value(), *to.value(), [](const std::string&) { _exit(3); });
        return "did not stop";
    });
    ASSERT_EQ(died, std::vector<std::string>{"<died>"});
    auto shared = store_->Find({});
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared->size(), 1u);
    EXPECT_EQ(stage_->Find({})->size(), 3u);

    ForwardReport report = ForwardStaged(*stage_, *store_);
    ASSERT_TRUE(report.status.ok()) << report.status.message;
    EXPECT_EQ(report.records, 2);
    ExpectForwardedOnce();
}

// A number the shared store holds in another state stays in the stage and is reported; the
// rest is forwarded.
TEST_P(ForwardTest, ANumberTheSharedStoreCannotTakeStaysStagedAndIsReported) {
    ASSERT_TRUE(store_->TakeFromBlock("Z31A", "bench-1", "elsewhere").ok());  // number 1
    ASSERT_TRUE(store_->MarkVoid("Z31A", 1).ok());
    ForwardReport report = ForwardStaged(*stage_, *store_);
    EXPECT_EQ(report.status.code, Errc::kConflict) << report.status.message;
    EXPECT_EQ(std::tie(report.records, report.numbers), std::make_tuple(3, 2));
    auto kept = stage_->ListNumbers("Z31A", {NumberState::kUsed, NumberState::kVoid});
    ASSERT_TRUE(kept.ok());
    std::vector<int64_t> waiting;
    for (const auto& n : kept.value()) {
        if (!n.forwarded) waiting.push_back(n.number);
    }
    EXPECT_EQ(waiting, std::vector<int64_t>{1});
    EXPECT_EQ(ForwardStaged(*stage_, *store_).status.code, Errc::kConflict);  // still reported
}

TEST(ForwardServerTest, AStoreWhoseServerGoesAwayReportsItAndWorksAgainWhenItIsBack) {
    std::string why;
    PgServer* server = SharedServer(&why);
    if (!server) GTEST_SKIP() << why;
    const std::string url = server->NewDatabase();
    auto opened = Open(url);
    ASSERT_TRUE(opened.ok()) << opened.status().message;
    Store& store = *opened.value();
    ASSERT_TRUE(store.CreatePool(kPool).ok());
    ASSERT_TRUE(server->Stop());
    EXPECT_EQ(Open(url).status().code, Errc::kUnreachable);
    EXPECT_EQ(store.Reserve("Z31A", "bench-1", "d").status().code, Errc::kUnreachable);
    EXPECT_EQ(store.Add(SampleRecord("bench-1", "S1", 1)).status().code, Errc::kUnreachable);
    ASSERT_TRUE(server->Resume());
    auto n = store.Reserve("Z31A", "bench-1", "d");
    ASSERT_TRUE(n.ok()) << n.status().message;
    EXPECT_EQ(n->number, 1);  // the failed attempt took nothing
}

}  // namespace
}  // namespace records::testing
