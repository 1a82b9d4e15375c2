// The metadata.yaml reader and the YAML layer under it, on hostile text.
// Properties: a tree written in block style reads back equal (same kinds,
// tags, texts and scalar types), under the same treatment of keys given
// twice; a record that was read, written and read again is the same record.
#include "fuzz_target.h"

#include "base/yaml.h"
#include "records/metadata_yaml.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

/// Whether two trees carry the same tags in the same places, which equality
/// leaves to the types they give but the writer keeps as they are.
bool same_tags(yaml::Node const& a, yaml::Node const& b)
{
    if (a.tag() != b.tag() || a.items().size() != b.items().size() || a.entry_count() != b.entry_count())
        return false;
    for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!same_tags(a.items()[i], b.items()[i]))
            return false;
    }
    for (std::size_t i = 0; i < a.entry_count(); ++i) {
        if (!same_tags(a.key(i), b.key(i)) || !same_tags(a.value(i), b.value(i)))
            return false;
    }
    return true;
}

/// Reads every scalar the way the readers of sidecars do.
void type_scalars(yaml::Node const& node)
{
    if (node.is_scalar()) {
        (void)yaml::scalar_bool(node);
        (void)yaml::scalar_int(node);
        (void)yaml::scalar_float(node);
        return;
    }
    for (auto const& item : node.items())
        type_scalars(item);
    for (std::size_t i = 0; i < node.entry_count(); ++i) {
        type_scalars(node.key(i));
        type_scalars(node.value(i));
        (void)node.find(node.key(i).text());
    }
}

void check_yaml(std::string_view text, yaml::DuplicateKeys duplicates)
{
    yaml::ParseOptions options;
    options.duplicate_keys = duplicates;
    auto const tree = yaml::parse(text, options);
    if (!tree)
        return;
    type_scalars(*tree);
    auto const written = yaml::to_block_text(*tree);
    if (!written)
        return;
    auto const again = yaml::parse(*written, options);
    fuzz::check(again.has_value(), "a tree written in block style reads back");
    fuzz::check(*again == *tree, "a tree written in block style reads back the same");
    fuzz::check(same_tags(*again, *tree), "a tree written in block style keeps its tags");
}

/// What writing a record keeps: the version is written as 1 when absent or 0.
records::PaperMetadata as_written(records::PaperMetadata record)
{
    if (record.schema_version.value_or(0) == 0)
        record.schema_version = records::kMetadataSchemaVersion;
    return record;
}

void check_metadata(std::string_view text)
{
    auto const record = records::parse_metadata_yaml(text);
    if (!record)
        return;
    auto const written = records::render_metadata_yaml(*record);
    auto const again = records::parse_metadata_yaml(written);
    fuzz::check(again.has_value(), "a written metadata.yaml reads back");
    fuzz::check(*again == as_written(*record), "a written metadata.yaml reads back the same record");
    fuzz::check(records::render_metadata_yaml(*again) == written, "metadata.yaml is written the same twice");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    check_yaml(text, yaml::DuplicateKeys::Refused);
    check_yaml(text, yaml::DuplicateKeys::Kept);
    check_metadata(text);
    return 0;
}
