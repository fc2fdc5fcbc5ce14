// Runs the same workloads on this engine, LMDB and SQLite (WAL mode,
// synchronous=FULL) in one process, on one disk, and prints one table with
// each peer's figures and the ratios of ours to theirs. The last line of the
// output is one JSON object with the ratios.
//
//   peer_compare [N] [--dir DIR] [--cycles C] [--threads T] [--tmpfs DIR]
//                [--only PEER]
//
// N pairs (u64 keys, 100-byte values; default 1,000,000) are loaded; DIR is
// where the databases live (default: the current directory; a fresh
// subdirectory is made and removed); C daemon-style cycles are timed
// (default 100), on DIR and again on the tmpfs directory (default /dev/shm;
// skipped when it is not a tmpfs), where the cycle costs CPU only; T threads
// read at once in the concurrent point reads (default 8). --only runs one
// peer (tarvek, LMDB or SQLite; for profiling); ratios that need a peer left
// out are null.
//
// This is a measurement, not a test: nothing here judges the figures.

#include <malloc.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fatal.hpp"
#include "bench/peers/peer.hpp"

namespace tarvek::bench {

namespace {
// The run's scratch directories, removed on every way out.
std::vector<std::filesystem::path> scratch;

// The error_code overload keeps a failed removal from throwing on an exit path. Clearing the list
// makes a second call do nothing.
void remove_scratch() {
    std::error_code ignored;
    for (const auto& dir : scratch) std::filesystem::remove_all(dir, ignored);
    scratch.clear();
}
}  // namespace

// std::exit runs no destructors for local objects, so the scratch directories are removed
// explicitly first. %.*s is used because a string_view need not be NUL-terminated.
void die(std::string_view peer, std::string_view what) {
    remove_scratch();
    std::fprintf(stderr, "peer_compare: %.*s: %.*s\n", static_cast<int>(peer.size()), peer.data(),
                 static_cast<int>(what.size()), what.data());
    std::exit(1);
}

namespace {

constexpr std::size_t VALUE_SIZE = 100;
constexpr std::size_t DAEMON_ROW_SIZE = 200;
// This is both the number of one-insert transactions and the offset of their key indices after the
// n loaded ones.
constexpr std::size_t SMALL_TRANSACTIONS = 1000;
// A fixed seed gives every run, and every peer in a run, the same key orders.
constexpr std::uint64_t SEED = 0x7a12'0b5e;

struct Options {
    std::uint64_t n = 1'000'000;
    std::uint64_t cycles = 100;
    std::uint64_t threads = 8;
    std::filesystem::path dir = ".";
    std::filesystem::path tmpfs = "/dev/shm";
    std::string only;  // empty: every peer
};

// One Workload is shared by all peers, so each sees identical keys in identical orders.
struct Workload {
    std::vector<std::uint64_t> load_order;
    std::vector<std::uint64_t> read_order;
    std::vector<std::uint64_t> small_keys;
    std::vector<std::uint64_t> remove_keys;
    std::vector<std::uint8_t> value;
    std::vector<std::uint8_t> daemon_row;
};

struct Figures {
    double load_s = 0;
    std::optional<std::uint64_t> load_rss;  // peak resident bytes the load added
    double read_s = 0;
    std::optional<double> concurrent_read_s;  // every thread reading every key
    double scan_s = 0;
    double small_s = 0;  // all small transactions together
    double remove_s = 0;
    FileSpace size_open;  // right after the load's commit
    FileSpace size;       // after closing and reopening
    double daemon_s = 0;  // all cycles together
    std::optional<double> daemon_tmpfs_cpu_s;  // all cycles on tmpfs, process CPU time
    // These stay empty when the peer reports no I/O counts; see io_delta.
    std::optional<IoCounts> small_io;
    std::optional<IoCounts> daemon_io;
};

// Only plain decimal digits are accepted: no sign, spaces or empty text. A step is allowed only if
// value*10 + digit fits. For example, "18446744073709551616" is rejected at its last digit.
std::optional<std::uint64_t> parse_count(const char* text) {
    std::uint64_t value = 0;
    if (*text == '\0') return std::nullopt;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Exit status 2 marks bad arguments, apart from die's 1.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: peer_compare [N] [--dir DIR] [--cycles C] [--threads T] [--tmpfs DIR] [--only PEER]\n");
    std::exit(2);
}

// A flag with a following argument takes it as its value, and a repeated flag overrides the
// earlier one. A flag given last falls through to the positional branch, where parse_count rejects
// it. Zero cycles or threads, N below 2, or a second positional argument all end in usage().
Options parse_options(int argc, char** argv) {
    Options options;
    bool have_n = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool takes_value =
            arg == "--dir" || arg == "--cycles" || arg == "--threads" || arg == "--tmpfs" || arg == "--only";
        if (takes_value && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--dir") {
                options.dir = value;
            } else if (arg == "--tmpfs") {
                options.tmpfs = value;
            } else if (arg == "--only") {
                options.only = value;
            } else {
                const auto count = parse_count(value);
                if (!count || *count == 0) usage();
                (arg == "--cycles" ? options.cycles : options.threads) = *count;
            }
        } else if (!have_n) {
            const auto n = parse_count(argv[i]);
            if (!n || *n < 2) usage();
            options.n = *n;
            have_n = true;
        } else {
            usage();
        }
    }
    return options;
}

// Distinct keys spread over [0, 2^62): multiplying by an odd constant is a
// bijection modulo 2^62, and SQLite's signed rowids hold every such key.
std::uint64_t key_of(std::uint64_t i) { return (i * 0x9e37'79b9'7f4a'7c15ull) & ((1ull << 62) - 1); }

// Loaded keys are key_of(0..n-1). The small-transaction keys key_of(n..n+999) therefore differ
// from them, since key_of is a bijection. All shuffles draw from one generator in a fixed order,
// so changing that order changes every later sequence. remove_keys is a random n/2 (rounded down)
// of the loaded keys; for example, n = 1,000,001 gives 500,000.
Workload make_workload(std::uint64_t n) {
    Workload w;
    std::mt19937_64 random(SEED);
    w.load_order.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) w.load_order[i] = key_of(i);
    std::shuffle(w.load_order.begin(), w.load_order.end(), random);
    w.read_order = w.load_order;
    std::shuffle(w.read_order.begin(), w.read_order.end(), random);
    for (std::uint64_t i = 0; i < SMALL_TRANSACTIONS; ++i) w.small_keys.push_back(key_of(n + i));
    w.remove_keys = w.load_order;
    std::shuffle(w.remove_keys.begin(), w.remove_keys.end(), random);
    w.remove_keys.resize(n / 2);
    w.value.resize(VALUE_SIZE);
    // i*7+1 is truncated to 8 bits, so the pattern wraps within the 100 bytes.
    for (std::size_t i = 0; i < VALUE_SIZE; ++i) w.value[i] = static_cast<std::uint8_t>(i * 7 + 1);
    w.daemon_row.resize(DAEMON_ROW_SIZE);
    for (std::size_t i = 0; i < DAEMON_ROW_SIZE; ++i) w.daemon_row[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return w;
}

// This is wall-clock time on the steady clock, so system clock changes cannot skew it.
double seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This counts CPU time of every thread in the process, not elapsed time.
double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A "Name:   123 kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The name must be followed directly by ':', so a longer field that shares the prefix is
        // skipped. strtoull skips the padding and stops at " kB". For example, "VmRSS:  2048 kB"
        // gives 2,097,152.
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        const auto kib = std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
        return static_cast<std::uint64_t>(kib) * 1024;
    }
    return std::nullopt;
}

// Sets the process's peak resident size back to its present size, so that the
// next reading of the peak is the peak of what follows. False where the
// kernel does not allow it.
bool reset_peak_rss() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    // A write the kernel refuses shows up as a failed stream state after the flush.
    return clear_refs.good();
}

bool is_tmpfs(const std::filesystem::path& dir) {
    struct statfs fs {};
    constexpr decltype(fs.f_type) TMPFS_MAGIC = 0x01021994;
    // If statfs fails, the directory counts as not a tmpfs.
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Every one of `threads` threads reads every key, starting at its own place
// in the order; gives the seconds from the start signal until the last one
// is done.
double concurrent_read_seconds(Peer& peer, std::span<const std::uint64_t> keys, std::uint64_t threads) {
    // The count is threads+1, so no reader starts until the main thread also arrives.
    std::latch start(static_cast<std::ptrdiff_t>(threads) + 1);
    std::vector<std::uint64_t> found(threads, 0);
    std::vector<std::thread> readers;
    for (std::uint64_t t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            // Each thread reads from its offset to the end and then from the start up to it, so it
            // covers every key once. For example, with 1,000,000 keys and 8 threads, thread 3
            // starts at 375,000.
            const std::size_t from = keys.size() * t / threads;
            start.arrive_and_wait();
            // Each thread writes only its own slot, and the slots are read only after every join.
            found[t] = peer.point_reads(keys.subspan(from), VALUE_SIZE) +
                       peer.point_reads(keys.first(from), VALUE_SIZE);
        });
    }
    const auto began = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    for (auto& reader : readers) reader.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const std::uint64_t count : found) {
        if (count != keys.size()) die(peer.name(), "concurrent point reads missed keys");
    }
    return elapsed;
}

// If either snapshot is missing the result is empty; otherwise each counter is after minus before.
std::optional<IoCounts> io_delta(const Peer& peer, const std::optional<IoCounts>& before) {
    const auto after = peer.io_counts();
    if (!before || !after) return std::nullopt;
    return IoCounts{after->syncs - before->syncs, after->set_lens - before->set_lens,
                    after->bytes_written - before->bytes_written};
}

// Steps run in a fixed order: load, reopen, warm-up and timed point reads, concurrent reads, scan,
// small transactions, removes, then daemon cycles. Each step's pair count is checked, and any
// mismatch ends the run through die. Daemon cycles use their own directory, after the data
// database is closed.
Figures run_peer(Peer& peer, const Workload& w, const Options& options, const std::filesystem::path& root,
                 const std::optional<std::filesystem::path>& tmpfs_root) {
    const std::string name = peer.name();
    const auto data_dir = root / (name + "-data");
    const auto daemon_dir = root / (name + "-daemon");
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(daemon_dir);
    const std::uint64_t n = w.load_order.size();
    auto progress = [&](const char* step) { std::fprintf(stderr, "  %s: %s\n", name.c_str(), step); };

    Figures f;
    // The load's memory: the peak resident size while the database is opened
    // and loaded, above what the process held before (memory an earlier
    // peer freed is handed back to the system first).
    ::malloc_trim(0);
    const bool peak_reset = reset_peak_rss();
    const auto rss_before = status_bytes("VmRSS");
    peer.open(data_dir);
    progress("bulk load");
    f.load_s = seconds([&] { peer.load(w.load_order, w.value); });
    const auto rss_peak = status_bytes("VmHWM");
    // The figure stays empty unless the peak was reset and both readings exist. Without the reset,
    // VmHWM could be an earlier, larger peak.
    if (peak_reset && rss_before && rss_peak && *rss_peak >= *rss_before) f.load_rss = *rss_peak - *rss_before;
    f.size_open = peer.file_space();
    // The size at rest: what the files take once the database is closed (the
    // daemon closes it after every request) and opened again.
    peer.close();
    peer.open(data_dir);
    f.size = peer.file_space();

    progress("point reads");
    // An untimed pass over the same order runs first and is checked like the timed one.
    if (peer.point_reads(w.read_order, VALUE_SIZE) != n) die(name, "warm-up reads missed keys");
    std::uint64_t found = 0;
    f.read_s = seconds([&] { found = peer.point_reads(w.read_order, VALUE_SIZE); });
    if (found != n) die(name, "point reads missed keys");
    // This runs only for peers that report concurrent_reads and only with more than one thread.
    if (peer.concurrent_reads() && options.threads > 1) {
        progress("concurrent point reads");
        f.concurrent_read_s = concurrent_read_seconds(peer, w.read_order, options.threads);
    }

    progress("full scan");
    std::uint64_t scanned = 0;
    f.scan_s = seconds([&] { scanned = peer.scan(); });
    if (scanned != n) die(name, "scan saw " + std::to_string(scanned) + " pairs, not " + std::to_string(n));

    progress("small transactions");
    auto before = peer.io_counts();
    f.small_s = seconds([&] {
        for (const std::uint64_t key : w.small_keys) peer.small_transaction(key, w.value);
    });
    f.small_io = io_delta(peer, before);

    progress("removes");
    f.remove_s = seconds([&] { peer.remove(w.remove_keys); });
    // The 1000 small transactions added keys before the removes. For example, n = 1,000,000 leaves
    // 1,000,000 + 1000 - 500,000 = 501,000.
    const std::uint64_t left = n + SMALL_TRANSACTIONS - w.remove_keys.size();
    if (peer.scan() != left) die(name, "wrong pair count after the removes");
    peer.close();

    progress("daemon cycles");
    // The counters are snapshotted again, so daemon I/O excludes the small transactions'.
    before = peer.io_counts();
    f.daemon_s = seconds([&] {
        for (std::uint64_t i = 0; i < options.cycles; ++i) peer.daemon_cycle(daemon_dir, i, w.daemon_row);
    });
    f.daemon_io = io_delta(peer, before);

    if (tmpfs_root) {
        progress("daemon cycles on tmpfs");
        const auto tmpfs_dir = *tmpfs_root / (name + "-daemon");
        std::filesystem::create_directories(tmpfs_dir);
        const double cpu_before = process_cpu_seconds();
        for (std::uint64_t i = 0; i < options.cycles; ++i) peer.daemon_cycle(tmpfs_dir, i, w.daemon_row);
        // Process CPU time is used here rather than wall time, as the overview comment above
        // intends.
        f.daemon_tmpfs_cpu_s = process_cpu_seconds() - cpu_before;
    }
    return f;
}

// One row of the table: a figure per peer and the ratios of ours to theirs.
struct Row {
    const char* label;
    const char* unit;
    bool higher_is_better;
    std::function<std::optional<double>(const Figures&)> value;
};

// A missing figure prints as "-".
std::string cell(std::optional<double> v, int precision) {
    if (!v) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", precision, *v);
    return buf;
}

// The result is empty when either peer was not run, either value is missing, or theirs is zero.
// For example, ours 2.0 Mpairs/s against theirs 1.6 gives 1.25.
std::optional<double> ratio(const std::optional<Figures>& ours, const std::optional<Figures>& theirs,
                            const std::function<std::optional<double>(const Figures&)>& value) {
    if (!ours || !theirs) return std::nullopt;
    const auto o = value(*ours);
    const auto t = value(*theirs);
    if (!o || !t || *t == 0) return std::nullopt;
    return *o / *t;
}

std::optional<double> mib(std::optional<std::uint64_t> bytes) {
    if (!bytes) return std::nullopt;
    return static_cast<double>(*bytes) / (1024.0 * 1024.0);
}

// Rounds to three decimals, e.g. 1.23456 becomes 1.235. A missing value becomes JSON null.
nlohmann::ordered_json json_number(std::optional<double> v) {
    if (!v) return nullptr;
    return std::round(*v * 1000.0) / 1000.0;
}

}  // namespace
}  // namespace tarvek::bench

namespace {

int run(int argc, char** argv) {
    using namespace tarvek::bench;
    const Options options = parse_options(argc, argv);
    const Workload workload = make_workload(options.n);

    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = (options.dir / "peer_compare-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        die("setup", "cannot make a directory under " + options.dir.string() + ": " + std::strerror(errno));
    }
    const std::filesystem::path root = std::filesystem::absolute(pattern);
    // Each directory is registered right after it is made, so die and main's handler can remove
    // it.
    scratch.push_back(root);
    std::optional<std::filesystem::path> tmpfs_root;
    if (is_tmpfs(options.tmpfs)) {
        std::string tmpfs_pattern = (options.tmpfs / "peer_compare-XXXXXX").string();
        if (::mkdtemp(tmpfs_pattern.data()) == nullptr) {
            die("setup", "cannot make a directory under " + options.tmpfs.string() + ": " + std::strerror(errno));
        }
        tmpfs_root = std::filesystem::absolute(tmpfs_pattern);
        scratch.push_back(*tmpfs_root);
    } else {
        std::fprintf(stderr, "peer_compare: %s is not a tmpfs; the tmpfs daemon cycles are left out\n",
                     options.tmpfs.c_str());
    }

    // Index 0 is ours, 1 is LMDB and 2 is SQLite; figures and the ratios below rely on these
    // positions. A null peer is skipped the same way as one excluded by --only.
    std::unique_ptr<Peer> peers[] = {make_tarvek_peer(), make_lmdb_peer(), make_sqlite_peer()};
    std::optional<Figures> figures[3];
    for (std::size_t i = 0; i < 3; ++i) {
        if (peers[i] == nullptr || (!options.only.empty() && peers[i]->name() != options.only)) continue;
        std::fprintf(stderr, "peer_compare: %s\n", peers[i]->name().c_str());
        figures[i] = run_peer(*peers[i], workload, options, root, tmpfs_root);
    }
    // Scratch is removed once every peer has run, before any output is printed.
    remove_scratch();
    const auto& ours = figures[0];
    const auto& lmdb = figures[1];
    const auto& sqlite = figures[2];

    const double n = static_cast<double>(options.n);
    const double removes = static_cast<double>(workload.remove_keys.size());
    const double cycles = static_cast<double>(options.cycles);
    const double threads = static_cast<double>(options.threads);
    using Value = std::optional<double>;
    // Each of the threads reads all n keys. For example, 8 threads, 1,000,000 keys and 2 s give 4
    // Mpairs/s.
    auto concurrent_rate = [&](const Figures& f) -> Value {
        if (!f.concurrent_read_s) return std::nullopt;
        return threads * n / *f.concurrent_read_s / 1e6;
    };
    // Row keeps only c_str pointers, so these strings must outlive rows.
    const std::string concurrent_label = "reads, " + std::to_string(options.threads) + " threads";
    const std::string scaling_label = "read scaling " + std::to_string(options.threads) + "/1";
    // The JSON below picks rows by index, so reordering this list changes what those keys report.
    const Row rows[] = {
        {"bulk load", "Mpairs/s", true, [&](const Figures& f) -> Value { return n / f.load_s / 1e6; }},
        {"point reads", "Mpairs/s", true, [&](const Figures& f) -> Value { return n / f.read_s / 1e6; }},
        {"full scan", "Mpairs/s", true, [&](const Figures& f) -> Value { return n / f.scan_s / 1e6; }},
        {"one-insert txn", "us", false,
         [&](const Figures& f) -> Value { return f.small_s / SMALL_TRANSACTIONS * 1e6; }},
        {"removes (N/2)", "Mpairs/s", true, [&](const Figures& f) -> Value { return removes / f.remove_s / 1e6; }},
        {"size after load", "MiB", false, [&](const Figures& f) { return mib(f.size_open.length); }},
        {"size at rest", "MiB", false, [&](const Figures& f) { return mib(f.size.length); }},
        {"daemon cycle", "us", false, [&](const Figures& f) -> Value { return f.daemon_s / cycles * 1e6; }},
        {concurrent_label.c_str(), "Mpairs/s", true, concurrent_rate},
        {scaling_label.c_str(), "x", true,
         [&](const Figures& f) -> Value {
             const auto rate = concurrent_rate(f);
             if (!rate) return std::nullopt;
             // This is concurrent throughput over single-thread throughput. For example, 4.0
             // against 1.0 Mpairs/s gives 4x.
             return *rate / (n / f.read_s / 1e6);
         }},
        {"load peak RSS", "MiB", false, [&](const Figures& f) { return mib(f.load_rss); }},
        {"blocks after load", "MiB", false, [&](const Figures& f) { return mib(f.size_open.allocated); }},
        {"blocks at rest", "MiB", false, [&](const Figures& f) { return mib(f.size.allocated); }},
        {"cycle on tmpfs", "us CPU", false,
         [&](const Figures& f) -> Value {
             if (!f.daemon_tmpfs_cpu_s) return std::nullopt;
             return *f.daemon_tmpfs_cpu_s / cycles * 1e6;
         }},
    };

    std::printf("peer_compare: N = %llu (u64 keys, %zu-byte values), %zu one-insert transactions, %llu daemon cycles\n",
                static_cast<unsigned long long>(options.n), VALUE_SIZE, SMALL_TRANSACTIONS,
                static_cast<unsigned long long>(options.cycles));
    std::printf("%-18s %-9s %12s %12s %12s %12s %12s  %s\n", "workload", "unit", "tarvek", "LMDB", "SQLite",
                "tarvek/LMDB", "tarvek/SQL", "better");
    for (const Row& row : rows) {
        auto value = [&](const std::optional<Figures>& f) -> std::optional<double> {
            if (!f) return std::nullopt;
            return row.value(*f);
        };
        std::printf("%-18s %-9s %12s %12s %12s %12s %12s  %s\n", row.label, row.unit, cell(value(ours), 2).c_str(),
                    cell(value(lmdb), 2).c_str(), cell(value(sqlite), 2).c_str(),
                    cell(ratio(ours, lmdb, row.value), 3).c_str(), cell(ratio(ours, sqlite, row.value), 3).c_str(),
                    row.higher_is_better ? "higher" : "lower");
    }

    // These per-operation I/O figures are computed for our engine only and print "-" when it gave
    // no counts.
    std::optional<double> syncs_per_txn;
    std::optional<double> kib_per_txn;
    std::optional<double> syncs_per_cycle;
    std::optional<double> set_lens_per_cycle;
    if (ours && ours->small_io) {
        syncs_per_txn = static_cast<double>(ours->small_io->syncs) / SMALL_TRANSACTIONS;
        kib_per_txn = static_cast<double>(ours->small_io->bytes_written) / SMALL_TRANSACTIONS / 1024.0;
    }
    if (ours && ours->daemon_io) {
        syncs_per_cycle = static_cast<double>(ours->daemon_io->syncs) / cycles;
        set_lens_per_cycle = static_cast<double>(ours->daemon_io->set_lens) / cycles;
    }
    std::printf("tarvek per one-insert txn: %s syncs, %s KiB written; per daemon cycle: %s syncs, %s length changes\n",
                cell(syncs_per_txn, 2).c_str(), cell(kib_per_txn, 1).c_str(), cell(syncs_per_cycle, 2).c_str(),
                cell(set_lens_per_cycle, 2).c_str());

    // ordered_json keeps insertion order, so the keys print in this order on one line. rows[5] is
    // the size after load and rows[6] the size at rest.
    nlohmann::ordered_json line;
    line["n"] = options.n;
    line["load_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[0].value));
    line["read_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[1].value));
    line["scan_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[2].value));
    line["small_txn_vs_sqlite"] = json_number(ratio(ours, sqlite, rows[3].value));
    line["small_txn_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[3].value));
    line["size_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[6].value));
    line["size_open_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[5].value));
    line["syncs_per_daemon_cycle"] = json_number(syncs_per_cycle);
    line["removes_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[4].value));
    line["read8_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[8].value));
    // Scaling compares our engine with itself, so it is taken from the row directly rather than as
    // a ratio.
    line["read8_scaling"] = json_number(ours ? rows[9].value(*ours) : std::nullopt);
    line["rss_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[10].value));
    line["blocks_vs_lmdb"] = json_number(ratio(ours, lmdb, rows[11].value));
    line["daemon_cycle_cpu_us"] = json_number(ours ? rows[13].value(*ours) : std::nullopt);
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

}  // namespace

// A FatalAssertion removes the scratch directories and exits with 101. Other exceptions are not
// caught here.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const tarvek::FatalAssertion& failure) {
        tarvek::bench::remove_scratch();
        std::fprintf(stderr, "peer_compare: fatal assertion: %s\n", failure.text().c_str());
        return 101;
    }
}
