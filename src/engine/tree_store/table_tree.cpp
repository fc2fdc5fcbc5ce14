/*
 * Implements the table directory, a B-tree keyed by table name whose values are serialized table
 * definitions. `TableTreeReader` reads it: lookups with kind and type checks, listing by kind,
 * page walks and checksum verification. `TableTree` writes it inside a transaction. It stages new
 * table roots in `pending_table_updates_` and writes them, with finalized checksums, only when
 * flushing. It shares the transaction's page store, freed-page list, page tracker and failure flag
 * with every tree it opens. The system-table writers (freed-page lists and allocator state)
 * require the staged updates to be flushed first, and write their final definitions in place.
 */
#include "engine/tree_store/table_tree.hpp"

#include <algorithm>
#include <exception>

#include "base/fatal.hpp"
#include "engine/tree_store/multimap_collection.hpp"
#include "engine/tree_store/page_visitors.hpp"
#include "engine/tree_store/raw_tree.hpp"
#include "engine/tree_store/tree_checksums.hpp"
#include "engine/vocabulary/engine_keys.hpp"

namespace tarvek::engine {

namespace {

constexpr std::string_view PENDING_NOT_EMPTY = "assertion failed: self.pending_table_updates.is_empty()";
constexpr std::string_view TRACKER_CLOSED = "Page tracker is closed";
constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code";

// Returns an owned copy. It is used where the bytes must still be usable after the lookup result
// is dropped or the tree is changed.
std::vector<std::uint8_t> copy_bytes(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

// Converts a failed storage result into a `TableError`; the argument must hold an error, since its
// error is moved out unchecked.
template <class T>
std::unexpected<TableError> storage(std::expected<T, StorageError>& failed) {
    return std::unexpected(TableError(std::move(failed.error())));
}

// Builds a read-only raw view of one table's tree from its definition's root and fixed widths.
RawTree raw_tree(const TableDefinition& d, std::shared_ptr<TreePages> mem, ReadHint hint) {
    return RawTree{d.table_root, d.fixed_key_width, d.fixed_value_width, std::move(mem), hint};
}

}  // namespace

// Key and value type descriptions of the system tables, used both to create their definitions and
// to check them.
TableTypes allocator_state_table_types() {
    return table_types_of<AllocatorStateKeyCodec, ByteStr>();
}
TableTypes page_list_table_types() {
    return table_types_of<TransactionIdWithPagination, PageList>();
}
TableTypes persistent_savepoints_table_types() {
    return table_types_of<SavepointId, SerializedSavepointCodec>();
}
TableTypes next_savepoint_id_table_types() {
    return table_types_of<Unit, SavepointId>();
}

// The directory's own layout: keys are table names encoded as `Str`.
TreeLayout table_tree_layout() noexcept {
    return TreeLayout{key_type_of<Str>(), std::nullopt};
}

// ---- allocator state over trees ---------------------------------------------------

std::expected<void, StorageError> AllocatorStateTreeWriter::insert(const AllocatorStateKey& key,
                                                                   std::span<const std::uint8_t> value) {
    // An existing record under the key is replaced, and the replaced value is dropped.
    auto replaced = tree_->insert(AllocatorStateKeyCodec::to_bytes(key), value);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    return {};
}

// Reports only the length of the stored value, without copying it; nullopt when the key is absent.
std::expected<std::optional<std::size_t>, StorageError> AllocatorStateTreeWriter::stored_len(
    const AllocatorStateKey& key) const {
    auto found = tree_->get(AllocatorStateKeyCodec::to_bytes(key));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    return (*found)->length();
}

// Rewrites an existing value where it is stored, instead of reinserting it; this is the step that
// fills placeholders reserved earlier.
std::expected<void, StorageError> AllocatorStateTreeWriter::overwrite_in_place(
    const AllocatorStateKey& key, std::span<const std::uint8_t> value) {
    return tree_->insert_inplace(AllocatorStateKeyCodec::to_bytes(key), value);
}

std::expected<bool, StorageError> AllocatorStateTreeReader::is_empty() const {
    // A missing header means the tree has no root, so this never reports an error.
    return !tree_.header().has_value();
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> AllocatorStateTreeReader::get(
    const AllocatorStateKey& key) const {
    auto found = tree_.get(AllocatorStateKeyCodec::to_bytes(key));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    return copy_bytes((*found)->bytes());
}

std::expected<void, StorageError> AllocatorStateTreeReader::for_each_region(
    const std::function<void(std::uint32_t region, std::span<const std::uint8_t> value)>& visit) const {
    if (!tree_.header()) return {};
    // The range runs from region 0's key to region UINT32_MAX's key inclusive, so records whose
    // keys fall outside that span are never visited.
    const auto first = AllocatorStateKeyCodec::to_bytes(AllocatorStateKey::for_region(0));
    const auto last = AllocatorStateKeyCodec::to_bytes(AllocatorStateKey::for_region(UINT32_MAX));
    auto range = RangeIter::new_between_inclusive(first, last, false, tree_.header()->root, tree_.layout(),
                                                  tree_.page_manager(), tree_.read_hint());
    if (!range) return std::unexpected(std::move(range.error()));
    // Stops at the first read error; a null entry marks the end of the range.
    for (;;) {
        auto entry = range->next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) return {};
        visit(AllocatorStateKeyCodec::from_bytes((*entry)->key()).region, (*entry)->value());
    }
}

// ---- read-only directory ------------------------------------------------------------

std::expected<TableTreeReader, StorageError> TableTreeReader::create(std::optional<TreeHeader> root,
                                                                     std::shared_ptr<TreePages> mem,
                                                                     TransactionGuardRef guard,
                                                                     ReadHint hint) {
    auto tree = TreeReader::create(root, hint, std::move(guard), std::move(mem), table_tree_layout());
    if (!tree) return std::unexpected(std::move(tree.error()));
    return TableTreeReader(std::move(*tree));
}

std::expected<std::optional<TableDefinition>, TableError> TableTreeReader::get_table_definition(
    std::string_view name, TableType kind) const {
    // Without a header the directory is empty, so no table can be found.
    if (!tree_.header()) return std::nullopt;
    auto found = tree_.get(Str::to_bytes(name));
    if (!found) return storage(found);
    if (!*found) return std::nullopt;
    TableDefinition definition = TableDefinition::from_bytes((*found)->bytes());
    // A definition of another kind, or one that fails the alignment check, becomes a `TableError`
    // instead of a result.
    if (auto checked = check_table_type_and_alignment(definition, kind, name); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return definition;
}

// Adds the key and value type check against `types` on top of the kind check; an absent table
// passes through as nullopt.
std::expected<std::optional<TableDefinition>, TableError> TableTreeReader::get_table(
    std::string_view name, TableType kind, const TableTypes& types) const {
    auto found = get_table_definition(name, kind);
    if (!found || !*found) return found;
    if (auto checked = check_table_definition(**found, kind, name, types); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return found;
}

// Full scan in key order, keeping the names whose stored definition has this kind; an empty
// directory gives an empty list.
std::expected<std::vector<std::string>, StorageError> TableTreeReader::list_tables(TableType kind) const {
    std::vector<std::string> names;
    if (!tree_.header()) return names;
    auto range =
        RangeIter::new_full(tree_.header()->root, tree_.layout(), tree_.page_manager(), tree_.read_hint());
    if (!range) return std::unexpected(std::move(range.error()));
    for (;;) {
        auto entry = range->next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) return names;
        if (TableDefinition::from_bytes((*entry)->value()).table_type == kind) {
            names.emplace_back(Str::from_bytes((*entry)->key()));
        }
    }
}

// Visits the directory's own pages first, then every normal table, then every multimap table, each
// set in listing order. Any error stops the visit, and visits already made stay made.
std::expected<void, StorageError> TableTreeReader::visit_all_pages(
    const std::function<void(PageNumber)>& visitor) const {
    const RawTree directory{tree_.header(), std::nullopt, std::nullopt, tree_.page_manager(),
                            tree_.read_hint()};
    if (auto visited = visit_table_tree_pages(directory, visitor); !visited) return visited;
    for (const TableType kind : {TableType::Normal, TableType::Multimap}) {
        auto names = list_tables(kind);
        if (!names) return std::unexpected(std::move(names.error()));
        for (const std::string& name : *names) {
            auto definition = get_table_definition(name, kind);
            // Any `TableError` here, including a failed kind or alignment check on a listed
            // definition, is turned into a storage error with this message.
            if (!definition)
                return std::unexpected(
                    std::move(definition.error()).into_storage_error("Internal corruption"));
            // The name was just listed from this same directory, so its definition must be there.
            fatal_unless(definition->has_value(), "listed table is missing from the table directory");
            auto visited =
                visit_table_definition_pages(**definition, tree_.page_manager(), tree_.read_hint(), visitor);
            if (!visited) return visited;
        }
    }
    return {};
}

// Checks the directory's own checksums first, then each table in key order. It returns the first
// false or error it meets, and true only when every check passes.
std::expected<bool, StorageError> TableTreeReader::verify_checksums() const {
    if (!tree_.header()) return true;
    const RawTree directory{tree_.header(), std::nullopt, std::nullopt, tree_.page_manager(),
                            tree_.read_hint()};
    auto directory_ok = verify_tree_checksums(directory, tree_.header()->root, tree_.header()->checksum);
    if (!directory_ok || !*directory_ok) return directory_ok;
    auto range =
        RangeIter::new_full(tree_.header()->root, tree_.layout(), tree_.page_manager(), tree_.read_hint());
    if (!range) return std::unexpected(std::move(range.error()));
    for (;;) {
        auto entry = range->next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) return true;
        const TableDefinition d = TableDefinition::from_bytes((*entry)->value());
        // Starts as true, so a normal table with no root passes without any read.
        std::expected<bool, StorageError> ok = true;
        // Multimap tables take the multimap check even without a root, since that check receives
        // the optional root itself.
        if (d.table_type == TableType::Multimap) {
            ok = verify_multimap_checksums(d.table_root, d.fixed_key_width, d.fixed_value_width,
                                           tree_.page_manager(), tree_.read_hint());
        } else if (d.table_root) {
            ok = verify_tree_checksums(raw_tree(d, tree_.page_manager(), tree_.read_hint()),
                                       d.table_root->root, d.table_root->checksum);
        }
        if (!ok || !*ok) return ok;
    }
}

// ---- writable directory --------------------------------------------------------------

TableTree::TableTree(std::optional<TreeHeader> root, TransactionGuardRef guard,
                     std::shared_ptr<TreePages> mem, std::shared_ptr<SystemTablePages> system_pages,
                     std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<PageTracker> allocated_pages,
                     std::shared_ptr<MutationFailureFlag> failure)
    : tree_(root, table_tree_layout(), mem, guard, freed_pages, allocated_pages, failure),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      system_pages_(std::move(system_pages)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)),
      failure_(tree_.failure()) {}

// Skipped when there is no tracker or while an exception is unwinding. Otherwise a tracker still
// in tracking mode must be empty. After `close` (through `flush_and_close` or
// `clear_root_updates_and_close`) it is no longer tracking, so the check passes.
TableTree::~TableTree() noexcept(false) {
    if (!allocated_pages_ || std::uncaught_exceptions() > 0) return;
    auto tracker = allocated_pages_->lock();
    const auto* pages = std::get_if<PageTracker::Track>(&tracker.state());
    fatal_unless(pages == nullptr || pages->empty(),
                 "assertion failed: self.allocated_pages.lock().unwrap().is_empty()");
}

// Each tree opened here shares this transaction's page store, freed list, tracker and failure
// flag, so its allocations and frees land in the same records as the directory's.
MutableTree TableTree::open_tree(std::optional<TreeHeader> root, const TreeLayout& layout) const {
    return MutableTree(root, layout, mem_, guard_, freed_pages_, allocated_pages_, failure_);
}

// A fresh reader over the directory's current root, reading possibly dirty pages, so it sees this
// transaction's uncommitted inserts.
std::expected<TableTreeReader, StorageError> TableTree::view() const {
    return TableTreeReader::create(tree_.root(), mem_, guard_, ReadHint::MaybeDirty);
}

// Staged roots reach the tree only at flush, so reads overlay them. Example: table "a" staged with
// length 5 reads back with length 5, even though its stored definition still says 0.
void TableTree::apply_staged(std::string_view name, TableDefinition& definition) const {
    if (pending_table_updates_.empty()) return;
    const auto staged = pending_table_updates_.find(std::string(name));
    if (staged == pending_table_updates_.end()) return;
    definition.table_root = staged->second.root;
    definition.table_length = staged->second.table_length;
}

// Uses the kind and alignment checks only, not the type check, and overlays any staged root and
// length.
std::expected<std::optional<TableDefinition>, TableError> TableTree::get_table_untyped(std::string_view name,
                                                                                       TableType kind) const {
    auto directory = view();
    if (!directory) return storage(directory);
    auto found = directory->get_table_definition(name, kind);
    if (found && *found) apply_staged(name, **found);
    return found;
}

// The type-checked lookup, with the same staged overlay.
std::expected<std::optional<TableDefinition>, TableError> TableTree::get_table(
    std::string_view name, TableType kind, const TableTypes& types) const {
    auto directory = view();
    if (!directory) return storage(directory);
    auto found = directory->get_table(name, kind, types);
    if (found && *found) apply_staged(name, **found);
    return found;
}

std::expected<void, StorageError> TableTree::insert_definition(std::string_view name,
                                                               const TableDefinition& definition) {
    // Replaces any definition already stored under the name.
    auto replaced = tree_.insert(Str::to_bytes(name), definition.to_bytes());
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    return {};
}

// Returns the table's root and length, with staged values taking precedence. An absent table gets
// a fresh definition with no root and length 0 inserted, and returns (nullopt, 0).
std::expected<std::pair<std::optional<TreeHeader>, std::uint64_t>, TableError> TableTree::get_or_create_table(
    std::string_view name, TableType kind, const TableTypes& types) {
    {
        auto found = get_table(name, kind, types);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) return std::pair{(*found)->table_root, (*found)->table_length};
    }
    if (auto inserted = insert_definition(name, new_table_definition(kind, std::nullopt, 0, types));
        !inserted) {
        return storage(inserted);
    }
    return std::pair{std::optional<TreeHeader>{}, std::uint64_t{0}};
}

void TableTree::stage_update_table_root(std::string_view name, std::optional<TreeHeader> root,
                                        std::uint64_t table_length) {
    // `root_dirty` notes that the root page is still uncommitted, so `flush_one` rewrites the
    // definition even if the stored root header compares equal.
    const bool root_dirty = root && mem_->uncommitted(root->root);
    // A later staging for the same name replaces the earlier one.
    pending_table_updates_.insert_or_assign(std::string(name), StagedUpdate{root, table_length, root_dirty});
}

// Returns false when no table of this kind has that name. Otherwise it collects every page of the
// table, releases or queues each one, drops any staged update, and removes the definition.
std::expected<bool, TableError> TableTree::delete_table(std::string_view name, TableType kind) {
    auto found = get_table_untyped(name, kind);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return false;

    std::vector<PageNumber> pages;
    // `get_table_untyped` applies the staged root, so pages written in this transaction are
    // collected too.
    if (auto collected = collect_table_definition_pages(**found, mem_, ReadHint::MaybeDirty, pages);
        !collected) {
        return storage(collected);
    }
    {
        // Both locks are held over the whole loop, freed list first, then tracker;
        // `free_if_uncommitted` receives the tracker guard.
        auto freed = freed_pages_->mutex.lock();
        auto tracker = allocated_pages_->lock();
        for (const PageNumber page : pages) {
            // A page that cannot be freed right away is appended to the transaction's freed list
            // instead.
            if (!mem_->free_if_uncommitted(page, tracker)) freed_pages_->pages.push_back(page);
        }
    }
    // Without this, flush would find the staged name missing from the directory and stop on the
    // fatal check in `flush_one`.
    pending_table_updates_.erase(std::string(name));

    auto removed = tree_.remove(Str::to_bytes(name));
    if (!removed) return storage(removed);
    return removed->has_value();
}

// Writes one staged root and length into the stored definition, finalizing the table's checksums
// first.
std::expected<void, StorageError> TableTree::flush_one(const std::string& name, const StagedUpdate& update) {
    TableDefinition definition;
    {
        auto stored = tree_.get(Str::to_bytes(name));
        if (!stored) return std::unexpected(std::move(stored.error()));
        fatal_unless(stored->has_value(), "staged table is missing from the table directory");
        definition = TableDefinition::from_bytes((*stored)->bytes());
    }
    // Nothing to write when the staged root equals the stored one and was not dirty at staging
    // time.
    if (!update.root_dirty && definition.table_root == update.root) return {};

    std::optional<TreeHeader> root = update.root;
    // Multimap tables go through their own finalization routine, which takes the optional root and
    // returns the root to store.
    if (definition.table_type == TableType::Multimap) {
        auto finalized =
            finalize_multimap_checksums(root, definition.fixed_key_width, definition.fixed_value_width, mem_);
        if (!finalized) return std::unexpected(std::move(finalized.error()));
        root = *finalized;
    } else if (root && mem_->uncommitted(root->root)) {
        const RawMutableTree view{root, definition.fixed_key_width, definition.fixed_value_width,
                                  freed_pages_, mem_};
        auto checksum = finalize_subtree_checksums(view, root->root);
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        root->checksum = *checksum;
    }
    definition.table_root = root;
    definition.table_length = update.table_length;
    return insert_definition(name, definition);
}

std::expected<void, StorageError> TableTree::flush_table_root_updates() {
    // The whole map is taken first, so the staged set is empty afterwards even when a flush fails
    // partway; the updates not yet written are lost.
    auto updates = std::exchange(pending_table_updates_, {});
    for (const auto& [name, update] : updates) {
        if (auto flushed = flush_one(name, update); !flushed) return flushed;
    }
    return {};
}

void TableTree::close_tracker() {
    // Closing a tracker that is already closed is fatal; the pages it returns are not used.
    auto tracker = allocated_pages_->lock();
    fatal_unless(!std::holds_alternative<PageTracker::Closed>(tracker.state()), TRACKER_CLOSED);
    tracker.close();
}

// Flushes staged roots and finalizes the directory's checksums. It then hands back the new root
// together with the pages tracked and freed in this transaction. On a failure in the first two
// steps, the tracker is still closed, so the destructor's check passes.
std::expected<ClosedTableTree, StorageError> TableTree::flush_and_close() {
    auto finalized = [&]() -> std::expected<std::optional<TreeHeader>, StorageError> {
        if (auto flushed = flush_table_root_updates(); !flushed)
            return std::unexpected(std::move(flushed.error()));
        return finalize_checksums(tree_);
    }();
    if (!finalized) {
        close_tracker();
        return std::unexpected(std::move(finalized.error()));
    }

    ClosedTableTree closed{*finalized, {}, {}};
    {
        // A poisoned lock becomes an error here rather than a fatal stop.
        auto tracker = allocated_pages_->lock_checked();
        if (!tracker) return std::unexpected(StorageError::lock_poisoned());
        PageTracker::State state = tracker->close();
        fatal_unless(!std::holds_alternative<PageTracker::Closed>(state), TRACKER_CLOSED);
        // Only a tracking tracker contributes pages; any other state leaves `allocated_pages`
        // empty.
        if (auto* pages = std::get_if<PageTracker::Track>(&state)) closed.allocated_pages = std::move(*pages);
    }
    {
        auto freed = freed_pages_->mutex.lock_checked();
        if (freed.poisoned) return std::unexpected(StorageError::lock_poisoned());
        // The shared freed list is emptied as it is handed over.
        closed.freed_pages = std::exchange(freed_pages_->pages, {});
    }
    return closed;
}

// Abandons staged roots without writing them, then closes the tracker.
void TableTree::clear_root_updates_and_close() {
    pending_table_updates_.clear();
    close_tracker();
}

// Stores the pages of `freed` in the page-list table `name`. Entries are keyed by
// (`transaction_id`, `pagination`) and hold at most `FREED_PAGES_PER_ENTRY` pages each.
// `pagination` advances once per entry, so a later call continues the numbering. Staged updates
// must be flushed already. With `unpersisted` given, pages the page manager reports as unpersisted
// go there instead of into the list.
std::expected<void, StorageError> TableTree::store_freed_pages(std::string_view name, FreedPageList& freed,
                                                               std::uint64_t transaction_id,
                                                               std::uint64_t& pagination,
                                                               std::vector<PageNumber>* unpersisted) {
    fatal_unless(pending_table_updates_.empty(), PENDING_NOT_EMPTY);
    const TableTypes types = page_list_table_types();
    const Bytes key_name = Str::to_bytes(name);

    // Leave the stored definition (or a fresh one) in pages of this
    // transaction, so that the final in-place overwrite finds it there.
    {
        // Inserting a fresh definition and then restoring the replaced bytes rewrites the entry
        // either way, while keeping any previous definition's contents.
        auto replaced = tree_.insert(
            key_name, new_table_definition(TableType::Normal, std::nullopt, 0, types).to_bytes());
        if (!replaced) return std::unexpected(std::move(replaced.error()));
        if (*replaced) {
            // Copied before the replaced value is released and the tree is changed by the second
            // insert.
            const auto previous = copy_bytes((*replaced)->bytes());
            replaced->reset();
            auto restored = tree_.insert(key_name, previous);
            if (!restored) return std::unexpected(std::move(restored.error()));
        }
    }
    TableDefinition definition;
    {
        auto stored = tree_.get(key_name);
        if (!stored) return std::unexpected(std::move(stored.error()));
        fatal_unless(stored->has_value(), "page-list table is missing from the table directory");
        definition = TableDefinition::from_bytes((*stored)->bytes());
    }
    // A multimap definition under a page-list name is fatal.
    if (definition.table_type == TableType::Multimap) fatal(UNREACHABLE);

    // Sorting out unpersisted pages needs the page manager.
    fatal_unless(unpersisted == nullptr || system_pages_ != nullptr,
                 "directory has no page manager for its system tables");
    MutableTree table =
        open_tree(definition.table_root, tree_layout_of<TransactionIdWithPagination, PageList>());
    for (;;) {
        {
            auto lock = freed.mutex.lock();
            if (freed.pages.empty()) break;
        }
        const auto key = TransactionIdWithPagination::to_bytes({transaction_id, pagination});
        // Reserves room for a full entry before the number of pages taken is known.
        auto reserved = table.insert_reserve(key, PageList::value_size(FREED_PAGES_PER_ENTRY));
        if (!reserved) return std::unexpected(std::move(reserved.error()));
        {
            auto lock = freed.mutex.lock();
            // Takes pages from the back of the list. Example: if the entry size were 3, 5 freed
            // pages give a first entry with the last 3 and a second with the remaining 2, at
            // paginations p and p+1.
            const std::size_t take = std::min(FREED_PAGES_PER_ENTRY, freed.pages.size());
            const auto chunk = freed.pages.end() - static_cast<std::ptrdiff_t>(take);
            for (auto it = chunk; it != freed.pages.end(); ++it) {
                // Unpersisted pages are taken out of `freed` but not written to this entry, so an
                // entry can hold fewer pages than it reserved.
                if (unpersisted != nullptr && system_pages_->unpersisted(*it)) {
                    unpersisted->push_back(*it);
                } else {
                    PageList::push(reserved->value_mut(), *it);
                }
            }
            freed.pages.erase(chunk, freed.pages.end());
        }
        ++pagination;
    }

    // Finalizes the list table's checksums, then writes its definition over the entry rewritten
    // above; an empty table gets no root and length 0.
    auto root = finalize_checksums(table);
    if (!root) return std::unexpected(std::move(root.error()));
    const auto final_definition =
        new_table_definition(TableType::Normal, *root, *root ? (*root)->length : 0, types);
    return tree_.insert_inplace(key_name, final_definition.to_bytes());
}

// Writes the allocator state table `name` for `transaction_id`. Each round reserves placeholders
// for the state, stores the system freed-page list, then fills the placeholders. The list is
// stored between reserve and save, so its writes can change the state being saved. If the filled
// state no longer fits, the table is emptied and the round repeats.
std::expected<void, StorageError> TableTree::save_allocator_state(std::string_view name,
                                                                  std::uint64_t transaction_id,
                                                                  FreedPageList& system_freed) {
    fatal_unless(pending_table_updates_.empty(), PENDING_NOT_EMPTY);
    const Bytes key_name = Str::to_bytes(name);
    {
        auto existing = tree_.get(key_name);
        if (!existing) return std::unexpected(std::move(existing.error()));
        // The allocator state table must not exist under this name yet.
        fatal_unless(!existing->has_value(), "assertion failed: self.tree.get(&name)?.is_none()");
    }
    const TableTypes types = allocator_state_table_types();
    if (auto inserted =
            insert_definition(name, new_table_definition(TableType::Normal, std::nullopt, 0, types));
        !inserted) {
        return inserted;
    }

    // The table starts with no root; the real root reaches the definition only at the end, written
    // in place.
    MutableTree table = open_tree(std::nullopt, tree_layout_of<AllocatorStateKeyCodec, ByteStr>());
    AllocatorStateTreeWriter writer(table);
    // Carries over between rounds, so entries stored in an earlier round keep their keys and later
    // ones take new keys.
    std::uint64_t pagination = 0;
    for (;;) {
        auto regions = system_pages_->reserve_allocator_state(writer, transaction_id);
        if (!regions) return std::unexpected(std::move(regions.error()));
        if (auto stored =
                store_freed_pages(SYSTEM_FREED_TABLE, system_freed, transaction_id, pagination, nullptr);
            !stored) {
            return stored;
        }
        auto saved = system_pages_->try_save_allocator_state(writer, *regions);
        if (!saved) return std::unexpected(std::move(saved.error()));
        if (*saved) break;

        // The state outgrew its placeholders: empty the table, last entry
        // first, and reserve again.
        for (;;) {
            std::vector<std::uint8_t> key;
            {
                auto last = table.last();
                if (!last) return std::unexpected(std::move(last.error()));
                if (!*last) break;
                key = copy_bytes((*last)->key.bytes());
            }
            AllocatorStateKeyCodec::from_bytes(key);
            auto removed = table.remove(key);
            if (!removed) return std::unexpected(std::move(removed.error()));
        }
    }

    // Only the final round's contents remain; their root and length go into the definition
    // inserted above, in place.
    auto root = finalize_checksums(table);
    if (!root) return std::unexpected(std::move(root.error()));
    const auto definition =
        new_table_definition(TableType::Normal, *root, *root ? (*root)->length : 0, types);
    return tree_.insert_inplace(key_name, definition.to_bytes());
}

}  // namespace tarvek::engine
