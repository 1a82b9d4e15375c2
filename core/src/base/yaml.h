// YAML documents as an ordered tree of nodes, read with libyaml's event
// parser. Mappings keep their keys in document order, every scalar keeps the
// text it was written with and its style, tags are kept beside the content
// they label, and aliases are expanded under a size cap. libyaml stays behind
// this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorval::yaml {

enum class NodeKind { Scalar, Sequence, Mapping };

/// How a scalar was written. Only a plain scalar can read as anything but a
/// string (see `scalar_type`).
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

/// A place in the source text; both numbers count from 1.
struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;
};

/// One node of a document. The default node is an empty plain scalar, which
/// reads as null.
class Node {
public:
    Node() = default;

    [[nodiscard]] static Node scalar(std::string text, ScalarStyle style = ScalarStyle::Plain, std::string tag = {});
    [[nodiscard]] static Node sequence(std::vector<Node> items = {}, std::string tag = {});
    /// An empty mapping; fill it with `append_entry`.
    [[nodiscard]] static Node mapping(std::string tag = {});

    NodeKind kind() const { return m_kind; }
    bool is_scalar() const { return m_kind == NodeKind::Scalar; }
    bool is_sequence() const { return m_kind == NodeKind::Sequence; }
    bool is_mapping() const { return m_kind == NodeKind::Mapping; }

    /// The tag in its resolved form ("tag:yaml.org,2002:str", "!local", "!"
    /// for the non-specific tag); empty when the node carries none.
    std::string const& tag() const { return m_tag; }
    /// Whether the node carries a tag other than the non-specific "!" and the
    /// standard "tag:yaml.org,2002:" ones.
    bool has_custom_tag() const;

    /// A scalar's value as written, after the unescaping and line folding of
    /// its style, never reinterpreted ("2101.00010" stays as it is). Empty for
    /// collections.
    std::string const& text() const { return m_text; }
    ScalarStyle style() const { return m_style; }
    /// Where the node starts in the source; 1:1 for nodes built in code.
    Mark start() const { return m_start; }
    void set_start(Mark mark) { m_start = mark; }

    /// A sequence's items; empty for other kinds.
    std::span<Node const> items() const;
    void append_item(Node item);

    /// A mapping's entry count; 0 for other kinds.
    std::size_t entry_count() const;
    Node const& key(std::size_t index) const;
    Node const& value(std::size_t index) const;
    void append_entry(Node key, Node value);
    /// The value under the string key `key` (a scalar without a custom tag
    /// that reads as a string with this text), or null when the node is not a
    /// mapping or has none.
    Node const* find(std::string_view key) const;

    /// Nodes in this tree, itself included.
    std::size_t tree_size() const;

    /// Equal as YAML values: same kind, text, children and custom tag, and
    /// scalars of the same type (see `scalar_type`): `a` equals `"a"` and
    /// `!!str a`, `1` differs from `'1'`. Styles, the non-specific and
    /// standard tags (apart from the type they give) and source places do not
    /// count.
    friend bool operator==(Node const& a, Node const& b);

private:
    NodeKind m_kind = NodeKind::Scalar;
    ScalarStyle m_style = ScalarStyle::Plain;
    std::string m_tag;
    std::string m_text;
    Mark m_start;
    // Sequence items in order; for a mapping, key and value alternate.
    std::vector<Node> m_children;
};

enum class DuplicateKeys : bool {
    Refused, ///< A key equal to an earlier key of the same mapping fails the parse.
    Kept,    ///< Both entries stay, in document order.
};

struct ParseOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::Refused;
    /// Nodes the document may hold once its aliases are expanded; a file of
    /// nested aliases ("billion laughs") fails instead of filling memory.
    std::size_t max_nodes = 100'000;
    /// Collections nested deeper than this fail the parse.
    std::size_t max_depth = 256;
};

/// Parses text holding at most one YAML document. An empty stream (nothing
/// but white space and comments) gives a null node. Errors are libyaml's
/// problem followed by " at line L column C" (and its context, when it gives
/// one), or our own for what libyaml accepts and the tree refuses:
/// "duplicate key \"k\" at line L column C", "unknown anchor \"a\" ...",
/// "the document is too large once its aliases are expanded ...",
/// "collections are nested too deeply ...", "more than one document ...".
[[nodiscard]] Result<Node> parse(std::string_view text, ParseOptions const& options = {});

// ---------------------------------------------------------------------------
// Core schema typing of scalars

enum class ScalarType { Null, Bool, Int, Float, String };

/// What a scalar is under the YAML 1.2 core schema: a standard tag decides
/// ("!!str 12" is a string); a quoted or block scalar, or one with the
/// non-specific tag "!", is a string; a plain scalar is typed by its text
/// ("~", "null", "" are null; "true"/"False"; "12", "0x1F", "0o17"; "1.5",
/// "1e3", ".inf", "-.Inf", ".nan"); everything else is a string. A custom
/// tag leaves the text untyped: a string. Collections are not scalars:
/// nullopt.
[[nodiscard]] std::optional<ScalarType> scalar_type(Node const& node);

/// The value of a scalar that types as a boolean.
[[nodiscard]] std::optional<bool> scalar_bool(Node const& node);
/// The value of a scalar that types as an integer and fits in 64 bits.
[[nodiscard]] std::optional<std::int64_t> scalar_int(Node const& node);
/// The value of a scalar that types as a float or an integer.
[[nodiscard]] std::optional<double> scalar_float(Node const& node);

// ---------------------------------------------------------------------------
// Writing

/// The node as a YAML document in block style: no document markers, no
/// comments, a line feed after every line. Nested collections are indented by
/// two spaces below their key or after their "- "; empty ones are written `[]`
/// and `{}`. A scalar is written plain where a plain scalar is allowed and
/// reads back as the same type and text, as a literal block when it is a
/// string holding line feeds, and quoted otherwise (double quotes where
/// escapes are needed). Tags are written with the node; anchors are not
/// (aliases were expanded when the tree was read). `parse` gives back the
/// same kinds, tags, texts and scalar types, though a string that was quoted
/// may come back plain. Errors: a scalar whose text is not valid UTF-8, and
/// trees nested more than 512 deep.
[[nodiscard]] Result<std::string> to_block_text(Node const& node);

} // namespace quorval::yaml
