// Broker discovery as the daemon runs it, against a broker double on the
// user's broker pipe: the events it keeps, and the kill switch. Any other
// daemon of the user may ask the double meanwhile, so the tests count only
// the connections of this process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "broker/broker_pipe_name.hpp"
#include "daemon/broker_discovery.hpp"
#include "platform/process.hpp"
#include "support/broker_double.hpp"
#include "support/pipe_listeners.hpp"
#include "support/process.hpp"

namespace tarvek {
namespace {

using test::BrokerDouble;
using test::BrokerReply;

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

CachePaths paths_in(const test::TempDir& dir) {
    CachePaths paths;
    paths.root = dir.path();
    paths.cache_dir = dir.path() + "/cache";
    return paths;
}

TEST(BrokerDiscovery, ARefusalLeavesOneEventAndFindsNothing) {
    test::BrokerNameLock lock;
    EnvVar var(broker::DISABLE_VAR, nullptr);
    BrokerDouble broker(test::independent_broker_pipe_path(), {.reply = BrokerReply::Refused, .refusal_code = 2});
    ASSERT_TRUE(broker.ok());
    test::TempDir dir;
    broker::DiagnosticLog events;
    const auto found = discover_via_broker(paths_in(dir), events);
    EXPECT_FALSE(found.found);
    EXPECT_EQ(events, (broker::DiagnosticLog{{broker::DiagnosticEvent::Level::Warn, "tarvek::broker",
                                              "broker refused tarvek-daemon: service unknown (install the .servicedef)"}}));
    EXPECT_EQ(broker.connections_from(platform::current_pid()), 1);
}

TEST(BrokerDiscovery, TheKillSwitchIsReadBeforeTheBrokerIsAsked) {
    test::BrokerNameLock lock;
    BrokerDouble broker(test::independent_broker_pipe_path(), {.reply = BrokerReply::Negotiated});
    ASSERT_TRUE(broker.ok());
    test::TempDir dir;
    {
        EnvVar var(broker::DISABLE_VAR, "1");
        broker::DiagnosticLog events;
        EXPECT_FALSE(discover_via_broker(paths_in(dir), events).found);
        EXPECT_TRUE(events.empty());
    }
    {
        EnvVar var(broker::DISABLE_VAR, "0");
        broker::DiagnosticLog events;
        EXPECT_FALSE(discover_via_broker(paths_in(dir), events).found);
        EXPECT_EQ(events, (broker::DiagnosticLog{
                              {broker::DiagnosticEvent::Level::Debug, "tarvek::broker",
                               "broker discovery unavailable: cannot derive broker endpoint: PELLARD_DISABLE must "
                               "be unset or 1, got \"0\""}}));
    }
    EXPECT_EQ(broker.connections_from(platform::current_pid()), 0);
}

TEST(BrokerDiscovery, NoPidFileMeansNoProbe) {
    test::TempDir dir;
    const auto paths = paths_in(dir);
    test::SilentListener daemon_pipe(pipe_path(daemon_pipe_name(paths)));
    ASSERT_TRUE(daemon_pipe.ok());
    EXPECT_FALSE(probe_existing_daemon(paths));
    EXPECT_EQ(daemon_pipe.accepted(), 0);
}

}  // namespace
}  // namespace tarvek
