// SipHash with a chosen number of compression and finalisation rounds, fed as
// a byte stream. The research graph's fingerprint uses SipHash-1-3 with zero
// keys, so two processes (and two runs) give the same text for the same
// inputs; SipHash-2-4 is here because its published vectors check the
// shared round function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorval::graph {

class SipHasher {
public:
    /// `compression_rounds` per 8-byte block, `finalisation_rounds` at the end.
    SipHasher(int compression_rounds, int finalisation_rounds, std::uint64_t key0 = 0, std::uint64_t key1 = 0);

    void write(std::span<std::byte const> bytes);
    void write(std::string_view bytes);
    void write_byte(std::uint8_t byte);
    /// The hash of everything written so far; the hasher can go on taking bytes.
    [[nodiscard]] std::uint64_t finish() const;

private:
    void compress(std::uint64_t block);

    int m_c_rounds;
    int m_d_rounds;
    std::uint64_t m_v0, m_v1, m_v2, m_v3;
    std::uint64_t m_tail = 0; ///< Bytes not yet making a full block, little-endian.
    std::size_t m_tail_length = 0;
    std::uint64_t m_length = 0;
};

/// SipHash-1-3 with both keys zero, the fingerprint's hasher.
[[nodiscard]] inline SipHasher make_fingerprint_hasher() { return SipHasher(1, 3); }

} // namespace quorval::graph
