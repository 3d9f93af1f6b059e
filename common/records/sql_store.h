// The Store written once in SQL over a Connection; the back ends differ only below it.
#pragma once

#include <memory>
#include <string>

#include "common/records/connection.h"
#include "common/records/store.h"

namespace records::internal {

// Implements Store by running SQL through the owned Connection c_. The yield helpers below issue
// plain statements and rely on the caller's open transaction.
class SqlStore : public Store {
public:
    // Takes ownership of the connection. url is kept verbatim and Url() returns it unchanged, so
    // any password must already be left out of it here.
    SqlStore(std::unique_ptr<Connection> c, std::string url)
        : c_(std::move(c)), url_(std::move(url)) {}

    std::string Url() const override { return url_; }
    Result<int> SchemaVersion() override;
    Result<std::string> Identity() override;
    Status NoteServer(const std::string& url, const std::string& identity) override;
    Result<std::string> NotedServer(const std::string& url) override;

    Result<bool> Add(const Record& record) override;
    Result<std::vector<Record>> Find(const Query& query) override;
    Status Remove(const std::string& record_id) override;

    Status CreatePool(const PoolSettings& settings) override;
    Result<PoolCounts> ShowPool(const std::string& name) override;
    Result<std::vector<std::string>> ListPools() override;
    Result<Number> Reserve(const std::string& pool, const std::string& station,
                           const std::string& device_id) override;
    Status MarkUsed(const std::string& pool, int64_t number, const std::string& record_id) override;
    Status MarkVoid(const std::string& pool, int64_t number) override;
    Result<Block> ReserveBlock(const std::string& pool, const std::string& station,
                               int64_t count) override;
    Status ImportBlock(const Block& block, const Number* mark) override;
    Result<Number> TakeFromBlock(const std::string& pool, const std::string& station,
                                 const std::string& device_id,
                                 const std::optional<std::string>& origin) override;
    Result<int64_t> BlockLeft(const std::string& pool, const std::string& station,
                              const std::optional<std::string>& origin) override;
    Result<std::vector<Number>> ListNumbers(const std::string& pool,
                                            const std::vector<NumberState>& states) override;
    Status ApplyNumber(const Number& number) override;
    Status MarkForwarded(const std::string& pool, int64_t number) override;

    // Reads the yield_hours summary, skipping hours whose counts fell to zero, orders it by hour
    // in SQL, then stable-sorts it by station: rows (h1,B), (h1,A), (h2,A) come out as (A,h1),
    // (A,h2), (B,h1).
    Result<std::vector<HourYield>> YieldByHour(const YieldQuery& query) override;
    Result<std::vector<Record>> LatestFailures(const std::string& station, int limit) override;

    Status UpsertLive(const LiveState& state) override;
    Result<std::vector<LiveState>> ListLive(const std::string& station) override;

private:
    struct PoolRow {
        PoolSettings settings;
        int64_t next = 0;
        bool imported = false;
    };
    Result<PoolRow> LoadPool(const std::string& name);
    Status InsertBlockRows(const Block& block);
    // The records a SELECT of the record columns finds, with their images and steps.
    Result<std::vector<Record>> ReadRecords(const std::string& sql,
                                            const std::vector<Value>& params);
    // Images and steps of records just read.
    Status LoadChildren(std::vector<Record>& records);
    // The first-run summary behind YieldByHour, updated inside Add's and Remove's transactions.
    Status CountFirstRun(const Record& record);
    // Undoes the count of a removed record. A closed record without a serial takes one from its
    // hour's unnumbered count. A counted first run is deleted, its hour loses the device and its
    // pass, and the device's next record at that station, by start time then id, is counted in its
    // place.
    Status UncountFirstRun(const std::string& record_id);
    // Adds the deltas to the row for the station's hour, HourOf(started_ms), making the row if it
    // is missing; negative deltas undo a count. A run started at 7,300,000 ms lands in hour
    // 7,200,000.
    Status BumpHour(const std::string& station, int64_t started_ms, int64_t devices, int64_t passed,
                    int64_t unnumbered = 0);
    Result<Number> LoadNumber(const PoolSettings& settings, int64_t number);
    Status Finish(const std::string& pool, int64_t number, NumberState to,
                  const std::string& record_id);

    // Owned. Every statement goes through this one connection, so a SqlStore serves one thread at
    // a time.
    std::unique_ptr<Connection> c_;
    std::string url_;
    std::string identity_;  // Identity(), once read
};

// Milliseconds since the epoch on the wall clock: when a pool number changed state.
int64_t WallNowMs();

}  // namespace records::internal
