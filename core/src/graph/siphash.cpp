/*
 * Turns a byte stream into a 64-bit hash: the write calls gather bytes into little-endian 8-byte
 * blocks, compress() mixes each full block into the four state words, and finish() mixes in the
 * leftover bytes and the length. How the input is split between calls does not change the result.
 */
#include "graph/siphash.h"

#include <bit>

namespace quorval::graph {

SipHasher::SipHasher(int compression_rounds, int finalisation_rounds, std::uint64_t key0, std::uint64_t key1)
    : m_c_rounds(compression_rounds)
    , m_d_rounds(finalisation_rounds)
    , m_v0(key0 ^ 0x736f6d6570736575ULL)
    , m_v1(key1 ^ 0x646f72616e646f6dULL)
    , m_v2(key0 ^ 0x6c7967656e657261ULL)
    , m_v3(key1 ^ 0x7465646279746573ULL)
{
}

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

} // namespace

void SipHasher::compress(std::uint64_t block)
{
    SipState s { m_v0, m_v1, m_v2, m_v3 };
    s.v3 ^= block;
    for (int i = 0; i < m_c_rounds; ++i)
        s.round();
    s.v0 ^= block;
    m_v0 = s.v0;
    m_v1 = s.v1;
    m_v2 = s.v2;
    m_v3 = s.v3;
}

void SipHasher::write_byte(std::uint8_t byte)
{
    // The first byte lands lowest: 0x01 then 0x02 make the tail 0x0201. The shift never passes 56,
    // since a full tail is emptied below.
    m_tail |= static_cast<std::uint64_t>(byte) << (8 * m_tail_length);
    ++m_length;
    if (++m_tail_length == 8) {
        compress(m_tail);
        m_tail = 0;
        m_tail_length = 0;
    }
}

void SipHasher::write(std::span<std::byte const> bytes)
{
    std::size_t i = 0;
    // Fill the pending block byte by byte, then take whole blocks straight
    // from the input: a fingerprint feeds thousands of short texts and a
    // bench feeds millions of bytes.
    while (i < bytes.size() && m_tail_length != 0)
        write_byte(static_cast<std::uint8_t>(bytes[i++]));
    // Here either the tail is empty or no input is left, so whole blocks can bypass it without
    // changing the byte order.
    while (bytes.size() - i >= 8) {
        std::uint64_t block = 0;
        for (int b = 0; b < 8; ++b)
            block |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i + b])) << (8 * b);
        compress(block);
        // Only write_byte() counts for itself, and finish() hashes the length.
        m_length += 8;
        i += 8;
    }
    while (i < bytes.size())
        write_byte(static_cast<std::uint8_t>(bytes[i++]));
}

void SipHasher::write(std::string_view bytes)
{
    write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::uint64_t SipHasher::finish() const
{
    SipState s { m_v0, m_v1, m_v2, m_v3 };
    // At most seven bytes are pending, so the top byte is free for the length modulo 256: after 9
    // bytes it holds 9, above one tail byte.
    std::uint64_t const last = m_tail | ((m_length & 0xff) << 56);
    s.v3 ^= last;
    for (int i = 0; i < m_c_rounds; ++i)
        s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int i = 0; i < m_d_rounds; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace quorval::graph
