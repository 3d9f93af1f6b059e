// Forwarding the local stage to the shared store. Every item is added to the target before it is
// removed from the stage, and adding is idempotent (records by id, numbers by their state), so a
// forwarding cut short anywhere is completed by the next one: nothing lost, nothing twice.
#include <set>

#include "common/records/store.h"

namespace records {

ForwardReport ForwardStaged(Store& from, Store& to,
                            const std::function<void(const std::string&)>& after_add) {
    ForwardReport report;
    auto fail = [&](const Status& s) {
        report.status = s;
        return report;
    };
    // Forwarding a store to itself would remove what it just found there already.
    if (from.Url() == to.Url()) {
        return fail(Status::Error(Errc::kBadInput, "the stage and the target are one store"));
    }
    // Records in batches, newest first; each batch is gone from the stage before the next is
    // read, but for the records left there on purpose: open ones (their jobs still run) and those
    // the target refused, which must not hold up the others.
    std::set<std::string> left;
    for (;;) {
        Query batch;
        batch.limit = static_cast<int>(left.size()) + 100;
        auto found = from.Find(batch);
        if (!found.ok()) return fail(found.status());
        bool moved = false;
        for (const auto& record : found.value()) {
            if (left.count(record.id)) continue;
            moved = true;
            if (IsOpen(record)) {
                left.insert(record.id);
                ++report.open;
                continue;
            }
            auto added = to.Add(record);
            if (!added.ok()) {
                // Away or busy: the next forwarding tries again. Anything else is this record's
                // own fault: set aside, told, and the rest goes on.
                if (IsAway(added.status()) || added.status().code == Errc::kBusy) {
                    return fail(added.status());
                }
                left.insert(record.id);
                report.refused.push_back(record.id + ": " + added.status().message);
                continue;
            }
            if (after_add) after_add(record.id);
            if (Status s = from.Remove(record.id); !s.ok()) return fail(s);
            if (added.value()) ++report.records;
        }
        if (!moved) break;
    }
    auto target = to.Identity();
    if (!target.ok()) return fail(target.status());
    // The numbers of the stage's blocks that were used or voided while the server was away. A
    // number the target cannot take (it holds another state for it) stays in the stage, reported,
    // and does not hold up the others.
    auto pools = from.ListPools();
    if (!pools.ok()) return fail(pools.status());
    for (const auto& pool : pools.value()) {
        auto counts = from.ShowPool(pool);
        if (!counts.ok()) return fail(counts.status());
        if (!counts->imported) continue;
        auto numbers = from.ListNumbers(pool, {NumberState::kUsed, NumberState::kVoid});
        if (!numbers.ok()) return fail(numbers.status());
        for (const auto& n : numbers.value()) {
            if (n.forwarded) continue;
            // A block of another store: its numbers mean nothing to this one.
            if (!n.origin.empty() && n.origin != target.value()) continue;
            Status s = to.ApplyNumber(n);
            if (s.code == Errc::kConflict || s.code == Errc::kNotFound) {
                if (report.status.ok()) report.status = s;
                continue;
            }
            if (!s.ok()) return fail(s);
            if (s = from.MarkForwarded(n.pool, n.number); !s.ok()) return fail(s);
            ++report.numbers;
        }
    }
    if (report.status.ok() && !report.refused.empty()) {
        report.status = Status::Error(
            Errc::kFailed,
            std::to_string(report.refused.size()) +
                " record(s) refused by the target, kept in the stage: " + report.refused.front() +
                (report.refused.size() > 1 ? " (and others)" : ""));
    }
    return report;
}

}  // namespace records
