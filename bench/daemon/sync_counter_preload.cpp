// Preloaded into the daemon by the request benchmark (LD_PRELOAD): counts the
// process's fsync and fdatasync calls and the time spent in them, in a small
// shared file named by TARVEK_SYNC_COUNTER_FILE that the benchmark maps too.
// Without that variable the calls pass through uncounted.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "bench/daemon/sync_counter.hpp"

namespace {

tarvek::bench::SyncCounters* counters() {
    static tarvek::bench::SyncCounters* shared = [] () -> tarvek::bench::SyncCounters* {
        const char* path = std::getenv(tarvek::bench::SYNC_COUNTER_FILE_VAR);
        if (path == nullptr) return nullptr;
        const int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return nullptr;
        void* mapped = ::mmap(nullptr, sizeof(tarvek::bench::SyncCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return mapped == MAP_FAILED ? nullptr : static_cast<tarvek::bench::SyncCounters*>(mapped);
    }();
    return shared;
}

template <class Fn>
int counted(Fn real, int fd, std::atomic<std::uint64_t> tarvek::bench::SyncCounters::*calls) {
    auto* c = counters();
    const auto start = std::chrono::steady_clock::now();
    const int rc = real(fd);
    if (c != nullptr) {
        (c->*calls).fetch_add(1, std::memory_order_relaxed);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        c->sync_ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
    }
    return rc;
}

}  // namespace

extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return counted(real, fd, &tarvek::bench::SyncCounters::fsyncs);
}

extern "C" int fdatasync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
    return counted(real, fd, &tarvek::bench::SyncCounters::fdatasyncs);
}
