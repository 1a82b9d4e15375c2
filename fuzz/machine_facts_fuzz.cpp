// The machine facts' text readers and the app lock's PHC head reader on
// hostile text (a release file, a host name, a stored hash): each answers
// within its promises, and a PHC head it reads says what the text says.
#include "fuzz_target.h"

#include "platform/machine_info.h"
#include "platform/passcode_hash.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Gives the same bytes to three independent readers and, where one returns a result, checks it
// against the input; a refusal passes unchecked. The blocks share only the text, so their order is
// free.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    if (auto const id = platform::os_release_version_id(text)) {
        fuzz::check(text.find("VERSION_ID=") != std::string_view::npos, "a version only from a VERSION_ID line");
        if (auto const digits = platform::leading_version_digits(*id)) {
            fuzz::check(!digits->empty() && digits->size() <= 6, "one to six digits");
            fuzz::check(digits->find_first_not_of("0123456789") == std::string::npos, "digits only");
            // A value like "22.04" can't come back whole, since the dot is no digit.
            fuzz::check(id->find(*digits) != std::string::npos, "the digits come from the value");
        }
    }

    if (auto const name = platform::clean_host_name(text)) {
        fuzz::check(!name->empty(), "an empty name is no name");
        // The reader may cut the raw name but not alter it, not even its case.
        fuzz::check(text.find(*name) != std::string_view::npos, "the name is a part of the raw name");
        // Folds ASCII letters only, free of the locale, so "LocalHost" is caught too while other
        // bytes stay as they are.
        auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        std::string folded;
        for (char const c : *name)
            folded.push_back(lower(c));
        fuzz::check(folded != "localhost", "localhost is no name");
    }

    if (auto const costs = platform::read_phc_costs(text)) {
        auto const variant = costs->variant == platform::PhcCosts::Variant::Argon2id ? "argon2id"
            : costs->variant == platform::PhcCosts::Variant::Argon2i                ? "argon2i"
                                                                                     : "argon2d";
        auto const head = fmt::format("${}$", variant);
        // Printed anew from the parsed numbers, so a head with "m=019456" must be refused: it
        // would print as "m=19456", which the text lacks. The closing "$" keeps p=1 from matching
        // p=12.
        auto const params = fmt::format("m={},t={},p={}$", costs->memory_kib, costs->time_cost, costs->parallelism);
        fuzz::check(text.starts_with(head), "the variant is the text's");
        // Searched for anywhere, as other text may stand between variant and costs.
        fuzz::check(text.find(params) != std::string_view::npos, "the costs are the text's, digit for digit");
    }
    return 0;
}
