// The store's schema and its upgrade. The schema_version table holds the version a store is at;
// opening a store applies the steps it lacks, in one transaction, one process at a time. A step is
// never changed once released: a new version is a new step at the end.
#pragma once

#include "common/records/connection.h"

namespace records::internal {

// The version this program writes.
int LatestSchemaVersion();

// Brings the store up to `target` (the latest unless given) and reports the version it is at. A
// store already at `target` is only read. kTooNew, with nothing changed, for a store already past
// the latest version; kDamaged for a version no program writes (below 0, not a number, more than
// one). With `read_only` nothing is ever written: kNotFound for a store not made yet, kFailed for
// one below `target`.
Result<int> UpgradeSchema(Connection& c, int target = 0, bool read_only = false);

}  // namespace records::internal
