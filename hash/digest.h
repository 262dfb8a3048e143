// The digests d88hash gives: CRC32 from zlib, MD5, SHA-1 and SHA-256 from OpenSSL's libcrypto,
// each fed the same bytes in one pass.
#ifndef D88_HASH_DIGEST_H
#define D88_HASH_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace d88hash {

// The four digests of some bytes, as lowercase hexadecimal.
struct Digests {
    std::string crc32, md5, sha1, sha256;
};

// One SHA-256 digest or all four, fed in pieces. Throws std::bad_alloc when libcrypto cannot
// make its context, and std::runtime_error when a digest fails.
class Hasher {
public:
    enum class Kind { all, sha256 };
    explicit Hasher(Kind kind = Kind::all);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void add(const uint8_t* bytes, size_t size);
    void add(uint8_t byte) { add(&byte, 1); }
    void addLE16(uint32_t value);
    // The digests of all the bytes added; only sha256 is set for a Kind::sha256 hasher.
    Digests finish();

private:
    struct State;
    State* state;
};

// The four digests of `size` bytes at `bytes`.
Digests digestsOf(const uint8_t* bytes, size_t size);

} // namespace d88hash

#endif
