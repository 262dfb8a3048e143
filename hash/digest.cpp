#include "hash/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace d88hash {

namespace {

std::string hex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

struct Hasher::State {
    bool all = true;
    uLong crc = 0;
    EVP_MD_CTX* md5 = nullptr;
    EVP_MD_CTX* sha1 = nullptr;
    EVP_MD_CTX* sha256 = nullptr;
};

namespace {

EVP_MD_CTX* started(const EVP_MD* md)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("libcrypto cannot start a digest");
    }
    return ctx;
}

void feed(EVP_MD_CTX* ctx, const uint8_t* bytes, size_t size)
{
    if (ctx && EVP_DigestUpdate(ctx, bytes, size) != 1)
        throw std::runtime_error("libcrypto cannot go on with a digest");
}

std::string finished(EVP_MD_CTX* ctx)
{
    if (!ctx)
        return "";
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, out, &length) != 1)
        throw std::runtime_error("libcrypto cannot end a digest");
    return hex(out, length);
}

} // namespace

Hasher::Hasher(Kind kind) : state(new State)
{
    state->all = kind == Kind::all;
    try {
        state->sha256 = started(EVP_sha256());
        if (state->all) {
            state->crc = crc32(0L, Z_NULL, 0);
            state->md5 = started(EVP_md5());
            state->sha1 = started(EVP_sha1());
        }
    } catch (...) {
        EVP_MD_CTX_free(state->sha256);
        EVP_MD_CTX_free(state->md5);
        delete state;
        throw;
    }
}

Hasher::~Hasher()
{
    EVP_MD_CTX_free(state->md5);
    EVP_MD_CTX_free(state->sha1);
    EVP_MD_CTX_free(state->sha256);
    delete state;
}

void Hasher::add(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return;
    feed(state->sha256, bytes, size);
    if (!state->all)
        return;
    feed(state->md5, bytes, size);
    feed(state->sha1, bytes, size);
    // zlib takes a length of an unsigned int at a time.
    for (size_t done = 0; done < size;) {
        const size_t step = std::min<size_t>(size - done, UINT_MAX);
        state->crc = crc32(state->crc, bytes + done, uInt(step));
        done += step;
    }
}

void Hasher::addLE16(uint32_t value)
{
    const uint8_t bytes[2] = {uint8_t(value & 0xFF), uint8_t((value >> 8) & 0xFF)};
    add(bytes, 2);
}

Digests Hasher::finish()
{
    Digests d;
    d.sha256 = finished(state->sha256);
    if (state->all) {
        d.md5 = finished(state->md5);
        d.sha1 = finished(state->sha1);
        const unsigned char crc[4] = {
            uint8_t((state->crc >> 24) & 0xFF), uint8_t((state->crc >> 16) & 0xFF),
            uint8_t((state->crc >> 8) & 0xFF), uint8_t(state->crc & 0xFF)};
        d.crc32 = hex(crc, 4);
    }
    return d;
}

Digests digestsOf(const uint8_t* bytes, size_t size)
{
    Hasher h;
    h.add(bytes, size);
    return h.finish();
}

} // namespace d88hash
