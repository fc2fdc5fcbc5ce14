// Runs the same workloads on this engine, LMDB and SQLite (WAL mode,
// synchronous=FULL) in one process, on one disk, and prints one table with
// each peer's figures and the ratios of ours to theirs. The last line of the
// output is one JSON object with the ratios.
//
//   peer_compare [N] [--dir DIR] [--cycles C] [--only PEER]
//
// N pairs (u64 keys, 100-byte values; default 1,000,000) are loaded; DIR is
// where the databases live (default: the current directory; a fresh
// subdirectory is made and removed); C daemon-style cycles are timed
// (default 100). --only runs one peer (tarvek, LMDB or SQLite; for
// profiling); ratios that need a peer left out are null.
//
// This is a measurement, not a test: nothing here judges the figures.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fatal.hpp"
#include "bench/peers/peer.hpp"

namespace tarvek::bench {

namespace {
// The run's scratch directory, removed on every way out.
std::filesystem::path scratch;

void remove_scratch() {
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}
}  // namespace

void die(std::string_view peer, std::string_view what) {
    remove_scratch();
    std::fprintf(stderr, "peer_compare: %.*s: %.*s\n", static_cast<int>(peer.size()), peer.data(),
                 static_cast<int>(what.size()), what.data());
    std::exit(1);
}

namespace {

constexpr std::size_t VALUE_SIZE = 100;
constexpr std::size_t DAEMON_ROW_SIZE = 200;
constexpr std::size_t SMALL_TRANSACTIONS = 1000;
constexpr std::uint64_t SEED = 0x7a12'0b5e;

struct Options {
    std::uint64_t n = 1'000'000;
    std::uint64_t cycles = 100;
    std::filesystem::path dir = ".";
    std::string only;  // empty: every peer
};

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
    double read_s = 0;
    double scan_s = 0;
    double small_s = 0;  // all small transactions together
    double remove_s = 0;
    std::uint64_t size_open = 0;  // right after the load's commit
    std::uint64_t size = 0;       // after closing and reopening
    double daemon_s = 0;  // all cycles together
    std::optional<IoCounts> small_io;
    std::optional<IoCounts> daemon_io;
};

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

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: peer_compare [N] [--dir DIR] [--cycles C] [--only PEER]\n");
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    bool have_n = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--dir" || arg == "--cycles" || arg == "--only") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--dir") {
                options.dir = value;
            } else if (arg == "--only") {
                options.only = value;
            } else {
                const auto cycles = parse_count(value);
                if (!cycles || *cycles == 0) usage();
                options.cycles = *cycles;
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
    for (std::size_t i = 0; i < VALUE_SIZE; ++i) w.value[i] = static_cast<std::uint8_t>(i * 7 + 1);
    w.daemon_row.resize(DAEMON_ROW_SIZE);
    for (std::size_t i = 0; i < DAEMON_ROW_SIZE; ++i) w.daemon_row[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return w;
}

double seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<IoCounts> io_delta(const Peer& peer, const std::optional<IoCounts>& before) {
    const auto after = peer.io_counts();
    if (!before || !after) return std::nullopt;
    return IoCounts{after->syncs - before->syncs, after->set_lens - before->set_lens};
}

Figures run_peer(Peer& peer, const Workload& w, const Options& options, const std::filesystem::path& root) {
    const std::string name = peer.name();
    const auto data_dir = root / (name + "-data");
    const auto daemon_dir = root / (name + "-daemon");
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(daemon_dir);
    const std::uint64_t n = w.load_order.size();
    auto progress = [&](const char* step) { std::fprintf(stderr, "  %s: %s\n", name.c_str(), step); };

    Figures f;
    peer.open(data_dir);
    progress("bulk load");
    f.load_s = seconds([&] { peer.load(w.load_order, w.value); });
    f.size_open = peer.file_size();
    // The size at rest: what the files take once the database is closed (the
    // daemon closes it after every request) and opened again.
    peer.close();
    peer.open(data_dir);
    f.size = peer.file_size();

    progress("point reads");
    if (peer.point_reads(w.read_order, VALUE_SIZE) != n) die(name, "warm-up reads missed keys");
    std::uint64_t found = 0;
    f.read_s = seconds([&] { found = peer.point_reads(w.read_order, VALUE_SIZE); });
    if (found != n) die(name, "point reads missed keys");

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
    const std::uint64_t left = n + SMALL_TRANSACTIONS - w.remove_keys.size();
    if (peer.scan() != left) die(name, "wrong pair count after the removes");
    peer.close();

    progress("daemon cycles");
    before = peer.io_counts();
    f.daemon_s = seconds([&] {
        for (std::uint64_t i = 0; i < options.cycles; ++i) peer.daemon_cycle(daemon_dir, i, w.daemon_row);
    });
    f.daemon_io = io_delta(peer, before);
    return f;
}

// One row of the table: a figure per peer and the ratios of ours to theirs.
struct Row {
    const char* label;
    const char* unit;
    bool higher_is_better;
    std::function<double(const Figures&)> value;
};

std::string cell(std::optional<double> v, int precision) {
    if (!v) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", precision, *v);
    return buf;
}

std::optional<double> ratio(const std::optional<Figures>& ours, const std::optional<Figures>& theirs,
                            const std::function<double(const Figures&)>& value) {
    if (!ours || !theirs) return std::nullopt;
    const double t = value(*theirs);
    if (t == 0) return std::nullopt;
    return value(*ours) / t;
}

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

    std::string pattern = (options.dir / "peer_compare-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        die("setup", "cannot make a directory under " + options.dir.string() + ": " + std::strerror(errno));
    }
    const std::filesystem::path root = std::filesystem::absolute(pattern);
    scratch = root;

    std::unique_ptr<Peer> peers[] = {make_tarvek_peer(), make_lmdb_peer(), make_sqlite_peer()};
    std::optional<Figures> figures[3];
    for (std::size_t i = 0; i < 3; ++i) {
        if (peers[i] == nullptr || (!options.only.empty() && peers[i]->name() != options.only)) continue;
        std::fprintf(stderr, "peer_compare: %s\n", peers[i]->name().c_str());
        figures[i] = run_peer(*peers[i], workload, options, root);
    }
    remove_scratch();
    const auto& ours = figures[0];
    const auto& lmdb = figures[1];
    const auto& sqlite = figures[2];

    const double n = static_cast<double>(options.n);
    const double removes = static_cast<double>(workload.remove_keys.size());
    const double cycles = static_cast<double>(options.cycles);
    const Row rows[] = {
        {"bulk load", "Mpairs/s", true, [&](const Figures& f) { return n / f.load_s / 1e6; }},
        {"point reads", "Mpairs/s", true, [&](const Figures& f) { return n / f.read_s / 1e6; }},
        {"full scan", "Mpairs/s", true, [&](const Figures& f) { return n / f.scan_s / 1e6; }},
        {"one-insert txn", "us", false,
         [&](const Figures& f) { return f.small_s / SMALL_TRANSACTIONS * 1e6; }},
        {"removes (N/2)", "Mpairs/s", true, [&](const Figures& f) { return removes / f.remove_s / 1e6; }},
        {"size after load", "MiB", false,
         [&](const Figures& f) { return static_cast<double>(f.size_open) / (1024.0 * 1024.0); }},
        {"size at rest", "MiB", false,
         [&](const Figures& f) { return static_cast<double>(f.size) / (1024.0 * 1024.0); }},
        {"daemon cycle", "us", false, [&](const Figures& f) { return f.daemon_s / cycles * 1e6; }},
    };

    std::printf("peer_compare: N = %llu (u64 keys, %zu-byte values), %zu one-insert transactions, %llu daemon cycles\n",
                static_cast<unsigned long long>(options.n), VALUE_SIZE, SMALL_TRANSACTIONS,
                static_cast<unsigned long long>(options.cycles));
    std::printf("%-16s %-9s %12s %12s %12s %12s %12s  %s\n", "workload", "unit", "tarvek", "LMDB", "SQLite",
                "tarvek/LMDB", "tarvek/SQL", "better");
    for (const Row& row : rows) {
        auto value = [&](const std::optional<Figures>& f) -> std::optional<double> {
            if (!f) return std::nullopt;
            return row.value(*f);
        };
        std::printf("%-16s %-9s %12s %12s %12s %12s %12s  %s\n", row.label, row.unit, cell(value(ours), 2).c_str(),
                    cell(value(lmdb), 2).c_str(), cell(value(sqlite), 2).c_str(),
                    cell(ratio(ours, lmdb, row.value), 3).c_str(), cell(ratio(ours, sqlite, row.value), 3).c_str(),
                    row.higher_is_better ? "higher" : "lower");
    }

    std::optional<double> syncs_per_txn;
    std::optional<double> syncs_per_cycle;
    std::optional<double> set_lens_per_cycle;
    if (ours && ours->small_io) syncs_per_txn = static_cast<double>(ours->small_io->syncs) / SMALL_TRANSACTIONS;
    if (ours && ours->daemon_io) {
        syncs_per_cycle = static_cast<double>(ours->daemon_io->syncs) / cycles;
        set_lens_per_cycle = static_cast<double>(ours->daemon_io->set_lens) / cycles;
    }
    std::printf("tarvek syncs per one-insert txn: %s; per daemon cycle: %s syncs, %s length changes\n",
                cell(syncs_per_txn, 2).c_str(), cell(syncs_per_cycle, 2).c_str(),
                cell(set_lens_per_cycle, 2).c_str());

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
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const tarvek::FatalAssertion& failure) {
        tarvek::bench::remove_scratch();
        std::fprintf(stderr, "peer_compare: fatal assertion: %s\n", failure.text().c_str());
        return 101;
    }
}
