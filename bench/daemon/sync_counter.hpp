#pragma once

// The counters that the sync-counting preload library keeps for the daemon it
// is loaded into, in a file that the benchmark maps as well.

#include <atomic>
#include <cstdint>

namespace tarvek::bench {

inline constexpr const char* SYNC_COUNTER_FILE_VAR = "TARVEK_SYNC_COUNTER_FILE";

struct SyncCounters {
    std::atomic<std::uint64_t> fsyncs;
    std::atomic<std::uint64_t> fdatasyncs;
    std::atomic<std::uint64_t> sync_ns;  // time spent in both calls

    std::uint64_t syncs() const { return fsyncs.load() + fdatasyncs.load(); }
};

}  // namespace tarvek::bench
