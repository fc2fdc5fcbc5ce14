#pragma once

// The target registry: the last time each target directory was touched, in
// the state database. Unlike the other stores, a touch works on a database its
// caller opened first (the daemon's start-up opens it once to prove the file
// usable).

#include <cstdint>
#include <memory>
#include <string_view>

#include "state/state_store.hpp"

namespace tarvek {

// An open state database together with the held database lock; destroying it
// closes the database and then releases the lock.
class OpenStateDb {
public:
    virtual ~OpenStateDb() = default;
};

class TargetRegistry {
public:
    virtual ~TargetRegistry() = default;

    // Opens the database and makes sure the registry's table exists.
    virtual DbResult<std::unique_ptr<OpenStateDb>> open_target_registry() = 0;
    // Records `path` (as received) as touched at `unix_seconds`; the last
    // write wins, even with an earlier time.
    virtual DbResult<void> record_target_touch(OpenStateDb& db, std::string_view path,
                                               std::int64_t unix_seconds) = 0;
};

}  // namespace tarvek
