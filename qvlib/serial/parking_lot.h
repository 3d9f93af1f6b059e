// serial::ParkingLot: where an operation goes whose cancel does not complete. The system may
// still write into an operation's buffer and its overlapped record until the operation has
// completed, so neither may be freed before; but its caller must not wait for ever either (a
// driver that never completes a cancel would hang the session thread and, with it, CloseDevice).
// So an operation owns its buffer and record, and one whose cancel has not completed within a
// bound is parked here, its call fails, and it is freed when it finally completes.
//
// Thread use: Retire and Sweep may come from any thread; the list is guarded by the lot's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace serial {

class ParkingLot {
public:
    // One operation as the lot sees it.
    class Op {
    public:
        virtual ~Op() = default;
        // Asks the system to cancel the operation (it may complete later, or never).
        virtual void Cancel() = 0;
        // Waits up to `ms` for the operation to complete: true once it has (or never started).
        virtual bool WaitDone(uint32_t ms) = 0;
    };

    // Cancels `op` and waits up to `bound_ms` for it to complete: true and the operation freed
    // when it did, false and the operation parked when not.
    bool Retire(std::unique_ptr<Op> op, uint32_t bound_ms);
    // Frees the parked operations that have completed since; the count still parked.
    size_t Sweep();
    size_t Parked() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Op>> parked_;
};

// The process's one lot (trivially destructible storage: parked operations outlive everything
// else, as the system may still complete them at the process's end).
ParkingLot& Parked();

}  // namespace serial
