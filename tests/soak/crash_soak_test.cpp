// The crash soak: the real daemon binary is killed with SIGKILL at random
// moments while several clients send bursts of writes, then started again on
// the same cache directory. Every write that was answered before the kill
// must be found afterwards, and the database must open every time.
//
// TARVEK_SOAK_KILLS sets the number of kills (default 12, the short run of
// the ordinary test suite; `make soak` runs 300). TARVEK_SOAK_SEED fixes the
// random moments.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/named_pipe.hpp"
#include "support/daemon_client.hpp"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr int SHORT_RUN_KILLS = 12;
constexpr int BUILD_WRITERS = 2;
constexpr int COOK_WRITERS = 2;

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// A 32-byte value that names one write.
std::string digest_of(std::uint64_t n, std::uint8_t salt) {
    std::string out(32, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    out[31] = static_cast<char>(salt);
    return out;
}

wire::WireRequest cook_record(std::uint64_t n) {
    wire::WireRequest request;
    auto* r = request.mutable_cook_record();
    r->set_recipe_hash(digest_of(n, 0xC0));
    r->set_target_triple("x86_64-unknown-linux-gnu");
    r->set_profile("release");
    r->set_channel("stable");
    r->set_rustc_version("1.80.0");
    r->set_sha256(digest_of(n, 0x5A));
    r->set_size_bytes(1000 + n);
    r->set_cook_cmd_summary("cook " + std::to_string(n));
    return request;
}

wire::WireRequest cook_lookup(std::uint64_t n) {
    const auto record = cook_record(n).cook_record();
    wire::WireRequest request;
    auto* r = request.mutable_cook_lookup();
    r->set_recipe_hash(record.recipe_hash());
    r->set_target_triple(record.target_triple());
    r->set_profile(record.profile());
    r->set_channel(record.channel());
    r->set_rustc_version(record.rustc_version());
    return request;
}

wire::WireRequest session_start(std::uint64_t session, std::int64_t started_at_ms) {
    wire::WireRequest request;
    auto* r = request.mutable_build_session_start();
    r->set_session_id(session);
    r->set_repo_root("/work/repo");
    r->set_started_at_ms(started_at_ms);
    return request;
}

wire::WireRequest link_vellow(std::uint64_t n) {
    wire::WireRequest request;
    auto* link = request.mutable_link_vellow()->mutable_link();
    link->set_binary_path("/opt/vellow/bin/vellow-" + std::to_string(n));
    link->set_cache_dir("/var/cache/vellow");
    link->set_source("soak");
    return request;
}

// One exchange. A request kind answered without a response frame counts as
// answered when the daemon closed the connection before the kill was sent.
enum class Outcome { Answered, Lost };

struct Exchange {
    Outcome outcome = Outcome::Lost;
    std::optional<wire::WireResponse> response;
};

// Everything one round of writes had answered, and what was in flight.
struct RoundLog {
    std::mutex mutex;
    std::vector<std::uint64_t> cook_answered;
    std::vector<std::uint64_t> builds_answered;
    std::int64_t first_started_at_ms = 0;
    std::optional<std::uint64_t> link_answered;  // the last answered link
    std::vector<std::uint64_t> links_unsure;     // sent after it, answer lost
};

class Soak : public ::testing::Test {
protected:
    Exchange exchange(const wire::WireRequest& request) {
        auto client = platform::PipeClient::connect(daemon_.pipe_path(), 2s);
        if (!client) return {};
        if (!client->write_all(test::request_frame(request), 2s)) return {};
        auto reply = client->read_to_end(10s);
        // The order matters: the close was seen first, then the kill flag.
        const bool killed = kill_sent_.load();
        if (!reply) return {};
        Exchange out;
        if (reply->empty()) {
            out.outcome = killed ? Outcome::Lost : Outcome::Answered;
            return out;
        }
        out.response = test::decode_response_frame(*reply);
        EXPECT_TRUE(out.response) << "a malformed response frame";
        out.outcome = out.response ? Outcome::Answered : Outcome::Lost;
        return out;
    }

    void start_daemon() {
        kill_sent_.store(false);
        running_ = daemon_.start_again({"--idle-timeout-secs", "0"});
        ASSERT_TRUE(daemon_.wait_for_pipe(20s)) << "the daemon did not come back";
        const auto status = test::query_status(daemon_.pipe_path());
        ASSERT_TRUE(status) << "no Status after the restart";
        ASSERT_EQ(status->pid(), static_cast<std::uint32_t>(running_->pid())) << "another daemon answered";
    }

    void kill_daemon() {
        kill_sent_.store(true);
        running_->send_signal(SIGKILL);
        const auto result = running_->wait(10s);
        ASSERT_EQ(result.signal, SIGKILL) << result.err;
    }

    // Writers run until the kill; the log keeps what they saw answered.
    void run_writers(int round, RoundLog& log, std::vector<std::thread>& threads) {
        const std::uint64_t round_base = static_cast<std::uint64_t>(round) << 32;
        for (int w = 0; w < COOK_WRITERS; ++w) {
            threads.emplace_back([this, &log, round_base, w] {
                for (std::uint64_t i = 0;; ++i) {
                    const std::uint64_t n = round_base | (std::uint64_t(w) << 24) | i;
                    const auto e = exchange(cook_record(n));
                    if (e.outcome == Outcome::Lost) return;
                    ASSERT_TRUE(e.response && e.response->has_cook_recorded()) << e.response->DebugString();
                    std::lock_guard lock(log.mutex);
                    log.cook_answered.push_back(n);
                }
            });
        }
        for (int w = 0; w < BUILD_WRITERS; ++w) {
            threads.emplace_back([this, &log, round_base, w] {
                for (std::uint64_t i = 0;; ++i) {
                    const std::uint64_t session = round_base | (std::uint64_t(w) << 24) | i;
                    const auto e = exchange(session_start(session, next_started_at_.fetch_add(1)));
                    if (e.outcome == Outcome::Lost) return;
                    ASSERT_FALSE(e.response) << "BuildSessionStart is answered by closing";
                    std::lock_guard lock(log.mutex);
                    log.builds_answered.push_back(session);
                }
            });
        }
        threads.emplace_back([this, &log, round_base] {
            for (std::uint64_t i = 0;; ++i) {
                const std::uint64_t n = round_base | i;
                {
                    std::lock_guard lock(log.mutex);
                    log.links_unsure.push_back(n);
                }
                if (exchange(link_vellow(n)).outcome == Outcome::Lost) return;
                std::lock_guard lock(log.mutex);
                log.link_answered = n;
                log.links_unsure.clear();
            }
        });
    }

    void check_round(const RoundLog& log, std::optional<std::uint64_t>& expected_link) {
        const std::string& pipe = daemon_.pipe_path();
        for (const std::uint64_t n : log.cook_answered) {
            const auto e = exchange(cook_lookup(n));
            ASSERT_TRUE(e.response && e.response->has_cook_hit()) << "answered CookRecord " << n << " lost";
            EXPECT_TRUE(e.response->cook_hit().exact());
            EXPECT_EQ(e.response->cook_hit().sha256(), digest_of(n, 0x5A));
        }
        wire::WireRequest list;
        list.mutable_list_builds()->set_limit(UINT32_MAX);
        list.mutable_list_builds()->set_since_ms(log.first_started_at_ms);
        const auto listed = exchange(list);
        ASSERT_TRUE(listed.response && listed.response->has_builds());
        std::set<std::uint64_t> found;
        for (const auto& b : listed.response->builds().builds()) found.insert(b.session_id());
        for (const std::uint64_t session : log.builds_answered) {
            EXPECT_TRUE(found.contains(session)) << "answered BuildSessionStart " << session << " lost";
        }
        // The link is the last one answered, or one sent after it whose
        // answer the kill swallowed. Before any link was answered, the one in
        // flight may as well not have been committed.
        const auto status = test::query_status(pipe);
        ASSERT_TRUE(status);
        if (log.link_answered) expected_link = log.link_answered;
        if (expected_link) {
            ASSERT_TRUE(status->has_linked_vellow()) << "the answered link was lost";
        }
        if (status->has_linked_vellow()) {
            std::set<std::string> allowed;
            if (expected_link) allowed.insert(link_vellow(*expected_link).link_vellow().link().binary_path());
            for (const auto n : log.links_unsure) allowed.insert(link_vellow(n).link_vellow().link().binary_path());
            const auto& path = status->linked_vellow().binary_path();
            ASSERT_TRUE(allowed.contains(path)) << "a link that was never the last one sent: " << path;
            // What survived is the expectation from here on.
            expected_link = std::stoull(path.substr(path.rfind('-') + 1));
        }
    }

    test::DaemonUnderTest daemon_{{"--idle-timeout-secs", "0"}};
    std::unique_ptr<test::ChildProcess> running_;
    std::atomic<bool> kill_sent_{false};
    std::atomic<std::int64_t> next_started_at_{1'700'000'000'000};
};

TEST_F(Soak, NoAnsweredWriteIsLostAcrossRandomKills) {
    const int kills = env_int("TARVEK_SOAK_KILLS", SHORT_RUN_KILLS);
    const auto seed = static_cast<std::uint32_t>(env_int("TARVEK_SOAK_SEED", static_cast<int>(std::random_device{}())));
    std::cout << "soak: " << kills << " kills, TARVEK_SOAK_SEED=" << seed << "\n";
    std::mt19937 rng(seed);
    // The first daemon only creates the files; every round starts its own.
    ASSERT_TRUE(daemon_.wait_for_pipe());
    ASSERT_TRUE(test::talk(daemon_.pipe_path(), test::shutdown_frame()));
    ASSERT_EQ(daemon_.process().wait(10s).exit_code, 0);

    std::optional<std::uint64_t> expected_link;
    std::vector<std::uint64_t> all_cook;
    std::uint64_t builds = 0, unsure_links = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kills; ++round) {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        RoundLog log;
        log.first_started_at_ms = next_started_at_.load();
        std::vector<std::thread> writers;
        run_writers(round, log, writers);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1000)(rng)));
        kill_daemon();
        for (auto& t : writers) t.join();
        ASSERT_FALSE(HasFailure()) << "round " << round;

        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_NO_FATAL_FAILURE(check_round(log, expected_link)) << "round " << round;
        ASSERT_FALSE(HasFailure()) << "round " << round;
        all_cook.insert(all_cook.end(), log.cook_answered.begin(), log.cook_answered.end());
        builds += log.builds_answered.size();
        unsure_links += log.links_unsure.empty() ? 0 : 1;
        kill_daemon();  // a kill between requests as well
    }

    // At the end every answered CookRecord of every round is still there.
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    for (const std::uint64_t n : all_cook) {
        const auto e = exchange(cook_lookup(n));
        ASSERT_TRUE(e.response && e.response->has_cook_hit()) << "answered CookRecord " << n << " lost";
    }
    const auto status = test::query_status(daemon_.pipe_path());
    ASSERT_TRUE(status);
    // Records whose answer the kill swallowed may have been committed too.
    EXPECT_GE(status->cook_stats().entries(), all_cook.size());
    ASSERT_TRUE(test::talk(daemon_.pipe_path(), test::shutdown_frame()));
    EXPECT_EQ(running_->wait(10s).exit_code, 0);

    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "soak: " << 2 * kills << " SIGKILLs (" << kills << " during write bursts), " << all_cook.size()
              << " answered CookRecords, " << builds << " answered BuildSessionStarts, " << kills
              << " link checks (" << unsure_links << " with a link whose answer was lost); 0 answered writes lost; " << secs.count() << " s\n";
}

}  // namespace
}  // namespace tarvek
