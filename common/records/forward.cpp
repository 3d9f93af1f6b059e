// Forwarding the local stage to the shared store. Every item is added to the target before it is
// removed from the stage, and adding is idempotent (records by id, numbers by their state), so a
// forwarding cut short anywhere is completed by the next one: nothing lost, nothing twice.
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
    // Records in batches, oldest last; each batch is gone from the stage before the next is read.
    for (;;) {
        Query batch;
        batch.limit = 100;
        auto found = from.Find(batch);
        if (!found.ok()) return fail(found.status());
        if (found->empty()) break;
        for (const auto& record : found.value()) {
            auto added = to.Add(record);
            if (!added.ok()) return fail(added.status());
            if (after_add) after_add(record.id);
            if (Status s = from.Remove(record.id); !s.ok()) return fail(s);
            if (added.value()) ++report.records;
        }
    }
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
    return report;
}

}  // namespace records
