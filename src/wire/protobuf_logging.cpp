/*
 * Replaces libprotobuf's log handler with one that discards every message, level and location.
 */
#include "wire/protobuf_logging.hpp"

#include <google/protobuf/stubs/logging.h>

#include <string>

namespace tarvek {

void install_protobuf_quiet_logging() {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
}

}  // namespace tarvek
