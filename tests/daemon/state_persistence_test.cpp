// End-to-end: the real daemon binary keeps its state in state.qorm. Builds,
// events, targets and the compiler-cache link survive restarts; the file
// holds exactly the daemon's tables and is closed cleanly after every
// request; a file locked by another process stops the start-up, fails the
// link's persisting and zeroes the status's cook figures; start-up migrates
// files of the older row format once; a daemon that never owned the pipe
// leaves the stored link alone at exit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cache_lib/cache_paths.hpp"
#include "daemon/serve.hpp"
#include "platform/named_pipe.hpp"
#include "state/db_state_store.hpp"
#include "state/table_ops.hpp"
#include "support/daemon_client.hpp"
#include "wire/row_encoding.hpp"

namespace tarvek::test {
namespace {

using namespace std::chrono_literals;

// The reply the daemon writes when acknowledging shutdown, the same bytes server_test expects.
const Bytes kAck{2, 0, 0, 0, 5, 0, 0, 0, 0x12, 0};

// A cache directory of its own and the daemons started on it.
class CacheDir {
public:
    // Each CacheDir has its own temporary directory, and so its own state file and pipe. The pipe
    // name is derived from the same user name and cache directory that the daemon sees in env_, so
    // both arrive at the same path.
    CacheDir() {
        env_ = current_environment();
        env_["TARVEK_CACHE_DIR"] = dir_.path();
        env_["PELLARD_DISABLE"] = "1";
        env_["USERNAME"] = "tester";
        pipe_ = tarvek::pipe_path(endpoint_name(std::string("tester"), dir_.path() + "/cache"));
    }

    // The state file lies directly in the temporary directory; the pid file lies under
    // cache/tarvek-daemon.
    std::string db() const { return dir_.path() + "/state.qorm"; }
    std::string pid_file() const { return dir_.path() + "/cache/tarvek-daemon/daemon.pid"; }
    const std::string& pipe() const { return pipe_; }

    // Starts the real daemon binary with no arguments and the prepared environment. Repeated calls
    // start new processes on the same directory, which is how the restart tests reuse one state
    // file.
    std::unique_ptr<ChildProcess> start() const { return std::make_unique<ChildProcess>(daemon_binary(), std::vector<std::string>{}, env_); }

    bool wait_for_pipe() const { return test::wait_for_pipe(pipe_); }

private:
    TempDir dir_;
    Environment env_;
    std::string pipe_;
};

Bytes frame_of(const wire::WireRequest& request) { return request_frame(request); }

Bytes start_request(std::uint64_t session, std::int64_t start) {
    wire::WireRequest r;
    auto* m = r.mutable_build_session_start();
    m->set_session_id(session);
    m->set_repo_root("/repo");
    m->set_started_at_ms(start);
    return frame_of(r);
}

// Without a duration, the compile is counted as a crate but cannot be the slowest one.
Bytes compile_request(std::uint64_t session, const std::string& crate, std::optional<std::uint64_t> duration) {
    wire::WireRequest r;
    auto* m = r.mutable_record_compile();
    m->set_session_id(session);
    m->set_crate_name(crate);
    m->set_target_dir("/repo/target");
    m->set_started_at_ms(1);
    if (duration) m->set_duration_us(*duration);
    return frame_of(r);
}

Bytes end_request(std::uint64_t session, std::int32_t exit_code, std::int64_t end) {
    wire::WireRequest r;
    auto* m = r.mutable_build_session_end();
    m->set_session_id(session);
    m->set_exit_code(exit_code);
    m->set_ended_at_ms(end);
    return frame_of(r);
}

Bytes touch_request(const std::string& path, std::int64_t secs) {
    wire::WireRequest r;
    auto* m = r.mutable_record_target_touch();
    m->set_path(path);
    m->set_unix_seconds(secs);
    return frame_of(r);
}

wire::WireRequest cook_record(const std::string& recipe, const std::string& sha, std::uint64_t size) {
    wire::WireRequest record;
    auto* r = record.mutable_cook_record();
    r->set_recipe_hash(recipe);
    r->set_target_triple("x86_64-unknown-linux-gnu");
    r->set_sha256(sha);
    r->set_size_bytes(size);
    r->set_cook_cmd_summary("cook");
    return record;
}

Bytes list_request() {
    wire::WireRequest r;
    r.mutable_list_builds()->set_limit(10);
    return frame_of(r);
}

// The daemon later runs this binary: after an orderly shutdown the test script finds itself called
// with "stop".
Bytes link_request(const std::string& binary) {
    wire::WireRequest request;
    auto* link = request.mutable_link_vellow()->mutable_link();
    link->set_binary_path(binary);
    link->set_cache_dir("/vellow-cache");
    link->set_source("test");
    return request_frame(request);
}

// Returns an empty list on any failure, so the size assertions also catch a failed exchange.
std::vector<wire::WireBuildRecord> list_builds(const std::string& pipe) {
    const auto reply = talk(pipe, list_request());
    if (!reply) return {};
    const auto response = decode_response_frame(*reply);
    if (!response || !response->has_builds()) return {};
    return {response->builds().builds().begin(), response->builds().builds().end()};
}

// By default the daemon must exit 0 and write nothing to stderr; tests that expect diagnostics
// pass the exact text.
void shut_down(ChildProcess& daemon, const std::string& pipe, const std::string& expected_err = "") {
    EXPECT_EQ(talk(pipe, shutdown_frame()), kAck);
    const auto result = daemon.wait(30s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, expected_err);
}

// Byte 9 of the file header: bit 1 is the recovery flag, set while open.
bool recovery_flag_on_disk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Zero-initialised, so a missing or short file reads as flag off.
    char header[10] = {};
    in.read(header, sizeof header);
    return (static_cast<unsigned char>(header[9]) & 0x02) != 0;
}

template <engine::KeyCodec K, engine::ValueCodec V>
std::size_t rows_of(const std::string& db_path, TableSpec<K, V> spec) {
    // Opens the file itself, which callers only do after the daemon has shut down.
    auto db = open_state_db(db_path);
    EXPECT_TRUE(db);
    auto rows = read_table(*db, spec, [](const auto& table) -> DbResult<std::size_t> { return table.len(); });
    EXPECT_TRUE(rows) << rows.error().display();
    // After the EXPECT has recorded a failure, value_or(0) lets the test go on and report a row
    // count of 0.
    return rows.value_or(0);
}

TEST(StatePersistence, SessionIsSummarisedStoredAndSurvivesARestart) {
    CacheDir cache;
    auto daemon = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    EXPECT_FALSE(recovery_flag_on_disk(cache.db()));  // start-up closed it cleanly
    // A request without an answer is done when the daemon closes the
    // connection, so these run one after the other.
    talk(cache.pipe(), touch_request("/repo/target", 1700000000));
    // Session 7 starts at 1000 ms. The compiles take 5, 9, 9 µs and one has no duration; the
    // session ends at 4500 ms with exit code 3.
    talk(cache.pipe(), start_request(7, 1000));
    talk(cache.pipe(), compile_request(7, "first5", 5));
    talk(cache.pipe(), compile_request(7, "first9", 9));
    talk(cache.pipe(), compile_request(7, "second9", 9));
    talk(cache.pipe(), compile_request(7, "no-duration", std::nullopt));
    talk(cache.pipe(), end_request(7, 3, 4500));
    const auto builds = list_builds(cache.pipe());
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].session_id(), 7u);
    // All four compiles count as crates, including the one without a duration.
    EXPECT_EQ(builds[0].crate_count(), 4u);
    EXPECT_EQ(builds[0].slowest_crate_us(), 9u);
    // "second9" also took 9 µs, but "first9" reached the maximum first and is the one kept.
    EXPECT_EQ(builds[0].slowest_crate_name(), "first9");
    // 4500 − 1000 = 3500 ms.
    EXPECT_EQ(builds[0].total_wall_ms(), 3500u);
    EXPECT_EQ(builds[0].exit_code(), 3);
    // The flag is off while the daemon is still running, because the file is closed after each
    // request.
    EXPECT_FALSE(recovery_flag_on_disk(cache.db()));
    shut_down(*daemon, cache.pipe());

    auto again = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    const auto after = list_builds(cache.pipe());
    ASSERT_EQ(after.size(), 1u);
    // After the restart the stored record reads back byte for byte the same.
    EXPECT_EQ(after[0].SerializeAsString(), builds[0].SerializeAsString());
    shut_down(*again, cache.pipe());

    // Exactly the daemon's tables, every event and the touch kept, no
    // legacy cook table, and the file closed cleanly.
    EXPECT_FALSE(recovery_flag_on_disk(cache.db()));
    // Six events: the start, four compiles and the end. The touch is kept in the target registry,
    // which holds one row.
    EXPECT_EQ(rows_of(cache.db(), DAEMON_EVENTS), 6u);
    EXPECT_EQ(rows_of(cache.db(), DAEMON_BUILDS), 1u);
    EXPECT_EQ(rows_of(cache.db(), DAEMON_META), 1u);
    // No link was ever made, so the link table is empty.
    EXPECT_EQ(rows_of(cache.db(), DAEMON_VELLOW_LINK), 0u);
    EXPECT_EQ(rows_of(cache.db(), TARGET_REGISTRY_TARGETS), 1u);
    // No cook record was sent, so the v2 cook index is empty, and the v1 table must not exist at
    // all.
    EXPECT_EQ(rows_of(cache.db(), COOK_INDEX_V2), 0u);
    auto db = open_state_db(cache.db());
    ASSERT_TRUE(db);
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    EXPECT_FALSE((read->open_table<engine::ByteStr, engine::ByteStr>(COOK_INDEX_V1.name)));
}

// A cook record written by one daemon must be found by its successor, as an exact hit with the
// same digest. The status must then show 1 entry, 1234 bytes and 1 hit.
TEST(StatePersistence, CookEntriesSurviveARestartAndCountInTheStatus) {
    CacheDir cache;
    const std::string recipe(32, 'r');
    const std::string sha(32, 's');
    const wire::WireRequest record = cook_record(recipe, sha, 1234);
    wire::WireRequest lookup;
    auto* l = lookup.mutable_cook_lookup();
    l->set_recipe_hash(recipe);
    l->set_target_triple("x86_64-unknown-linux-gnu");

    auto daemon = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    const auto recorded = talk(cache.pipe(), request_frame(record));
    ASSERT_TRUE(recorded);
    const auto recorded_response = decode_response_frame(*recorded);
    ASSERT_TRUE(recorded_response && recorded_response->has_cook_recorded());
    shut_down(*daemon, cache.pipe());

    auto again = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    const auto hit = talk(cache.pipe(), request_frame(lookup));
    ASSERT_TRUE(hit);
    const auto hit_response = decode_response_frame(*hit);
    ASSERT_TRUE(hit_response && hit_response->has_cook_hit());
    EXPECT_EQ(hit_response->cook_hit().sha256(), sha);
    EXPECT_TRUE(hit_response->cook_hit().exact());
    const auto status = query_status(cache.pipe());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->cook_stats().entries(), 1u);
    EXPECT_EQ(status->cook_stats().total_bytes(), 1234u);
    EXPECT_EQ(status->cook_stats().hits(), 1u);
    shut_down(*again, cache.pipe());
}

std::string write_script(const std::string& dir, const std::string& body) {
    const std::string path = dir + "/vellow";
    // The temporary ofstream closes at the end of this statement, so the script is fully written
    // before chmod makes it executable with 0755.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(StatePersistence, LinkSurvivesAKilledDaemonAndAnOrderlyShutdownClearsIt) {
    CacheDir cache;
    TempDir scripts;
    const auto record = scripts.path() + "/record";
    // The script writes the arguments it was called with into the record file.
    const auto script = write_script(scripts.path(), "echo \"$*\" > " + record + "\n");
    auto daemon = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    // The link request gets no answer: the daemon closes the connection, and the link is stored
    // when the pipe closes.
    EXPECT_EQ(talk(cache.pipe(), link_request(script)), Bytes{});  // stored when the pipe closes
    // Killed, the daemon has no orderly shutdown, so the stored link stays in the file.
    daemon->send_signal(SIGKILL);
    daemon->wait(30s);
    DbStateStore store(cache.db());

    auto again = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    // The restarted daemon reports the link it read from the file.
    const auto status = query_status(cache.pipe());
    ASSERT_TRUE(status && status->has_linked_vellow());
    EXPECT_EQ(status->linked_vellow().binary_path(), script);
    shut_down(*again, cache.pipe());
    // The orderly shutdown ran the script with "stop" (echo adds the newline) and cleared the
    // stored link.
    EXPECT_EQ(read_text_file(record), "stop\n");
    EXPECT_EQ(store.read_vellow_link().value(), std::nullopt);
}

// While another process holds the file lock, start-up keeps retrying for at least
// REGISTRY_OPEN_PATIENCE and then exits 1 with this exact error.
TEST(StatePersistence, FileLockedByAnotherProcessAtStartUpEndsTheDaemonOnceTheWaitIsOver) {
    CacheDir cache;
    ExternalFileLock holder(cache.db());
    const auto started = std::chrono::steady_clock::now();
    const auto result = cache.start()->wait(30s);
    EXPECT_GE(std::chrono::steady_clock::now() - started, REGISTRY_OPEN_PATIENCE);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "tarvek-daemon failed: Registry(Database(DatabaseAlreadyOpen))\n");
}

TEST(StatePersistence, FileHeldByAnotherProcessForAMomentAtStartUpIsWaitedFor) {
    CacheDir cache;
    ExternalFileLock holder(cache.db());
    auto daemon = cache.start();
    // The lock is released after 300 ms; start-up must have waited for it rather than failing.
    std::this_thread::sleep_for(300ms);
    holder.release();
    // On failure, prints the daemon's stderr.
    ASSERT_TRUE(cache.wait_for_pipe()) << daemon->wait(1s).err;
    shut_down(*daemon, cache.pipe());
}

// A daemon told to stop removes its pid file while requests it had accepted
// may still hold the file; a daemon started the moment the pid file is gone
// must start all the same.
TEST(StatePersistence, ADaemonStartedWhileTheLastOneFinishesItsRequestsStarts) {
    CacheDir cache;
    auto daemon = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    // Twenty rounds. In each, three clients keep sending cook records while the daemon is stopped
    // with SIGTERM, and a new daemon is started the moment the pid file disappears.
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> stop{false};
        std::vector<std::jthread> clients;
        for (int c = 0; c < 3; ++c) {
            // c is captured by value and the rest by reference. The round/client/index recipe
            // makes every record new.
            clients.emplace_back([&, c] {
                for (std::uint64_t i = 0; !stop.load(); ++i) {
                    const std::string recipe = std::to_string(round) + "/" + std::to_string(c) + "/" + std::to_string(i);
                    auto client = platform::PipeClient::connect(cache.pipe(), 1s);
                    // A failed connect is simply retried, for example while no daemon owns the
                    // pipe.
                    if (!client) continue;
                    // A client takes a moment between connecting and sending,
                    // so some requests arrive while the daemon shuts down.
                    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
                    // The loop index doubles as the record's size in bytes.
                    if (client->write_all(request_frame(cook_record(recipe, std::string(32, 's'), i)), 5s))
                        (void)client->read_to_end(5s);
                }
            });
        }
        std::this_thread::sleep_for(30ms);
        daemon->send_signal(SIGTERM);
        // The pid file disappearing is the moment at which, per the comment above, a new daemon
        // may be started.
        ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(cache.pid_file()); }, 20s, 0ms));
        auto next = cache.start();
        const auto next_pid = std::to_string(next->pid()) + "\n";
        // Ready once the pid file begins with the new process id and a newline, or as soon as that
        // process has exited, which the check below then reports with its stderr.
        ASSERT_TRUE(wait_until([&] { return read_text_file(cache.pid_file()).starts_with(next_pid) || !next->running(); }));
        stop.store(true);
        // The loops watch the atomic flag, not the jthread stop token, so the flag must be set
        // before the threads are joined here.
        clients.clear();
        ASSERT_TRUE(next->running()) << "round " << round << ": " << next->wait(1s).err;
        // The old daemon must exit 0 despite the requests still in flight.
        EXPECT_EQ(daemon->wait(30s).exit_code, 0);
        daemon = std::move(next);
        ASSERT_TRUE(cache.wait_for_pipe());
    }
    shut_down(*daemon, cache.pipe());
}

TEST(StatePersistence, LockedFileFailsTheLinksPersistingAndZeroesTheCookFigures) {
    CacheDir cache;
    auto daemon = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    // The test can take the lock while the daemon runs, because the daemon closes the file after
    // each request.
    ExternalFileLock holder(cache.db());
    // The link is still acknowledged by closing the connection, and the status reports it from
    // memory.
    EXPECT_EQ(talk(cache.pipe(), link_request("/nowhere/vellow")), Bytes{});
    const auto status = query_status(cache.pipe());
    ASSERT_TRUE(status && status->has_linked_vellow());
    EXPECT_EQ(status->linked_vellow().binary_path(), "/nowhere/vellow");
    EXPECT_EQ(status->pid(), static_cast<std::uint32_t>(daemon->pid()));
    EXPECT_GE(status->requests_served(), 2u);
    // With the file locked, all three cook figures read as zero.
    EXPECT_EQ(status->cook_stats().entries(), 0u);
    EXPECT_EQ(status->cook_stats().total_bytes(), 0u);
    EXPECT_EQ(status->cook_stats().hits(), 0u);
    // Released before shutdown; the expected stderr then holds only the earlier persist failure.
    holder.release();
    shut_down(*daemon, cache.pipe(),
              "tarvek-daemon: failed to persist linked vellow: qorm database error: Database already open. "
              "Cannot acquire lock.\n");
}

// A file written in the older formats: untagged rows in the three daemon
// tables and a cook_index_v1 table with three rows.
void write_legacy_file(const std::string& path) {
    // Creates the current tables first, then writes rows as older versions stored them.
    auto db = open_state_db(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_state_tables(*db));
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> untagged{0x08, 0x01};
    // Only build row 2 is tagged. Build row 1, both event rows and the link row are untagged and
    // will be dropped: 1 + 2 + 1 = 4 rows.
    const auto tagged = encode_tagged_row_build_record(wire::WireBuildRecord());
    ASSERT_TRUE(write_pair(*db, DAEMON_BUILDS, 1, engine::Bytes(empty)));
    ASSERT_TRUE(write_pair(*db, DAEMON_BUILDS, 2, engine::Bytes(tagged)));
    ASSERT_TRUE(write_pair(*db, DAEMON_EVENTS, 1, engine::Bytes(untagged)));
    ASSERT_TRUE(write_pair(*db, DAEMON_EVENTS, 2, engine::Bytes(untagged)));
    ASSERT_TRUE(write_pair(*db, DAEMON_VELLOW_LINK, "active", engine::Bytes(untagged)));
    for (std::uint8_t i = 0; i < 3; ++i) {
        // Single-byte keys 0, 1, 2 give three distinct cook_index_v1 rows.
        const std::vector<std::uint8_t> key{i};
        ASSERT_TRUE(write_pair(*db, COOK_INDEX_V1, engine::Bytes(key), engine::Bytes(untagged)));
    }
}

// The first start reports the dropped rows on stderr. The second start must report nothing, which
// shows the migration ran only once.
TEST(StatePersistence, StartUpMigratesAnOlderFileOnce) {
    CacheDir cache;
    write_legacy_file(cache.db());
    auto first = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    shut_down(*first, cache.pipe(),
              "tarvek-daemon: dropped 4 pre-#580 qorm rows during one-time format migration (builds=1, events=2, "
              "links=1)\n"
              "tarvek-daemon: dropped 3 pre-#580 cook_index_v1 row(s) during one-time format migration; cook "
              "artifacts on disk are unaffected and will be re-indexed on the next `tarvek cook` invocation\n");
    auto second = cache.start();
    ASSERT_TRUE(cache.wait_for_pipe());
    shut_down(*second, cache.pipe());
    // Only the tagged build row is left, and no event row.
    EXPECT_EQ(rows_of(cache.db(), DAEMON_BUILDS), 1u);
    EXPECT_EQ(rows_of(cache.db(), DAEMON_EVENTS), 0u);
}

// A link is stored and the pipe name is taken by another listener before the daemon starts.
// Stopped with SIGTERM, the daemon must exit 0 without running the script and leave the stored
// link unchanged.
TEST(StatePersistence, DaemonThatNeverOwnedThePipeLeavesTheLinkAlone) {
    CacheDir cache;
    TempDir scripts;
    const auto record = scripts.path() + "/record";
    const auto script = write_script(scripts.path(), "echo stopped > " + record + "\n");
    VellowDaemonLink link;
    link.binary_path = script;
    link.cache_dir = "/vellow-cache";
    link.source = "test";
    ASSERT_TRUE(DbStateStore(cache.db()).write_vellow_link(link));
    // Another process owns the pipe's name.
    auto squatter = platform::create_pipe_listener(cache.pipe());
    ASSERT_TRUE(squatter);
    auto daemon = cache.start();
    // The same path as CacheDir::pid_file, built from the state file's directory.
    const auto pid_file = std::filesystem::path(cache.db()).parent_path() / "cache/tarvek-daemon/daemon.pid";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The loop can end at the 30 s deadline without a pid file; SIGTERM is sent either way.
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    daemon->send_signal(SIGTERM);
    const auto result = daemon->wait(30s);
    EXPECT_EQ(result.exit_code, 0);
    // No record file means the stop script never ran.
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(DbStateStore(cache.db()).read_vellow_link().value(), link);
}

}  // namespace
}  // namespace tarvek::test
