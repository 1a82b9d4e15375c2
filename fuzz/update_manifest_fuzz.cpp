// The update manifest reader and the installer names on hostile text: a
// manifest read has a SemVer version and a date in the front end's form, and
// every installer name is a single non-empty file name of at most 180
// characters, whatever the address.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "commands/system/updater_manifest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check_installer_name(std::string const& name)
{
    using quorval::fuzz::check;
    check(!name.empty(), "an installer name is never empty");
    check(name.find_first_of("/\\:*?\"<>|") == std::string::npos, "an installer name has no separator or reserved character");
    check(name.front() != '.' && name.front() != ' ', "an installer name starts with neither a dot nor a blank");
    bool const whole = quorval::first_code_points(name, quorval::kInstallerNameLimit - 1).size() == name.size();
    check(quorval::first_code_points(name, quorval::kInstallerNameLimit).size() == name.size(),
        "an installer name has at most 180 characters");
    // The cut to 180 characters comes after the trim, so only a name that
    // was not cut is sure to end in neither.
    check(!whole || (name.back() != '.' && name.back() != ' '), "an installer name is trimmed of dots and blanks");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const manifest = read_update_manifest(text);
    if (manifest) {
        fuzz::check(SemVer::parse(manifest->version).has_value(), "a manifest's version is SemVer");
        if (manifest->date)
            fuzz::check(manifest->date->size() >= 29 && (*manifest->date)[10] == ' ', "a date is in the front end's form");
        check_installer_name(installer_file_name(manifest->version, manifest->url));
    } else {
        fuzz::check(!manifest.error().empty(), "a refused manifest says why");
    }
    // The text as an address and as a version.
    check_installer_name(installer_file_name("1.0.0", text));
    if (auto const version = SemVer::parse(text))
        fuzz::check(*version == *version && !(*version < *version), "a version equals itself");
    if (auto const date = update_date_text(text))
        fuzz::check(date->find('T') == std::string::npos, "a date is written with a blank");
    return 0;
}
