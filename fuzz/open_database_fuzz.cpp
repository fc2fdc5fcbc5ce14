// Opens arbitrary bytes as a database file (see open_database_driver.hpp for
// the input form). Seed files come from the engine tests:
//   TARVEK_FUZZ_SEED_DIR=corpus build/tests/engine_database_tests --gtest_filter='*FuzzSeeds'
//   ASAN_OPTIONS=max_malloc_fill_size=0:quarantine_size_mb=16 \
//     build-fuzz/fuzz/open_database_fuzz -max_len=1100000 -jobs=4 -workers=4 corpus/
// (the options keep the sanitizer from filling and quarantining every page
// buffer, which otherwise costs more than the run itself). `make fuzz-smoke`
// writes the seeds to build-fuzz/seeds/open_database_fuzz/ and runs briefly.

#include <cstddef>
#include <cstdint>
#include <span>

#include "open_database_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarvek::engine::fuzz::open_packed_database(std::span<const std::uint8_t>(data, size));
    return 0;
}
