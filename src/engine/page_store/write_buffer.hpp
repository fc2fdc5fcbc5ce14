#pragma once

// The dirty page runs waiting for the next flush, shared by reference count
// between the cached file and every checked-out WritablePage (so a page put
// back after the file is gone is still safe). An entry without a buffer marks
// a run that is checked out at that moment.

#include <optional>

#include "base/poisonable_mutex.hpp"
#include "engine/page_store/lru_cache.hpp"
#include "engine/page_store/page_buffer.hpp"

namespace tarvek::engine {

struct WriteBuffer {
    PoisonableMutex mutex;
    LruCache<std::optional<PageBuffer>> cache;  // guarded by mutex
};

}  // namespace tarvek::engine
