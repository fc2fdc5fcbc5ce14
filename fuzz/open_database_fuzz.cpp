// Opens arbitrary bytes as a database file (see open_database_driver.hpp).
// Seed it with small database files: `open_database_fuzz corpus/`.

#include <cstddef>
#include <cstdint>
#include <span>

#include "open_database_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarvek::engine::fuzz::open_database_bytes(std::span<const std::uint8_t>(data, size));
    return 0;
}
