/*
 * Builds daemon frames, runs one request-and-reply exchange over the daemon pipe and decodes the
 * reply, and starts the daemon binary in a throwaway cache directory with a fixed environment. A
 * frame is an 8-byte header (body length, then protocol version, each a u32) followed by the
 * serialised message. raw_frame writes that header exactly as given, while decode_response_frame
 * insists that it match. query_status chains status_frame, talk and decode_response_frame.
 * DaemonUnderTest derives its pipe path from the same user name and directory that it puts in the
 * child's environment.
 */
#include "support/daemon_client.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/bytes.hpp"
#include "cache_lib/cache_paths.hpp"
#include "platform/named_pipe.hpp"
#include "wire/protocol_version.hpp"

namespace tarvek::test {

using namespace std::chrono_literals;

// The length is not checked against the body, so tests can send frames whose header lies:
// raw_frame(3, v) gives 8 bytes that promise 3 body bytes that never come.
Bytes raw_frame(std::uint32_t len, std::uint32_t version, const Bytes& body) {
    Bytes out;
    append_le(out, len);
    append_le(out, version);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes request_frame(const wire::WireRequest& request) {
    const std::string body = request.SerializeAsString();
    return raw_frame(static_cast<std::uint32_t>(body.size()), DAEMON_PROTOCOL_VERSION,
                     Bytes(body.begin(), body.end()));
}

Bytes status_frame() {
    wire::WireRequest request;
    // Setting the status case to an empty message is what marks the request as a status request,
    // even though it carries no fields.
    request.mutable_status();
    return request_frame(request);
}

Bytes shutdown_frame() {
    wire::WireRequest request;
    request.mutable_shutdown();
    return request_frame(request);
}

std::optional<Bytes> talk(const std::string& pipe_path, const Bytes& data,
                          std::chrono::milliseconds timeout) {
    // Each of the three steps gets the full timeout, so one exchange can take up to three times
    // it. A failure at any step gives nullopt.
    auto client = platform::PipeClient::connect(pipe_path, timeout);
    if (!client) return std::nullopt;
    if (!client->write_all(data, timeout)) return std::nullopt;
    auto reply = client->read_to_end(timeout);
    if (!reply) return std::nullopt;
    return *reply;
}

std::optional<wire::WireResponse> decode_response_frame(const Bytes& frame) {
    // The size test comes first so that both header loads stay in bounds. The declared length must
    // equal the bytes after the header exactly, so an 18-byte frame must declare 10, and a frame
    // with trailing bytes is refused.
    if (frame.size() < 8 || load_u32(frame.data() + 4) != DAEMON_PROTOCOL_VERSION ||
        load_u32(frame.data()) != frame.size() - 8) {
        return std::nullopt;
    }
    wire::WireResponse response;
    if (!response.ParseFromArray(frame.data() + 8, static_cast<int>(frame.size() - 8))) return std::nullopt;
    return response;
}

std::optional<wire::WireStatus> query_status(const std::string& pipe_path) {
    const auto reply = talk(pipe_path, status_frame());
    if (!reply) return std::nullopt;
    const auto response = decode_response_frame(*reply);
    // A response that decodes but carries some case other than status also gives nullopt.
    if (!response || !response->has_status()) return std::nullopt;
    return response->status();
}

DaemonUnderTest::DaemonUnderTest(std::vector<std::string> args, Environment extra_env) {
    env_ = current_environment();
    env_["TARVEK_CACHE_DIR"] = dir_.path();
    env_["PELLARD_DISABLE"] = "1";
    env_["USERNAME"] = "tester";
    // These are applied after the defaults, so extra_env can override any of them. pipe_path_
    // below still uses the fixed name and directory, not what env_ ends up holding.
    for (auto& [k, v] : extra_env) env_[k] = v;
    pipe_path_ = tarvek::pipe_path(endpoint_name(std::string("tester"), dir_.path() + "/cache"));
    // The child starts last, once env_ and pipe_path_ are set.
    process_ = std::make_unique<ChildProcess>(daemon_binary(), args, env_);
}

std::unique_ptr<ChildProcess> DaemonUnderTest::start_again(std::vector<std::string> args) const {
    // This process shares env_, and so the same cache directory and pipe path.
    return std::make_unique<ChildProcess>(daemon_binary(), args, env_);
}

bool wait_for_pipe(const std::string& pipe_path, std::chrono::milliseconds timeout) {
    return wait_until([&] { return static_cast<bool>(platform::PipeClient::connect(pipe_path, 100ms)); }, timeout, 2ms);
}

bool DaemonUnderTest::wait_for_pipe(std::chrono::milliseconds timeout) const {
    return test::wait_for_pipe(pipe_path_, timeout);
}

bool DaemonUnderTest::wait_for_pid_file(std::chrono::milliseconds timeout) const {
    return wait_until([&] { return std::filesystem::exists(pid_file()); }, timeout, 2ms);
}

std::string read_text_file(const std::string& path) {
    // A missing or unreadable file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text_file(path));
    // getline drops each newline. A last line without one is kept, and a trailing newline adds no
    // empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace tarvek::test
