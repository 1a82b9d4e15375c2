/*
 * Turns a passcode into a self-describing Argon2id string and later checks a passcode against such
 * a string. Hashing fills a random salt, sizes a buffer and lets libargon2 write the encoded text
 * into it. Checking first parses the head of the stored string, because the costs named there must
 * pass the caps before libargon2 acts on them. The parsing helpers share one string view and
 * consume it from the front, so their calls must follow the order of the fields.
 */
#include "platform/passcode_hash.h"

#include <argon2.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <sys/random.h>

namespace quorval::platform {

namespace {

constexpr std::size_t kPasscodeSaltBytes = 16;
constexpr std::size_t kPasscodeHashBytes = 32;

// Reads "<key>=<decimal>" at the front of `text` and drops it.
bool passcode_take_number(std::string_view& text, std::string_view key, std::uint32_t& value)
{
    if (!text.starts_with(key))
        return false;
    // The key is dropped even if the number then proves bad, so after a false return the view is
    // partly consumed and parsing must stop.
    text.remove_prefix(key.size());
    // libargon2 takes digits only: no sign, no blank, no leading zero but "0".
    if (text.empty() || text.front() < '0' || text.front() > '9' || (text.front() == '0' && text.size() > 1 && text[1] >= '0' && text[1] <= '9'))
        return false;
    // A number too large for 32 bits, such as 4294967296, sets an error here and is refused rather
    // than wrapped.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool passcode_take(std::string_view& text, std::string_view literal)
{
    if (!text.starts_with(literal))
        return false;
    text.remove_prefix(literal.size());
    return true;
}

argon2_type passcode_argon2_type(PhcCosts::Variant variant)
{
    switch (variant) {
    case PhcCosts::Variant::Argon2d: return Argon2_d;
    case PhcCosts::Variant::Argon2i: return Argon2_i;
    case PhcCosts::Variant::Argon2id: return Argon2_id;
    }
    return Argon2_id;
}

std::string passcode_decoding_failure()
{
    return argon2_error_message(ARGON2_DECODING_FAIL);
}

} // namespace

std::optional<PhcCosts> read_phc_costs(std::string_view encoded)
{
    PhcCosts costs;
    // The closing "$" in each literal keeps "$argon2i$" from matching the head of an "$argon2id$"
    // string.
    if (passcode_take(encoded, "$argon2id$"))
        costs.variant = PhcCosts::Variant::Argon2id;
    else if (passcode_take(encoded, "$argon2i$"))
        costs.variant = PhcCosts::Variant::Argon2i;
    else if (passcode_take(encoded, "$argon2d$"))
        costs.variant = PhcCosts::Variant::Argon2d;
    else
        return std::nullopt;
    if (encoded.starts_with("v=")) {
        if (!passcode_take_number(encoded, "v=", costs.version) || !passcode_take(encoded, "$"))
            return std::nullopt;
    }
    // "m=19456,t=2,p=1$" yields 19456, 2 and 1; the salt and hash after the last "$" are not
    // examined here.
    if (!passcode_take_number(encoded, "m=", costs.memory_kib) || !passcode_take(encoded, ",")
        || !passcode_take_number(encoded, "t=", costs.time_cost) || !passcode_take(encoded, ",")
        || !passcode_take_number(encoded, "p=", costs.parallelism) || !passcode_take(encoded, "$"))
        return std::nullopt;
    return costs;
}

Result<std::string> hash_passcode(std::string_view passcode)
{
    std::array<unsigned char, kPasscodeSaltBytes> salt {};
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // `filled` until the whole salt is random.
    while (filled < salt.size()) {
        auto const got = ::getrandom(salt.data() + filled, salt.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(std::string("random source failed: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    auto const length = argon2_encodedlen(kPasscodeTimeCost, kPasscodeMemoryKib, kPasscodeParallelism,
        kPasscodeSaltBytes, kPasscodeHashBytes, Argon2_id);
    std::vector<char> encoded(length + 1, '\0');
    int const status = argon2id_hash_encoded(kPasscodeTimeCost, kPasscodeMemoryKib, kPasscodeParallelism,
        passcode.data(), passcode.size(), salt.data(), salt.size(), kPasscodeHashBytes, encoded.data(), encoded.size());
    if (status != ARGON2_OK)
        return std::unexpected(std::string(argon2_error_message(status)));
    // Copying up to the first NUL leaves the buffer's unused zero bytes out of the result.
    return std::string(encoded.data());
}

Result<bool> verify_passcode(std::string_view encoded, std::string_view passcode)
{
    // libargon2 reads a C string: an embedded NUL would cut it short.
    if (encoded.find('\0') != std::string_view::npos)
        return std::unexpected(passcode_decoding_failure());
    auto const costs = read_phc_costs(encoded);
    if (!costs)
        return std::unexpected(passcode_decoding_failure());
    // This must precede argon2_verify, which would allocate the memory the string names: 262144
    // KiB is still tried, 262145 is not.
    if (costs->memory_kib > kPasscodeMaxMemoryKib || costs->time_cost > kPasscodeMaxTimeCost
        || costs->parallelism > kPasscodeMaxParallelism)
        return false;
    // A string_view need not end in a NUL, which argon2_verify relies on, hence the copy.
    std::string const text(encoded);
    int const status = argon2_verify(text.c_str(), passcode.data(), passcode.size(), passcode_argon2_type(costs->variant));
    if (status == ARGON2_OK)
        return true;
    if (status == ARGON2_DECODING_FAIL)
        return std::unexpected(passcode_decoding_failure());
    return false;
}

} // namespace quorval::platform
