// Passcode hashing for the app lock: Argon2id in the PHC string form
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"), through libargon2, with a
// fresh 16-byte salt from getrandom(2). libargon2 stays behind this header.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::platform {

/// The costs every new hash is made with.
inline constexpr std::uint32_t kPasscodeTimeCost = 2;
inline constexpr std::uint32_t kPasscodeMemoryKib = 19456;
inline constexpr std::uint32_t kPasscodeParallelism = 1;

/// The largest costs a stored string may name and still be tried: a string
/// beyond them would make a check take minutes or gigabytes.
inline constexpr std::uint32_t kPasscodeMaxMemoryKib = 262144;
inline constexpr std::uint32_t kPasscodeMaxTimeCost = 16;
inline constexpr std::uint32_t kPasscodeMaxParallelism = 8;

/// The variant and costs a PHC string names.
struct PhcCosts {
    enum class Variant : std::uint8_t { Argon2d, Argon2i, Argon2id };
    Variant variant = Variant::Argon2id;
    std::uint32_t version = 0x10; ///< 0x10 when the string names none, as libargon2 reads it.
    std::uint32_t memory_kib = 0;
    std::uint32_t time_cost = 0;
    std::uint32_t parallelism = 0;

    friend bool operator==(PhcCosts const&, PhcCosts const&) = default;
};

/// The variant, version and costs at the head of a PHC string; nullopt when
/// the head is not in the form libargon2 writes.
std::optional<PhcCosts> read_phc_costs(std::string_view encoded);

/// The PHC string of `passcode` hashed with the costs above and a new salt;
/// fails with libargon2's or the random source's text.
[[nodiscard]] Result<std::string> hash_passcode(std::string_view passcode);

/// Whether `passcode` matches `encoded`, checked with the variant, version,
/// costs and salt the string names (in constant time). A string libargon2
/// cannot read fails with its text ("Decoding failed"); a string naming
/// costs beyond the caps above answers false without hashing, and so does
/// every other refusal of the verifier.
[[nodiscard]] Result<bool> verify_passcode(std::string_view encoded, std::string_view passcode);

} // namespace quorval::platform
