/*
 * Retire frees an operation once it completes and otherwise parks it under the mutex; Sweep later
 * frees the parked ones that have completed.
 */
#include "qvlib/serial/parking_lot.h"

#include <new>
#include <utility>

namespace serial {

bool ParkingLot::Retire(std::unique_ptr<Op> op, uint32_t bound_ms) {
    if (!op) return true;
    // An operation that is already done is freed without a cancel.
    if (op->WaitDone(0)) return true;
    op->Cancel();
    if (op->WaitDone(bound_ms)) return true;
    std::lock_guard lock(mutex_);
    parked_.push_back(std::move(op));
    return false;
}

size_t ParkingLot::Sweep() {
    // Completed operations move here and are destroyed after the lock is released, since locals
    // die in reverse order.
    std::vector<std::unique_ptr<Op>> done;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < parked_.size();) {
        if (parked_[i]->WaitDone(0)) {
            done.push_back(std::move(parked_[i]));
            parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return parked_.size();
}

size_t ParkingLot::Parked() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
}

ParkingLot& Parked() {
    // Never destroyed: an operation may still be parked when the process ends.
    alignas(ParkingLot) static unsigned char storage[sizeof(ParkingLot)];
    // Placement new into static storage means no destructor runs at exit.
    static ParkingLot* lot = new (storage) ParkingLot();
    return *lot;
}

}  // namespace serial
