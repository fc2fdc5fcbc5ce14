#pragma once

// The one-time migrations start-up runs on the state database, internal to
// the state layer. Both print one line on standard error, and only after
// their commit succeeded and only when they removed something:
//
//   migrate_legacy_rows     removes the untagged values (empty, or not
//                           beginning with ROW_TAG_BYTE) of daemon_builds,
//                           daemon_events and daemon_vellow_link, in that
//                           order: "tarvek-daemon: dropped {total} pre-#580
//                           qorm rows during one-time format migration
//                           (builds={b}, events={e}, links={l})". Finding
//                           nothing, it writes nothing.
//   drop_legacy_cook_index  counts the rows of cook_index_v1 (0 when it
//                           cannot be opened as &[u8] -> &[u8]) and deletes the
//                           table, committing on every start: "tarvek-daemon:
//                           dropped {n} pre-#580 cook_index_v1 row(s) during
//                           one-time format migration; cook artifacts on disk
//                           are unaffected and will be re-indexed on the next
//                           `tarvek cook` invocation".

#include <string>

#include "state/state_store.hpp"

namespace tarvek {

DbResult<void> migrate_legacy_rows(const std::string& db_path);
DbResult<void> drop_legacy_cook_index(const std::string& db_path);

}  // namespace tarvek
