// What each daemon request costs: the real daemon binary, started on a
// scratch cache directory, driven over its pipe by clients in this program.
// Prints one table and, as its last line, one JSON object.
//
//   daemon_requests [--dir DIR] [--ops N] [--clients C] [--growth-max ROWS] [--fill-dir DIR]
//
// DIR holds the scratch cache directory (default: the current directory; run
// it again with --dir /dev/shm to see the CPU cost apart from the disk). Per
// request kind: N requests from one client (default 200) give the median and
// p99 latency and the syncs per request; C clients (default 8) give the
// throughput. Then: probe answers while C clients keep the database busy;
// start-up time to a served Status; and BuildSessionEnd, ListBuilds and a
// CookLookup miss at 10^3, 10^4, ... stored rows up to ROWS (default 10^4;
// pass --growth-max 100000 for the 10^5 point, which takes a while; 0 skips
// it). The rows are written by a daemon in FILL DIR (default /dev/shm, for
// speed) and the database file is copied into DIR before it is measured.
//
// Syncs are counted by a preloaded library that counts the daemon's fsync
// and fdatasync calls (bench/daemon/sync_counter_preload.cpp).
//
// This is a measurement, not a test: nothing here judges the figures.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "bench/daemon/sync_counter.hpp"
#include "cache_lib/cache_paths.hpp"
#include "platform/named_pipe.hpp"
#include "tarvek_daemon.pb.h"
#include "wire/protocol_version.hpp"

// The process environment, copied into each spawned daemon's environment after the entries it
// replaces are filtered out.
extern char** environ;

namespace tarvek::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Given to the daemon as USERNAME, and used with the resolved cache directory to name the pipe the
// clients connect to.
constexpr const char* USER = "bench";
// Fixed sample counts: probes during load, start-ups on fresh directories, timed fdatasyncs, and
// requests per growth median. FILL_CLIENTS is the number of threads that write the growth rows.
constexpr int PROBE_SAMPLES = 100;
constexpr int STARTUP_SAMPLES = 5;
constexpr int SYNC_SAMPLES = 200;
constexpr int GROWTH_SAMPLES = 20;
constexpr int FILL_CLIENTS = 8;

// Every setup or protocol failure ends the run here with status 1, so a failed run prints neither
// the table nor the JSON line.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "daemon_requests: %s\n", what.c_str());
    std::exit(1);
}

// The defaults match the usage line: the current directory, 200 requests per kind, 8 clients,
// growth up to 10^4 rows, and rows filled in /dev/shm.
struct Options {
    fs::path dir = ".";
    fs::path fill_dir = "/dev/shm";
    int ops = 200;
    int clients = 8;
    std::uint64_t growth_max = 10'000;
};

// Each flag takes the next argument as its value; the value lambda advances i, so the loop does
// not read that value as a flag. For example, "--ops 50 --dir /dev/shm" sets ops to 50 and dir to
// /dev/shm. A missing value or an unknown flag ends the run, and std::stoi/stoull throw on a value
// that is not a number.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--dir") o.dir = value();
        else if (arg == "--fill-dir") o.fill_dir = value();
        else if (arg == "--ops") o.ops = std::stoi(value());
        else if (arg == "--clients") o.clients = std::stoi(value());
        else if (arg == "--growth-max") o.growth_max = std::stoull(value());
        else die("unknown argument " + arg);
    }
    // At least 2 requests per kind; measure_kind also never gives a client fewer than 2 requests.
    if (o.ops < 2 || o.clients < 1) die("--ops must be at least 2 and --clients at least 1");
    return o;
}

// ---------------------------------------------------------------- requests

std::string digest(std::uint64_t n, std::uint8_t salt) {
    // The string is 32 bytes, zero except for the low 8 bytes of n (least significant first) and
    // the salt in the last byte. For example, n = 0x0102 with salt 0xC0 gives 02 01 00 … 00 C0.
    // The salt keeps a recipe's hash apart from its sha256.
    std::string out(32, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    out[31] = static_cast<char>(salt);
    return out;
}

// The same origin is used by every record and lookup, so a lookup's key can match a recorded row.
constexpr const char* ORIGIN = "https://example.com/project.git";

// Only the status case is set; the message has no fields of its own.
wire::WireRequest status() {
    wire::WireRequest r;
    r.mutable_status();
    return r;
}
// Path and time both vary with n, so each touch names a different target.
wire::WireRequest target_touch(std::uint64_t n) {
    wire::WireRequest r;
    r.mutable_record_target_touch()->set_path("/work/project/target-" + std::to_string(n));
    r.mutable_record_target_touch()->set_unix_seconds(1'700'000'000 + static_cast<std::int64_t>(n));
    return r;
}
// n is the session id; started_at is offset by the id, so each session gets its own start time.
wire::WireRequest session_start(std::uint64_t session) {
    wire::WireRequest r;
    r.mutable_build_session_start()->set_session_id(session);
    r.mutable_build_session_start()->set_repo_root("/work/project");
    r.mutable_build_session_start()->set_started_at_ms(1'700'000'000'000 + static_cast<std::int64_t>(session));
    return r;
}
// Crate names cycle through 97 values and durations run from 1000 to 5999 µs. For example, n = 100
// gives crate_3 with 1100 µs.
wire::WireRequest record_compile(std::uint64_t session, std::uint64_t n) {
    wire::WireRequest r;
    auto* c = r.mutable_record_compile();
    c->set_session_id(session);
    c->set_crate_name("crate_" + std::to_string(n % 97));
    c->set_target_dir("/work/project/target");
    c->set_started_at_ms(1'700'000'000'000 + static_cast<std::int64_t>(n));
    c->set_duration_us(1000 + n % 5000);
    return r;
}
// The ended_at base is 100 seconds after the base of session_start, so every session ends after it
// starts.
wire::WireRequest session_end(std::uint64_t session) {
    wire::WireRequest r;
    r.mutable_build_session_end()->set_session_id(session);
    r.mutable_build_session_end()->set_exit_code(0);
    r.mutable_build_session_end()->set_ended_at_ms(1'700'000'100'000 + static_cast<std::int64_t>(session));
    return r;
}
// A fixed limit of 20 keeps the reply size the same however many builds are stored.
wire::WireRequest list_builds() {
    wire::WireRequest r;
    r.mutable_list_builds()->set_limit(20);
    return r;
}
// Only the session id changes with n; the other link fields are the same on every request.
wire::WireRequest link_vellow(std::uint64_t n) {
    wire::WireRequest r;
    auto* link = r.mutable_link_vellow()->mutable_link();
    link->set_binary_path("/opt/vellow/bin/vellow");
    link->set_cache_dir("/var/cache/vellow");
    link->set_session_id("session-" + std::to_string(n));
    link->set_source("bench");
    return r;
}
// CookRecord and CookLookup fill these key fields the same way, so a lookup of a recipe that was
// recorded carries the same key.
template <class Message>
void set_key(Message* m, std::uint64_t recipe) {
    m->set_recipe_hash(digest(recipe, 0xC0));
    m->set_target_triple("x86_64-unknown-linux-gnu");
    m->set_profile("release");
    m->set_channel("stable");
    m->set_rustc_version("1.80.0");
}
// The sha256 uses salt 0x5A, as cook_touch does, so touching recipe r names the artifact recorded
// for r. The size grows by one byte per recipe number.
wire::WireRequest cook_record(std::uint64_t recipe, const std::string& branch) {
    wire::WireRequest r;
    auto* c = r.mutable_cook_record();
    set_key(c, recipe);
    c->set_sha256(digest(recipe, 0x5A));
    c->set_size_bytes(1'000'000 + recipe);
    c->set_origin_url_normalized(ORIGIN);
    c->set_cook_cmd_summary("cargo build --release");
    c->set_branch_name(branch);
    return r;
}
// An exact lookup of `recipe`; with `lineage`, a lookup of a recipe never
// recorded, which falls back along the lineage (or to recent recipes).
wire::WireRequest cook_lookup(std::uint64_t recipe, std::vector<std::string> lineage = {}) {
    wire::WireRequest r;
    auto* c = r.mutable_cook_lookup();
    set_key(c, recipe);
    c->set_origin_url_normalized(ORIGIN);
    // The branch names are added in the order given.
    for (auto& b : lineage) c->add_branch_lineage(b);
    return r;
}
wire::WireRequest cook_touch(std::uint64_t recipe) {
    wire::WireRequest r;
    r.mutable_cook_touch()->set_sha256(digest(recipe, 0x5A));
    return r;
}

// A frame is the body's length as a little-endian 32-bit value, then DAEMON_PROTOCOL_VERSION, then
// the serialised body. For example, a 10-byte body starts with 0A 00 00 00.
Bytes frame_of(const wire::WireRequest& request) {
    const std::string body = request.SerializeAsString();
    Bytes out;
    append_le(out, static_cast<std::uint32_t>(body.size()));
    append_le(out, DAEMON_PROTOCOL_VERSION);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An identity probe: a broker frame holding a REQUEST envelope (version 1,
// the endpoint-probe protocol, a 32-byte nonce, request id 1).
Bytes probe_frame() {
    Bytes body{0x08, 0x01, 0x18, 0xB2, 0xE4, 0x02, 0x22, 0x20};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    body.insert(body.end(), {0x28, 0x01});
    // The frame starts with one 0x01 byte, then the body's length as a little-endian 32-bit value.
    // probes_under_load takes a reply that starts with 0x01 as an answer.
    Bytes out{0x01};
    append_le(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One exchange; the reply bytes (empty: the daemon closed without a reply,
// as it does for the kinds that have none).
Bytes round_trip(const std::string& pipe, const Bytes& frame) {
    // Each exchange opens its own connection. Connecting and sending may each take up to 10 s and
    // the reply up to 60 s, and any failure ends the run. read_to_end collects bytes until the
    // daemon closes.
    auto client = platform::PipeClient::connect(pipe, 10s);
    if (!client) die("cannot connect: " + client.error().display());
    if (auto w = client->write_all(frame, 10s); !w) die("cannot send: " + w.error().display());
    auto reply = client->read_to_end(60s);
    if (!reply) die("no reply: " + reply.error().display());
    return std::move(*reply);
}

// The first 8 bytes of the reply are skipped as its frame header before the protobuf is parsed. An
// empty or unparsable reply, or a response that carries an error, ends the run.
wire::WireResponse expect_response(const Bytes& reply, const char* what) {
    wire::WireResponse response;
    if (reply.size() < 8 || !response.ParseFromArray(reply.data() + 8, static_cast<int>(reply.size() - 8)))
        die(std::string("no response frame for ") + what);
    if (response.has_error()) die(std::string(what) + ": " + response.error());
    return response;
}

// ---------------------------------------------------------------- the daemon

class SharedCounters {
public:
    // The file is created or truncated, then sized with ftruncate, which zero-fills it, so every
    // counter starts at 0. It is mapped shared so the preloaded library's writes in each daemon
    // show here. The descriptor can be closed at once because the mapping stays valid.
    explicit SharedCounters(const fs::path& file) : path_(file) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, sizeof(SyncCounters)) != 0) die("cannot make the counter file");
        void* mapped = ::mmap(nullptr, sizeof(SyncCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped == MAP_FAILED) die("cannot map the counter file");
        counters_ = static_cast<SyncCounters*>(mapped);
    }
    // The counters keep growing across every daemon that shares the file, so callers take the
    // difference between readings before and after.
    const SyncCounters& get() const { return *counters_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    SyncCounters* counters_ = nullptr;
};

class Daemon {
public:
    // The pipe name comes from USER and the resolved cache directory, which reach the daemon as
    // USERNAME and TARVEK_CACHE_DIR.
    Daemon(const fs::path& cache_root, const SharedCounters& counters) : root_(cache_root) {
        const auto paths = resolve_cache_paths_from(cache_root.string(), std::nullopt);
        if (!paths) die("cannot resolve the cache paths");
        pipe_ = pipe_path(endpoint_name(std::string(USER), paths->cache_dir));
        std::vector<std::string> env;
        // Inherited TARVEK_, USERNAME and LD_PRELOAD entries are dropped, so the values pushed
        // below are the only ones the daemon sees.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("TARVEK_") || entry.starts_with("USERNAME=") || entry.starts_with("LD_PRELOAD="))
                continue;
            env.push_back(entry);
        }
        env.push_back("TARVEK_CACHE_DIR=" + cache_root.string());
        env.push_back("PELLARD_DISABLE=1");
        env.push_back(std::string("USERNAME=") + USER);
        // Loads the fsync/fdatasync counting library into the daemon; the next entry points that
        // library at this run's counter file.
        env.push_back(std::string("LD_PRELOAD=") + SYNC_COUNTER_PRELOAD);
        env.push_back(std::string(SYNC_COUNTER_FILE_VAR) + "=" + counters.path().string());
        // envp and argv point into env and the local strings, which must stay alive until
        // posix_spawn returns.
        std::vector<char*> envp, argv;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string program = TARVEK_DAEMON_BINARY, flag = "--idle-timeout-secs", zero = "0";
        argv = {program.data(), flag.data(), zero.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The daemon's stdout and stderr go to /dev/null, so its output does not mix with the
        // table and the JSON line.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Taken just before the spawn, so wait_until_served counts the process start as part of
        // start-up time.
        started_ = Clock::now();
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            die("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() { stop(); }

    // Waits for the first served Status; the time since the spawn.
    std::chrono::microseconds wait_until_served() const {
        // Polls for up to 30 s. Each try connects with a 100 ms timeout and sends a Status. The
        // first non-empty reply counts as served, and failed tries sleep 200 µs before the next.
        while (Clock::now() - started_ < 30s) {
            if (auto client = platform::PipeClient::connect(pipe_, 100ms)) {
                const Bytes frame = frame_of(status());
                if (client->write_all(frame, 5s)) {
                    if (auto reply = client->read_to_end(5s); reply && !reply->empty()) {
                        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
                    }
                }
            }
            std::this_thread::sleep_for(200us);
        }
        die("the daemon never served a Status");
    }

    // Returns at once once the process has been reaped, so the destructor after an explicit stop
    // does nothing. Otherwise it asks for a Shutdown and waits for the connection to close. It
    // then polls waitpid for about 10 s (1000 × 10 ms), and only after that kills the process and
    // reaps it.
    void stop() {
        if (pid_ <= 0) return;
        if (auto client = platform::PipeClient::connect(pipe_, 1s)) {
            (void)client->write_all(frame_of([] {
                                        wire::WireRequest r;
                                        r.mutable_shutdown();
                                        return r;
                                    }()),
                                    1s);
            (void)client->read_to_end(10s);
        }
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    const std::string& pipe() const { return pipe_; }

private:
    fs::path root_;
    std::string pipe_;
    pid_t pid_ = -1;
    Clock::time_point started_;
};

// ---------------------------------------------------------------- measuring

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::min<double>(v.size() - 1, p * static_cast<double>(v.size())));
    return v[i];
}

double us_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// The measured fdatasync of a 4 KiB overwrite in `dir`, median in µs.
double measure_fdatasync_us(const fs::path& dir) {
    const fs::path file = dir / "fdatasync-probe";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + file.string());
    std::vector<char> page(4096, 'x');
    std::vector<double> samples;
    for (int i = 0; i < SYNC_SAMPLES; ++i) {
        // A changed first byte and a rotation over 16 page offsets make each sync write data that
        // has actually changed.
        page[0] = static_cast<char>(i);
        if (::pwrite(fd, page.data(), page.size(), (i % 16) * 4096) != 4096) die("pwrite failed");
        const auto t = Clock::now();
        if (::fdatasync(fd) != 0) die("fdatasync failed");
        samples.push_back(us_since(t));
    }
    ::close(fd);
    fs::remove(file);
    return percentile(samples, 0.5);
}

// syncs and sync_us are averages per request over the single-client phase; throughput comes from
// the concurrent phase. write marks the kinds that get a p50/floor ratio.
struct KindFigures {
    std::string name;
    double p50_us = 0, p99_us = 0, throughput = 0, syncs = 0;
    double sync_us = 0;  // time the daemon spent in its syncs, per request
    bool write = false;
};

using RequestMaker = std::function<wire::WireRequest(std::uint64_t)>;

// N requests from one client (latency and syncs), then C clients (rate).
// `make(i)` gives request i; every call uses a fresh i.
KindFigures measure_kind(const std::string& name, bool write, const Daemon& daemon, const SharedCounters& c,
                         const Options& o, const RequestMaker& make, std::uint64_t& next) {
    KindFigures f{name};
    f.write = write;
    std::vector<double> latencies;
    // Readings taken around the sequential phase only, so the concurrent requests below add
    // nothing to syncs or sync_us.
    const auto syncs_before = c.get().syncs();
    const auto sync_ns_before = c.get().sync_ns.load();
    for (int i = 0; i < o.ops; ++i) {
        const Bytes frame = frame_of(make(next++));
        const auto t = Clock::now();
        (void)round_trip(daemon.pipe(), frame);
        latencies.push_back(us_since(t));
    }
    // For example, 200 requests during which 400 syncs totalling 2,000,000 ns were counted give
    // 2.0 syncs and 10 µs in syncs per request.
    f.syncs = static_cast<double>(c.get().syncs() - syncs_before) / o.ops;
    f.sync_us = static_cast<double>(c.get().sync_ns.load() - sync_ns_before) / 1000 / o.ops;
    f.p50_us = percentile(latencies, 0.5);
    f.p99_us = percentile(latencies, 0.99);

    // For example, ops 200 with 8 clients gives 25 each (200 in all), while ops 10 with 8 clients
    // gives 2 each. Frames are built before the clock starts, so serialisation is not in the rate.
    const int per_client = std::max(2, o.ops / o.clients);
    std::vector<std::vector<Bytes>> frames(static_cast<std::size_t>(o.clients));
    for (auto& list : frames) {
        for (int i = 0; i < per_client; ++i) list.push_back(frame_of(make(next++)));
    }
    const auto t = Clock::now();
    std::vector<std::thread> threads;
    for (auto& list : frames) {
        // Each thread holds a reference to its own list in frames; the lists stay alive because
        // every thread is joined before frames goes out of scope.
        threads.emplace_back([&daemon, &list] {
            for (const auto& frame : list) (void)round_trip(daemon.pipe(), frame);
        });
    }
    for (auto& th : threads) th.join();
    // Requests completed divided by wall seconds; for example, 200 requests in 0.5 s give 400 per
    // second.
    f.throughput = o.clients * per_client / (us_since(t) / 1e6);
    return f;
}

// C clients send `make(i)` requests until told to stop.
class Load {
public:
    // Threads start in the constructor and share next_, so every request in the load gets a
    // distinct n. threads_ is declared after the two atomics, so both are built before any thread
    // reads them. The destructor raises stop_ and joins, and each thread first finishes the round
    // trip it is in.
    Load(const Daemon& daemon, int clients, RequestMaker make, std::uint64_t first) : next_(first) {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([this, &daemon, make] {
                while (!stop_.load()) (void)round_trip(daemon.pipe(), frame_of(make(next_.fetch_add(1))));
            });
        }
    }
    ~Load() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> next_;
    std::vector<std::thread> threads_;
};

// Probe answer times (ms) while C clients send RecordCompile; and whether
// the daemon answered the probes (it closes the connection when it does not
// answer probes).
std::pair<std::vector<double>, bool> probes_under_load(const Daemon& daemon, const Options& o) {
    // The load is RecordCompile on session id 1, with n starting at 50,000,000, far above the
    // counter the measured kinds use.
    Load load(daemon, o.clients, [](std::uint64_t n) { return record_compile(1, n); }, 50'000'000);
    // A short delay so the load threads are sending before the first probe.
    std::this_thread::sleep_for(200ms);
    std::vector<double> ms;
    bool answered = true;
    const Bytes probe = probe_frame();
    for (int i = 0; i < PROBE_SAMPLES; ++i) {
        const auto t = Clock::now();
        const Bytes reply = round_trip(daemon.pipe(), probe);
        ms.push_back(us_since(t) / 1000);
        // One empty reply, or one that does not start with 0x01, marks the whole run as not
        // answered.
        if (reply.empty() || reply[0] != 0x01) answered = false;
        // With the 10 ms gap, the 100 probes span at least a second of load.
        std::this_thread::sleep_for(10ms);
    }
    return {ms, answered};
}

// Writes `count` more rows of each kind (a build session with its start
// event, a compile event, a cook row) from several clients.
void fill(const Daemon& daemon, std::uint64_t from, std::uint64_t to) {
    // Threads draw n from a shared counter until it reaches `to`. Each n writes a session start, a
    // compile and a cook record under session id 1,000,000,000 + n. For example, from 1000 to
    // 10,000 writes 9000 of each.
    std::atomic<std::uint64_t> next{from};
    std::vector<std::thread> threads;
    for (int i = 0; i < FILL_CLIENTS; ++i) {
        threads.emplace_back([&] {
            for (std::uint64_t n; (n = next.fetch_add(1)) < to;) {
                const std::uint64_t id = 1'000'000'000 + n;
                (void)round_trip(daemon.pipe(), frame_of(session_start(id)));
                (void)round_trip(daemon.pipe(), frame_of(record_compile(id, n)));
                (void)round_trip(daemon.pipe(), frame_of(cook_record(id, "fill")));
            }
        });
    }
    for (auto& t : threads) t.join();
}

// rows is the total written into the filled database at the time it was copied.
struct GrowthPoint {
    std::uint64_t rows;
    double startup_ms, session_end_us, list_builds_us, cook_miss_us, status_us;
};

// make receives the sample index 0…19, so samples can differ; each frame is built before its clock
// starts.
double median_of(const Daemon& daemon, const std::function<wire::WireRequest(int)>& make) {
    std::vector<double> v;
    for (int i = 0; i < GROWTH_SAMPLES; ++i) {
        const Bytes frame = frame_of(make(i));
        const auto t = Clock::now();
        (void)round_trip(daemon.pipe(), frame);
        v.push_back(us_since(t));
    }
    return percentile(v, 0.5);
}

// The filling directory persists from one target to the next, so each step writes only the rows
// between the previous target and the new one. For example, growth_max 10^4 gives targets 1000 and
// 10,000, and the second step writes rows 1000…9999. Targets below 1000 give no points.
std::vector<GrowthPoint> growth(const Options& o, const fs::path& scratch, const SharedCounters& counters) {
    std::vector<GrowthPoint> points;
    if (o.growth_max < 1000) return points;
    const fs::path fill_root = o.fill_dir / ("daemon-requests-fill-" + std::to_string(::getpid()));
    fs::create_directories(fill_root);
    std::uint64_t rows = 0;
    // The measured sessions start at 3,000,000,000, away from the fill ids of 1,000,000,000 + n.
    std::uint64_t session = 3'000'000'000;
    for (std::uint64_t target = 1000; target <= o.growth_max; target *= 10) {
        {
            // The filler's scope ends before the copy, so its destructor has stopped that daemon
            // before the database file is copied.
            Daemon filler(fill_root, counters);
            filler.wait_until_served();
            fill(filler, rows, target);
            rows = target;
        }
        const fs::path root = scratch / ("growth-" + std::to_string(target));
        fs::create_directories(root);
        const auto db = resolve_cache_paths_from(fill_root.string(), std::nullopt)->state_db;
        const auto copy = resolve_cache_paths_from(root.string(), std::nullopt)->state_db;
        // Without a database file the measured daemon starts on an empty directory.
        if (fs::exists(db)) fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
        Daemon d(root, counters);
        GrowthPoint p{};
        p.rows = rows;
        p.startup_ms = static_cast<double>(d.wait_until_served().count()) / 1000;
        p.status_us = median_of(d, [](int) { return status(); });
        // A session with one compile, ended: the summary walks the events.
        std::vector<std::uint64_t> sessions;
        // 20 sessions are started, each with one compile, so each timed SessionEnd ends a distinct
        // open session.
        for (int i = 0; i < GROWTH_SAMPLES; ++i) {
            sessions.push_back(session);
            (void)round_trip(d.pipe(), frame_of(session_start(session)));
            (void)round_trip(d.pipe(), frame_of(record_compile(session, static_cast<std::uint64_t>(i))));
            ++session;
        }
        p.session_end_us = median_of(d, [&](int i) { return session_end(sessions[static_cast<std::size_t>(i)]); });
        p.list_builds_us = median_of(d, [](int) { return list_builds(); });
        // Recipe 9,000,000,000 + i was never recorded, and the lineage names no recorded branch.
        p.cook_miss_us = median_of(d, [](int i) {
            return cook_lookup(9'000'000'000 + static_cast<std::uint64_t>(i), {"no-such-branch"});
        });
        points.push_back(p);
        // Stopped before its directory is removed; the destructor's later stop then returns at
        // once.
        d.stop();
        fs::remove_all(root);
    }
    fs::remove_all(fill_root);
    return points;
}

// Order of the run: the sync floor, start-ups on fresh directories, each request kind on one
// daemon, probes under load, then growth. The scratch directory is named by the process id and is
// removed before anything is printed.
int run(const Options& o) {
    const fs::path scratch = fs::absolute(o.dir) / ("daemon-requests-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    SharedCounters counters(scratch / "sync-counters");
    const double fsync_us = measure_fdatasync_us(scratch);

    // Start-up on a fresh cache directory, to the first served Status.
    std::vector<double> startups;
    // Each start-up gets its own new directory, removed after that daemon stops.
    for (int i = 0; i < STARTUP_SAMPLES; ++i) {
        const fs::path root = scratch / ("startup-" + std::to_string(i));
        Daemon d(root, counters);
        startups.push_back(static_cast<double>(d.wait_until_served().count()) / 1000);
        d.stop();
        fs::remove_all(root);
    }
    const double startup_ms = percentile(startups, 0.5);

    const fs::path root = scratch / "requests";
    Daemon daemon(root, counters);
    daemon.wait_until_served();
    // A single counter for the whole run, so every request built by measure_kind gets a distinct
    // n.
    std::uint64_t next = 1;
    std::vector<KindFigures> kinds;
    const auto kind = [&](const std::string& name, bool write, const RequestMaker& make) {
        kinds.push_back(measure_kind(name, write, daemon, counters, o, make, next));
        std::fprintf(stderr, "  %s done\n", name.c_str());
    };
    kind("Status", false, [](std::uint64_t) { return status(); });
    kind("RecordTargetTouch", true, target_touch);
    // first_session to sessions_end brackets the ids BuildSessionStart used: ops + clients ×
    // per_client of them, for example 400 with the defaults.
    const std::uint64_t first_session = next;
    kind("BuildSessionStart", true, session_start);
    const std::uint64_t sessions_end = next;
    // Compiles are spread over the first 50 started sessions.
    kind("RecordCompile", true, [&](std::uint64_t n) { return record_compile(first_session + n % 50, n); });
    std::uint64_t ending = first_session;
    // Ends started sessions in the order they were started, and repeats the last id once all have
    // been ended.
    kind("BuildSessionEnd", true, [&](std::uint64_t) { return session_end(ending < sessions_end ? ending++ : ending); });
    kind("ListBuilds", false, [](std::uint64_t) { return list_builds(); });
    const std::uint64_t first_recipe = next;
    kind("CookRecord", true, [](std::uint64_t n) { return cook_record(n, n % 2 ? "main" : "release"); });
    const std::uint64_t recipes_end = next;
    // Maps any n onto a recorded recipe. For example, with first_recipe 2000 and recipes_end 2400,
    // n = 2405 gives 2005.
    const auto recorded = [&](std::uint64_t n) { return first_recipe + n % (recipes_end - first_recipe); };
    kind("CookLookup hit", false, [&](std::uint64_t n) { return cook_lookup(recorded(n)); });
    // Sanity: the lookups really are what they say.
    if (!expect_response(round_trip(daemon.pipe(), frame_of(cook_lookup(first_recipe))), "CookLookup hit").has_cook_hit())
        die("a recorded recipe was not found");
    const auto fallback = expect_response(
        round_trip(daemon.pipe(), frame_of(cook_lookup(8'000'000'000, {"feature", "main"}))), "fallback");
    if (!fallback.has_cook_hit() || fallback.cook_hit().exact()) die("the fallback lookup did not fall back");
    const auto recent = expect_response(
        round_trip(daemon.pipe(), frame_of(cook_lookup(8'000'000'000, {"no-such-branch"}))), "recent");
    if (!recent.has_cook_candidates()) die("the recent-recipes lookup gave no candidates");
    // 8,000,000,000 + n keeps every looked-up recipe unrecorded, so each request takes the
    // fallback path.
    kind("CookLookup fallback", false,
         [](std::uint64_t n) { return cook_lookup(8'000'000'000 + n, {"feature", "main"}); });
    kind("CookLookup recent", false,
         [](std::uint64_t n) { return cook_lookup(8'000'000'000 + n, {"no-such-branch"}); });
    kind("CookTouch", true, [&](std::uint64_t n) { return cook_touch(recorded(n)); });
    kind("LinkVellow", true, link_vellow);

    // The request daemon is stopped before growth, which starts daemons of its own.
    const auto [probe_ms, probes_answered] = probes_under_load(daemon, o);
    daemon.stop();
    const auto points = growth(o, scratch, counters);
    fs::remove_all(scratch);

    // The table.
    std::printf("daemon_requests: %s, %d requests per kind from 1 client, %d clients for the rate\n",
                fs::absolute(o.dir).c_str(), o.ops, o.clients);
    std::printf("measured fdatasync (4 KiB overwrite): %.1f us median\n", fsync_us);
    std::printf("%-20s %10s %10s %12s %8s %12s %10s\n", "request", "p50 us", "p99 us", "req/s (C)", "syncs",
                "p50/floor", "in sync us");
    nlohmann::ordered_json syncs = nlohmann::ordered_json::object();
    nlohmann::ordered_json p50 = nlohmann::ordered_json::object();
    nlohmann::ordered_json rates = nlohmann::ordered_json::object();
    nlohmann::ordered_json in_sync = nlohmann::ordered_json::object();
    double worst = 0;
    for (const auto& k : kinds) {
        // Floor is syncs per request times the measured fdatasync. For example, 2 syncs at 500 µs
        // gives 1000 µs, and a p50 of 1500 µs gives 1.5. Read kinds get ratio 0 and print "-";
        // worst is taken over write kinds only.
        const double floor_us = k.syncs * fsync_us;
        const double ratio = k.write && floor_us > 0 ? k.p50_us / floor_us : 0;
        if (k.write) worst = std::max(worst, ratio);
        std::printf("%-20s %10.1f %10.1f %12.1f %8.2f %12s %10.1f\n", k.name.c_str(), k.p50_us, k.p99_us,
                    k.throughput, k.syncs, k.write ? std::to_string(ratio).substr(0, 5).c_str() : "-", k.sync_us);
        // Syncs are kept to two decimals in the JSON; times and rates are rounded to whole
        // numbers.
        syncs[k.name] = std::round(k.syncs * 100) / 100;
        p50[k.name] = std::round(k.p50_us);
        rates[k.name] = std::round(k.throughput);
        in_sync[k.name] = std::round(k.sync_us);
    }
    const double probe_p50 = percentile(probe_ms, 0.5), probe_p99 = percentile(probe_ms, 0.99);
    std::printf("probe under load (%d clients sending RecordCompile): p50 %.2f ms, p99 %.2f ms (%s)\n", o.clients,
                probe_p50, probe_p99, probes_answered ? "answered" : "closed without an answer");
    std::printf("start-up to a served Status (fresh directory): %.1f ms median of %d\n", startup_ms,
                STARTUP_SAMPLES);
    nlohmann::ordered_json grow = nlohmann::ordered_json::array();
    // The growth header is printed only when growth produced points.
    if (!points.empty()) {
        std::printf("%-10s %12s %12s %16s %14s %12s\n", "rows", "start-up ms", "Status us", "SessionEnd us",
                    "ListBuilds us", "CookMiss us");
    }
    for (const auto& p : points) {
        std::printf("%-10llu %12.1f %12.1f %16.1f %14.1f %12.1f\n", static_cast<unsigned long long>(p.rows),
                    p.startup_ms, p.status_us, p.session_end_us, p.list_builds_us, p.cook_miss_us);
        grow.push_back({{"rows", p.rows},
                        {"startup_ms", std::round(p.startup_ms * 10) / 10},
                        {"status_us", std::round(p.status_us)},
                        {"session_end_us", std::round(p.session_end_us)},
                        {"list_builds_us", std::round(p.list_builds_us)},
                        {"cook_miss_us", std::round(p.cook_miss_us)}});
    }
    // ordered_json keeps keys in insertion order, and dump() with no indent keeps the object on
    // the single last line.
    nlohmann::ordered_json line;
    line["dir"] = fs::absolute(o.dir).string();
    line["syncs"] = syncs;
    line["fdatasync_us"] = std::round(fsync_us * 10) / 10;
    line["worst_time_over_sync_floor"] = std::round(worst * 1000) / 1000;
    // kinds.front() is Status, because Status is measured first.
    line["status_p50_us"] = std::round(kinds.front().p50_us * 10) / 10;
    line["probe_under_load_p99_ms"] = std::round(probe_p99 * 100) / 100;
    line["probes_answered"] = probes_answered;
    line["startup_ms"] = std::round(startup_ms * 10) / 10;
    line["p50_us"] = p50;
    line["rate_per_s"] = rates;
    line["mean_us_in_syncs"] = in_sync;
    line["growth"] = grow;
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

}  // namespace
}  // namespace tarvek::bench

// run returns 0 on success; every failure has already exited through die.
int main(int argc, char** argv) {
    return tarvek::bench::run(tarvek::bench::parse_options(argc, argv));
}
