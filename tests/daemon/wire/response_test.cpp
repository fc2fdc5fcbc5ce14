/*
 * Pins the exact protobuf bytes that encode_response produces for each Response variant by
 * comparing hex against golden bodies, and checks that to_wire builds the wire message while
 * leaving the response unchanged. Goldens are assembled from spaced hex, digests filled with one
 * byte, and the hex of raw strings, so each expected body can be read field by field.
 */
#include "daemon/wire/response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "support/pb_bytes.hpp"

namespace tarvek {
namespace {

std::string body_hex(Response::Variant r) {
    return to_hex(encode_response(Response{std::move(r)}));
}
// Parses spaced hex to bytes and renders it again, so goldens can group bytes with spaces and
// still compare as plain hex.
std::string hex_of(std::string_view spaced) {
    return to_hex(test::hex(spaced));
}

Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d;
    d.fill(fill);
    return d;
}
std::string digest_hex(std::uint8_t fill) {
    return to_hex(digest(fill));
}

TEST(ResponseEncode, GoldenBodies) {
    struct Case {
        const char* name;
        Response::Variant response;
        std::string hex;
    };
    // Each golden begins with the oneof key and its length, so an empty case is key plus 00: 12 is
    // field 2 (Ack), 1a field 3 (Builds), 3a field 7 (CookRecorded). In "status example", 08 05
    // and 10 d2 09 write the last two constructor values, 5 and 1234, as fields 1 and 2, and 32 00
    // is the present but empty CookStats.
    const Case cases[] = {
        {"ack", Response::Ack{}, "1200"},
        {"cook recorded", Response::CookRecorded{}, "3a00"},
        {"empty error", Response::Error{""}, "2200"},
        {"error text as its UTF-8 bytes", Response::Error{"d\xc3\xa9j\xc3\xa0"},
         hex_of("22 06 64 c3 a9 6a c3 a0")},
        {"empty build list", Response::Builds{}, "1a00"},
        {"build list with one empty record", Response::Builds{{BuildRecord{}}}, "1a020a00"},
        {"build list with one record", Response::Builds{{[] {
             BuildRecord r;
             r.session_id = 7;
             r.repo_root = "/r";
             // -1 encodes as ten bytes after field 5's key 28; fields left at their defaults are
             // not written.
             r.exit_code = -1;
             return r;
         }()}},
         hex_of("1a 13 0a 11  08 07  12 02 2f 72  28 ff ff ff ff ff ff ff ff ff 01")},
        {"empty candidates", Response::CookCandidates{}, "3200"},
        {"two candidates", Response::CookCandidates{{digest(0x11), digest(0x22)}},
         "3244"
         "0a20" +
             digest_hex(0x11) + "0a20" + digest_hex(0x22)},
        {"status example", Response::Status{DaemonStatus{CookStats{}, std::nullopt, 60, 3, 5, 1234}},
         hex_of("0a 0b 08 05 10 d2 09 18 3c 20 03 32 00")},
        {"status without cook figures carries no field 6",
         Response::Status{DaemonStatus{std::nullopt, std::nullopt, 0, 0, 0, 0}}, "0a00"},
        {"status with a link and cook figures",
         Response::Status{DaemonStatus{CookStats{2, 300, 1},
                                       [] {
                                           // Inside the link, private_daemon true appears as 28 01
                                           // and the unset strings are omitted.
                                           VellowDaemonLink l;
                                           l.binary_path = "/v";
                                           l.private_daemon = true;
                                           return l;
                                       }(),
                                       1, 1, 5, 1}},
         hex_of("0a 19 08 05 10 01 18 01 20 01  2a 06 0a 02 2f 76 28 01  32 07 08 02 10 ac 02 18 01")},
        {"fallback hit: no field 6, empty origin written, matched hash empty when absent",
         Response::CookHit{digest(0x33), "/c/x.tar.zst", 0, "", std::nullopt, false, std::nullopt},
         "2a"
         "32"
         "0a20" +
             digest_hex(0x33) + hex_of("12 0c") + to_hex(as_bytes("/c/x.tar.zst")) + "2200"},
        {"exact hit with every field", Response::CookHit{digest(0x33), "/p", 9, "o", digest(0x44), true, "b"},
         "2a"
         "52"
         "0a20" +
             digest_hex(0x33) + hex_of("12 02 2f 70  18 09  22 01 6f") + "2a20" + digest_hex(0x44) +
             hex_of("30 01  3a 01 62")},
    };
    // EXPECT_EQ reports each mismatch by name and lets the loop go on to the remaining cases.
    for (const auto& c : cases) {
        EXPECT_EQ(body_hex(c.response), c.hex) << c.name;
    }
}

TEST(ResponseEncode, ToWireLeavesTheResponseUsable) {
    const Response r{Response::CookCandidates{{digest(1)}}};
    // to_wire works on a const Response, so the variant still holds its one hash afterwards, and
    // the wire message's size matches the encoded body.
    const auto wire = r.to_wire();
    EXPECT_EQ(wire.cook_candidates().recipe_hashes_size(), 1);
    EXPECT_EQ(std::get<Response::CookCandidates>(r.value).recipe_hashes.size(), 1u);
    EXPECT_EQ(wire.ByteSizeLong(), encode_response(r).size());
}

}  // namespace
}  // namespace tarvek
