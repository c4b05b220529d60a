/*
 * Makes short random ids and MD5 hex digests, both through OpenSSL.
 */
#include "util/random.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace camrelay {

std::string ShortID() {
    static constexpr char alphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
    unsigned char raw[10];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    std::string id;
    id.reserve(sizeof raw);
    // The alphabet has 64 characters and 256 is a multiple of 64, so taking the low six bits
    // favours none: byte 65 gives index 1, the character '1'. Ten bytes make 60 random bits.
    for (unsigned char b : raw) id += alphabet[b & 63];
    return id;
}

std::string MD5Hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

}  // namespace camrelay
