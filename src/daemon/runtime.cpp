#include "daemon/runtime.hpp"

#include <cstdio>
#include <system_error>

#include "base/fatal.hpp"

namespace tarvek {

Runtime::Runtime() : work_(asio::make_work_guard(io_)), blocking_(4), db_(2), probes_(2) {}

std::expected<std::unique_ptr<Runtime>, IoError> Runtime::create(unsigned workers) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> rt(new Runtime());
    try {
        for (unsigned i = 0; i < workers; ++i) {
            rt->workers_.emplace_back([io = &rt->io_] {
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (const FatalAssertion& f) {
                        // Tasks catch their own fatal assertions; one that still
                        // escapes ends only the handler it came from.
                        std::fprintf(stderr, "%s\n", f.text().c_str());
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        rt->shutdown();
        return std::unexpected(IoError::from_errno(e.code().value()));
    }
    return rt;
}

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

Runtime::~Runtime() {
    shutdown();
    // Queued database work is dropped; work that has begun runs to its end.
    db_.stop();
    db_.join();
    blocking_.join();
    probes_.stop();
    probes_.join();
}

}  // namespace tarvek
