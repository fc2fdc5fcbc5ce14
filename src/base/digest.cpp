/*
 * Computes fixed-parameter hashes through OpenSSL's EVP interfaces for SHA-256 and SipHash, and
 * through the BLAKE3 C library. The one-shot sha256 runs a Sha256Stream, which owns an EVP digest
 * context from construction to destruction; update may be called any number of times before
 * finish. Every library failure becomes a FatalAssertion rather than an error value, so callers
 * never see a partial digest.
 */
#include "base/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/bytes.hpp"
#include "base/fatal.hpp"

extern "C" {
#include <blake3.h>
}

namespace tarvek {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Stream stream;
    stream.update(data);
    return stream.finish();
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    // A failed allocation and a failed init are both fatal, so update and finish can assume a
    // ready context.
    fatal_unless(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1,
                 "SHA-256 digest unavailable");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::span<const std::uint8_t> data) {
    fatal_unless(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1,
                 "SHA-256 update failed");
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    // Requiring exactly 32 written bytes ensures the whole array came from the digest and not from
    // its zero initialisation.
    fatal_unless(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1 && len == 32,
                 "SHA-256 finish failed");
    return out;
}

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    fatal_unless(mac != nullptr, "SipHash unavailable");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char key[16] = {};
    unsigned int c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    std::uint8_t out[8] = {};
    std::size_t out_len = 0;
    // The chain stops at the first failing step, and ctx and mac are freed before fatal_unless can
    // throw, so neither stays allocated on failure.
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    fatal_unless(ok, "SipHash computation failed");
    // The MAC's output is the little-endian form of the 64-bit value.
    return load_u64(out);
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
}

}  // namespace tarvek
