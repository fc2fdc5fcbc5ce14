/*
 * Implements the state store, cook index and target registry in one object whose every method
 * records its own name and returns the same database error. Each method goes through the private
 * fail helper, which appends the name under a mutex and returns std::unexpected of error().
 * calls() then gives the exact order in which the calls arrived. services() passes the one object
 * as all three services, so a single log covers calls made through any of them.
 */
#pragma once

// A state store whose every operation fails, recording the order in which
// operations were called: it drives every failure path of the dispatcher.

#include <mutex>
#include <string>
#include <vector>

#include "state/state_services.hpp"

namespace tarvek::test {

class FailingStateStore final : public StateStore, public CookIndex, public TargetRegistry {
public:
    // The error every operation returns: "qorm database error: disk on fire".
    static DbError error() { return DbError(DbError::Database{ErasedError{"disk on fire", "DiskOnFire"}}); }

    // Returns a copy taken under the lock, so a test can read the log while other threads are
    // still calling in.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The three stores, each failing every operation.
    static StateServices services(const std::shared_ptr<FailingStateStore>& store) {
        // The same shared_ptr fills all three slots, so all three services share one object and
        // its lifetime.
        return StateServices{store, store, store};
    }

    DbResult<std::unique_ptr<OpenStateDb>> open_target_registry() override {
        // The std::unexpected returned by fail converts into each method's DbResult, whatever its
        // value type.
        return fail("open_target_registry");
    }
    // This call has no result to return, so the error is dropped and only the name is logged.
    void run_startup_migrations() override { (void)fail("run_startup_migrations"); }
    DbResult<std::optional<VellowDaemonLink>> read_vellow_link() override {
        return fail("read_vellow_link");
    }
    DbResult<void> write_vellow_link(const std::optional<VellowDaemonLink>&) override {
        return fail("write_vellow_link");
    }
    DbResult<void> record_target_touch(OpenStateDb&, std::string_view, std::int64_t) override {
        return fail("record_target_touch");
    }
    DbResult<void> append_event(const DaemonEvent&) override {
        return fail("append_event");
    }
    DbResult<void> upsert_build(const BuildRecord&) override {
        return fail("upsert_build");
    }
    DbResult<std::optional<BuildRecord>> get_build(std::uint64_t) override {
        return fail("get_build");
    }
    DbResult<SessionCompileSummary> summarize_session_compiles(std::uint64_t) override {
        return fail("summarize_session_compiles");
    }
    DbResult<std::vector<BuildRecord>> list_builds(std::uint32_t,
                                                   std::optional<std::int64_t>) override {
        return fail("list_builds");
    }
    DbResult<std::vector<BuildRecord>> list_slow_builds(std::uint64_t,
                                                        std::uint32_t) override {
        return fail("list_slow_builds");
    }
    DbResult<CookIndexTotals> cook_index_totals() override {
        return fail("cook_index_totals");
    }
    DbResult<std::optional<CookEntry>> cook_index_lookup(const CookKey&) override {
        return fail("cook_index_lookup");
    }
    DbResult<std::optional<std::pair<CookKey, CookEntry>>> cook_index_fallback_lookup(
        const CookKey&, const std::optional<std::string>&,
        std::span<const std::string>) override {
        return fail("cook_index_fallback_lookup");
    }
    DbResult<std::vector<Sha256Digest>> cook_index_recent_recipes(const CookKey&,
                                                                  const std::optional<std::string>&,
                                                                  std::size_t) override {
        return fail("cook_index_recent_recipes");
    }
    DbResult<void> cook_index_upsert(const CookKey&, const CookEntry&) override {
        return fail("cook_index_upsert");
    }
    DbResult<bool> cook_index_touch(const Sha256Digest&, std::uint64_t) override {
        return fail("cook_index_touch");
    }

private:
    // Takes the name by value and moves it into the log.
    std::unexpected<DbError> fail(std::string name) {
        // The lock keeps concurrent calls from racing on calls_; the log's order is the order in
        // which the lock was taken.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(name));
        // error() builds a new DbError on each call, so every caller gets its own equal error.
        return std::unexpected(error());
    }

    // Marked mutable so the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace tarvek::test
