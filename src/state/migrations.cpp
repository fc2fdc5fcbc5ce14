/*
 * Cleans the state database at start-up in two ways. migrate_legacy_rows gathers the keys of
 * untagged values from the three daemon tables in one read transaction, then removes them all in
 * one write transaction. drop_legacy_cook_index counts the rows of cook_index_v1 in a read
 * transaction, then deletes the table in a write transaction. Each prints its notice through
 * print_notice only after its commit succeeded, and only when something went.
 */
#include "state/migrations.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "state/rows.hpp"
#include "state/table_ops.hpp"

namespace tarvek {
namespace {

// Writes the raw bytes and flushes at once, so the notice is not held back in a buffer.
void print_notice(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The keys of the untagged values of `table`, in key order.
template <engine::KeyCodec K, class Key>
DbResult<void> collect_untagged(const engine::ReadOnlyTable<K, engine::ByteStr>& table, std::vector<Key>& keys) {
    // A value is untagged when is_tagged_row rejects it, and an empty value counts as untagged.
    // Its key is stored as an owned Key, so it can be used after the read transaction ends.
    return walk(table, [&](const auto& key, const auto& value) -> DbResult<void> {
        if (!is_tagged_row(value.bytes())) keys.emplace_back(key.value());
        return {};
    });
}

// The untagged keys of the three daemon tables, found in one read transaction.
struct LegacyKeys {
    std::vector<std::uint64_t> builds;
    std::vector<std::uint64_t> events;
    std::vector<std::string> links;

    // With no untagged key at all, the migration skips its write transaction. total sums the three
    // counts for the notice: builds 2, events 1 and links 0 give 3.
    bool empty() const { return builds.empty() && events.empty() && links.empty(); }
    std::size_t total() const { return builds.size() + events.size() + links.size(); }
};

// Each table handle lives in its own block, so it is dropped before the next one opens and before
// the read transaction ends. The first failure returns its error and throws away the keys gathered
// so far.
DbResult<LegacyKeys> find_legacy_keys(StateDb& db) {
    auto transaction = db.begin_read();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    LegacyKeys keys;
    {
        auto builds = open_table(*transaction, DAEMON_BUILDS);
        if (!builds) return std::unexpected(std::move(builds.error()));
        if (auto found = collect_untagged(*builds, keys.builds); !found) return std::unexpected(found.error());
    }
    {
        auto events = open_table(*transaction, DAEMON_EVENTS);
        if (!events) return std::unexpected(std::move(events.error()));
        if (auto found = collect_untagged(*events, keys.events); !found) return std::unexpected(found.error());
    }
    {
        auto links = open_table(*transaction, DAEMON_VELLOW_LINK);
        if (!links) return std::unexpected(std::move(links.error()));
        if (auto found = collect_untagged(*links, keys.links); !found) return std::unexpected(found.error());
    }
    return keys;
}

// Stops at the first key whose removal fails and returns it as a Storage error. The caller then
// drops the write transaction without committing it.
template <engine::KeyCodec K, class Key>
DbResult<void> remove_keys(engine::WriteTransaction& transaction, TableSpec<K, engine::ByteStr> spec,
                           const std::vector<Key>& keys) {
    auto table = open_table(transaction, spec);
    if (!table) return std::unexpected(std::move(table.error()));
    for (const auto& key : keys) {
        if (auto removed = table->remove(key); !removed) return std::unexpected(storage_error(removed.error()));
    }
    return {};
}

// All three removals share one write transaction, so a failure in any table leaves every table as
// it was. An empty key list still opens its table.
DbResult<void> remove_legacy_keys(StateDb& db, const LegacyKeys& keys) {
    auto transaction = db.begin_write();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto removed = remove_keys(*transaction, DAEMON_BUILDS, keys.builds); !removed) return removed;
    if (auto removed = remove_keys(*transaction, DAEMON_EVENTS, keys.events); !removed) return removed;
    if (auto removed = remove_keys(*transaction, DAEMON_VELLOW_LINK, keys.links); !removed) return removed;
    return commit(std::move(*transaction));
}

// The rows of cook_index_v1; 0 when it cannot be opened as &[u8] -> &[u8].
DbResult<std::uint64_t> count_legacy_cook_rows(StateDb& db) {
    auto transaction = db.begin_read();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto table = open_table(*transaction, COOK_INDEX_V1);
    // Any failure to open the table counts as zero rows, so the deletion below still runs and no
    // notice is printed.
    if (!table) return 0;
    std::uint64_t rows = 0;
    auto walked = walk(*table, [&](const auto&, const auto&) -> DbResult<void> {
        ++rows;
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return rows;
}

}  // namespace

DbResult<void> migrate_legacy_rows(const std::string& db_path) {
    return on_state_tables(db_path, [](StateDb& db) -> DbResult<void> {
        const auto keys = find_legacy_keys(db);
        if (!keys) return std::unexpected(keys.error());
        if (keys->empty()) return {};
        if (auto removed = remove_legacy_keys(db, *keys); !removed) return removed;
        // Runs only after remove_legacy_keys committed, so the printed counts are rows that were
        // actually removed.
        print_notice("tarvek-daemon: dropped " + std::to_string(keys->total()) +
                     " pre-#580 qorm rows during one-time format migration (builds=" +
                     std::to_string(keys->builds.size()) + ", events=" + std::to_string(keys->events.size()) +
                     ", links=" + std::to_string(keys->links.size()) + ")\n");
        return {};
    });
}

DbResult<void> drop_legacy_cook_index(const std::string& db_path) {
    return with_tables(db_path, ensure_cook_index_table, [](StateDb& db) -> DbResult<void> {
        const auto rows = count_legacy_cook_rows(db);
        if (!rows) return std::unexpected(rows.error());
        auto transaction = db.begin_write();
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        // A missing table is no error here.
        (void)transaction->delete_table(COOK_INDEX_V1.name);
        if (auto committed = commit(std::move(*transaction)); !committed) return committed;
        // An empty or unopenable table is deleted without a notice.
        if (*rows > 0) {
            print_notice("tarvek-daemon: dropped " + std::to_string(*rows) +
                         " pre-#580 cook_index_v1 row(s) during one-time format migration; cook artifacts on "
                         "disk are unaffected and will be re-indexed on the next `tarvek cook` invocation\n");
        }
        return {};
    });
}

}  // namespace tarvek
