// Feeds arbitrary bytes to every wire decoder: as a request body and as each
// stored row. Besides the sanitizers it checks three properties:
//   - the strict check never admits bytes that libprotobuf then refuses;
//   - whatever decodes re-encodes canonically: encoding the converted value
//     and decoding it again gives the same value and the same bytes;
//   - response encoding of decoded values fills its buffer exactly (a fatal
//     assertion otherwise).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "wire/protobuf_logging.hpp"
#include "daemon/wire/request.hpp"
#include "daemon/wire/response.hpp"
#include "wire/row_encoding.hpp"
#include "wire/stored_records.hpp"
#include "wire/strict_decode.hpp"

namespace {

using namespace tarvek;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "wire fuzz property broken: %s\n", what);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) broken(what);
}

// The strict check admits only what libprotobuf parses.
template <class M>
void check_agrees_with_parser(std::span<const std::uint8_t> bytes) {
    if (!check_wire_format(bytes, *M::descriptor())) return;
    M raw;
    require(raw.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())), "check passed, parser refused");
}

// Decodes `bytes` as M; when that works, converts with `from`, re-encodes
// with `encode` and requires a stable round trip.
template <class M, class From, class Encode>
void round_trip(std::span<const std::uint8_t> bytes, From from, Encode encode) {
    check_agrees_with_parser<M>(bytes);
    auto decoded = decode_message<M>(bytes);
    if (!decoded) {
        (void)decoded.error().display();
        (void)decoded.error().debug();
        return;
    }
    const std::string canonical = decoded->SerializeAsString();
    auto value = from(std::move(*decoded));
    if (!value) return;
    const std::vector<std::uint8_t> row = encode(*value);
    require(as_text(row) == canonical, "re-encoding differs from the canonical bytes");
    auto again = decode_message<M>(row);
    require(again.has_value(), "re-encoded value does not decode");
    auto value_again = from(std::move(*again));
    require(value_again.has_value() && *value_again == *value, "round trip changed the value");
}

template <class T>
std::optional<T> just(T t) {
    return std::optional<T>(std::move(t));
}

std::vector<std::uint8_t> untagged(std::vector<std::uint8_t> row) {
    require(!row.empty() && row[0] == ROW_TAG_BYTE, "tagged row without its tag");
    row.erase(row.begin());
    return row;
}

template <class T>
std::optional<T> ok_or_none(std::expected<T, WireError> e) {
    if (!e) return std::nullopt;
    return std::move(*e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (install_protobuf_quiet_logging(), true);
    (void)quiet;
    const std::span<const std::uint8_t> bytes(data, size);

    try {
        check_agrees_with_parser<wire::WireRequest>(bytes);
        auto request = decode_request(bytes);
        if (!request) {
            (void)request.error().display();
            (void)request.error().debug();
        } else if (auto* link = std::get_if<Request::LinkVellow>(&request->value)) {
            DaemonStatus status;
            status.linked_vellow = link->link;
            status.cook = CookStats{1, 2, 3};
            (void)encode_response(Response{Response::Status{status}});
        } else if (auto* lookup = std::get_if<Request::CookLookup>(&request->value)) {
            (void)encode_response(Response{Response::CookHit{
                lookup->key.recipe_hash, lookup->key.target_triple, 1, lookup->origin_url_normalized,
                lookup->key.recipe_hash, true, std::nullopt}});
        }

        round_trip<wire::WireBuildRecord>(
            bytes, [](wire::WireBuildRecord m) { return just(from_wire(std::move(m))); },
            [](const BuildRecord& r) { return untagged(encode_tagged_row_build_record(to_wire(r))); });
        round_trip<wire::WireEvent>(
            bytes, [](wire::WireEvent m) { return ok_or_none(from_wire(std::move(m))); },
            [](const DaemonEvent& e) { return untagged(encode_tagged_row_event(to_wire(e))); });
        round_trip<wire::WireVellowDaemonLink>(
            bytes,
            [](wire::WireVellowDaemonLink m) { return just(from_wire(std::move(m))); },
            [](const VellowDaemonLink& l) { return untagged(encode_tagged_row_vellow_link(to_wire(l))); });
        round_trip<wire::WireCookEntry>(
            bytes, [](wire::WireCookEntry m) { return ok_or_none(from_wire(std::move(m))); },
            [](const CookEntry& e) { return untagged(encode_tagged_row_cook_entry(to_wire(e))); });
        round_trip<wire::WireCookKey>(
            bytes, [](wire::WireCookKey m) { return ok_or_none(from_wire(std::move(m))); },
            [](const CookKey& k) {
                std::vector<std::uint8_t> out;
                require(encode_cook_key(to_wire(k), out).has_value(), "cook key encoding failed");
                return out;
            });
    } catch (const FatalAssertion& f) {
        broken(f.text().c_str());
    }
    return 0;
}
