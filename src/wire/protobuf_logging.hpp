#pragma once

namespace tarvek {

// Silences libprotobuf's own logging (it prints to standard error, for example
// when a string field holds invalid UTF-8). The daemon reports decode failures
// as values and writes nothing for them; main calls this once at start-up.
void install_protobuf_quiet_logging();

}  // namespace tarvek
