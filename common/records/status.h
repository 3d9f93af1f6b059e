// What a records operation reports: a code the caller can act on (fall back to the local stage
// when the server is unreachable, refuse a job when a pool is exhausted) and a message for people.
// The store never throws; every operation returns a Status or a Result.
#pragma once

#include <string>
#include <utility>

namespace records {

enum class Errc {
    kOk,
    kBadUrl,       // the store's address cannot be understood
    kUnreachable,  // the server cannot be reached or the connection was lost
    kBadInput,     // a field the caller gave is out of range or malformed
    kNotFound,     // no such pool or number
    kExists,       // a pool of that name exists with other settings
    kExhausted,    // no number left in the pool or in the station's block
    kConflict,     // the number is not in the state the operation needs
    kTooNew,       // the store was written by a newer program; it is left untouched
    kBusy,         // another writer held the store past the wait time
    kUnknown,      // the server may or may not have done it: a commit whose answer never came,
                   // or one a cancel ended early; the caller treats it as maybe done
    kDamaged,      // the store holds what no program of ours writes (a schema version out of
                   // range, a number cell that is not a number, a file cut short); left as it is
    kFailed,       // anything else the database reported
};

struct Status {
    Errc code = Errc::kOk;
    std::string message;

    bool ok() const { return code == Errc::kOk; }
    static Status Ok() { return {}; }
    static Status Error(Errc code, std::string message) { return {code, std::move(message)}; }
};

// A value or the Status that explains why there is none.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status status) : status_(std::move(status)) {}

    bool ok() const { return status_.ok(); }
    const Status& status() const { return status_; }
    T& value() { return value_; }
    const T& value() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }

private:
    Status status_;
    T value_{};
};

}  // namespace records
