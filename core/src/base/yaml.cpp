/*
 * Reads YAML into a tree of Node values, gives scalars their type and writes trees back as
 * block-style text. Parsing turns libyaml's event stream into nodes on a stack of open
 * collections, expanding aliases into copies under a node limit. A scalar keeps its text and
 * style, and its type is worked out from tag, style and text whenever it is asked for. Key lookup,
 * equality, duplicate detection and the writer all rest on that typing, so a change to it reaches
 * each of them. The writer picks quoting that makes a reader arrive at the same type and text.
 */
#include "base/yaml.h"

#include "base/check.h"
#include "base/utf8.h"

#include <fmt/core.h>
#include <yaml.h>

#include <charconv>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorval::yaml {

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

} // namespace

// ---------------------------------------------------------------------------
// Node

Node Node::scalar(std::string text, ScalarStyle style, std::string tag)
{
    Node node;
    node.m_kind = NodeKind::Scalar;
    node.m_text = std::move(text);
    node.m_style = style;
    node.m_tag = std::move(tag);
    return node;
}

// Items are taken as they are, with no check for size or depth; the limits of ParseOptions are
// applied while parsing, not here.
Node Node::sequence(std::vector<Node> items, std::string tag)
{
    Node node;
    node.m_kind = NodeKind::Sequence;
    node.m_children = std::move(items);
    node.m_tag = std::move(tag);
    return node;
}

Node Node::mapping(std::string tag)
{
    Node node;
    node.m_kind = NodeKind::Mapping;
    node.m_tag = std::move(tag);
    return node;
}

bool Node::has_custom_tag() const
{
    // "!" forces a plain scalar to be a string and the standard prefix names a built-in type, so
    // both already show in scalar_type. Anything else, such as "!point", marks a kind of its own.
    return !m_tag.empty() && m_tag != "!" && !m_tag.starts_with(kStandardTagPrefix);
}

std::span<Node const> Node::items() const
{
    // Other kinds give an empty span, so a caller can loop without testing the kind first. The
    // span points into this node and does not survive an append or the node's end.
    if (m_kind != NodeKind::Sequence) {
        return {};
    }
    return m_children;
}

void Node::append_item(Node item)
{
    QV_CHECK(m_kind == NodeKind::Sequence, "append_item on a node that is not a sequence");
    m_children.push_back(std::move(item));
}

std::size_t Node::entry_count() const
{
    // Keys and values share m_children, key at 2i and value at 2i + 1: {a: 1, b: 2} is stored as
    // a, 1, b, 2, four children and two entries. Scalars and sequences report 0, which also makes
    // key() and value() refuse them.
    return m_kind == NodeKind::Mapping ? m_children.size() / 2 : 0;
}

Node const& Node::key(std::size_t index) const
{
    QV_CHECK(index < entry_count(), "mapping entry index past the end");
    return m_children[2 * index];
}

Node const& Node::value(std::size_t index) const
{
    QV_CHECK(index < entry_count(), "mapping entry index past the end");
    return m_children[2 * index + 1];
}

void Node::append_entry(Node key, Node value)
{
    QV_CHECK(m_kind == NodeKind::Mapping, "append_entry on a node that is not a mapping");
    // The two pushes belong together: an odd number of children would shift each later key into a
    // value's place. Duplicates are not looked for here; the parser does that before it calls.
    m_children.push_back(std::move(key));
    m_children.push_back(std::move(value));
}

Node const* Node::find(std::string_view key) const
{
    // A linear search in document order, so with duplicate keys allowed the first one wins. A node
    // that is not a mapping has no entries and gives null. The pointer refers into m_children, and
    // a later append_entry may invalidate it.
    for (std::size_t i = 0; i < entry_count(); ++i) {
        auto const& k = m_children[2 * i];
        // The key must be a string by type, not just by spelling: find("1") matches the key "1" in
        // quotes but not a plain 1, which is an integer.
        if (k.is_scalar() && k.m_text == key && !k.has_custom_tag() && scalar_type(k) == ScalarType::String) {
            return &m_children[2 * i + 1];
        }
    }
    return nullptr;
}

std::size_t Node::tree_size() const
{
    // The node itself counts, and so do mapping keys: {a: [1, 2]} is 1 for the mapping, 1 for the
    // key and 3 for the sequence, 5 in all.
    std::size_t size = 1;
    for (auto const& child : m_children) {
        size += child.tree_size();
    }
    return size;
}

namespace {

/// The tag as far as it makes a node something else: a custom tag. The
/// non-specific and standard tags count through the type they give.
std::string_view custom_tag(Node const& node)
{
    return node.has_custom_tag() ? std::string_view(node.tag()) : std::string_view();
}

} // namespace

// Children are compared in order, so two mappings with the same entries in a different order are
// unequal. Start marks take no part. Texts are compared as written: 1 and 0x1 are both integers,
// yet not equal.
bool operator==(Node const& a, Node const& b)
{
    // The type, not the style or a standard tag: a string reads the same
    // plain, quoted or tagged `!!str`, and the writer unquotes strings where
    // that keeps their type.
    return a.m_kind == b.m_kind && custom_tag(a) == custom_tag(b) && a.m_text == b.m_text
        && scalar_type(a) == scalar_type(b) && a.m_children == b.m_children;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

Mark mark_of(yaml_mark_t const& mark)
{
    // libyaml counts lines and columns from 0, while messages and Node marks count from 1.
    return { mark.line + 1, mark.column + 1 };
}

std::string at(Mark mark)
{
    return fmt::format("at line {} column {}", mark.line, mark.column);
}

std::string parser_message(yaml_parser_t const& parser)
{
    // Tested first because an allocation failure need not leave a problem text or a position
    // behind.
    if (parser.error == YAML_MEMORY_ERROR) {
        return "out of memory while reading YAML";
    }
    std::string problem = parser.problem != nullptr ? parser.problem : "unknown YAML error";
    if (parser.error == YAML_READER_ERROR) {
        // The reader works below lines and columns: it only knows the byte.
        return fmt::format("{} at byte {}", problem, parser.problem_offset);
    }
    auto message = problem + " " + at(mark_of(parser.problem_mark));
    if (parser.context != nullptr) {
        message += fmt::format(", {} {}", parser.context, at(mark_of(parser.context_mark)));
    }
    return message;
}

ScalarStyle style_of(yaml_scalar_style_t style)
{
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
        return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
        return ScalarStyle::Folded;
    case YAML_ANY_SCALAR_STYLE:
    case YAML_PLAIN_SCALAR_STYLE:
        return ScalarStyle::Plain;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can still warn when libyaml gains a style.
    return ScalarStyle::Plain;
}

std::string text_of(yaml_char_t const* text)
{
    // libyaml passes a null pointer for an absent tag or anchor; it becomes the empty string,
    // which the rest of the code reads as "none".
    return text != nullptr ? std::string(reinterpret_cast<char const*>(text)) : std::string();
}

/// A key as a hashable text, for the common case of scalar keys; equal
/// signatures mean equal keys under operator==.
std::string scalar_key_signature(Node const& key)
{
    // Tag, a NUL, one type digit, then the text. The parser's tags come from C strings and hold no
    // NUL, so the parts cannot run into each other. Plain a and quoted "a" share a signature,
    // while plain 1 and quoted "1" differ in the type digit.
    std::string signature(custom_tag(key));
    signature += '\0';
    signature += static_cast<char>('0' + static_cast<int>(scalar_type(key).value_or(ScalarType::String)));
    signature += key.text();
    return signature;
}

// Releases what libyaml allocated inside the parser before the struct itself, for a parser that
// was initialized successfully.
struct ParserDeleter {
    void operator()(yaml_parser_t* parser) const
    {
        yaml_parser_delete(parser);
        delete parser;
    }
};

// Owns one event for one turn of the parse loop. Its strings belong to libyaml and go with it, so
// whatever a node keeps has to be copied out before the turn ends. The zeroed start makes deletion
// harmless if parsing fills nothing in.
struct EventGuard {
    yaml_event_t event {};
    ~EventGuard() { yaml_event_delete(&event); }
};

// Turns events into a tree without recursion: a collection's start pushes a frame, its end pops
// the frame and hands the finished node to the one below. An instance serves one run, since its
// anchors, counters and root are never reset.
class TreeBuilder {
public:
    explicit TreeBuilder(ParseOptions const& options)
        : m_options(options)
    {
    }

    Result<Node> run(std::string_view text)
    {
        auto raw = std::make_unique<yaml_parser_t>();
        if (yaml_parser_initialize(raw.get()) == 0) {
            return std::unexpected(std::string("out of memory while reading YAML"));
        }
        // Ownership changes hands only now: up to here a failed initialization needs just the
        // memory freed, from here on yaml_parser_delete has to run as well.
        std::unique_ptr<yaml_parser_t, ParserDeleter> parser(raw.release());
        yaml_parser_set_input_string(parser.get(), reinterpret_cast<unsigned char const*>(text.data()), text.size());

        for (;;) {
            EventGuard guard;
            if (yaml_parser_parse(parser.get(), &guard.event) == 0) {
                return std::unexpected(parser_message(*parser));
            }
            auto const& event = guard.event;
            if (event.type == YAML_STREAM_END_EVENT) {
                break;
            }
            auto handled = handle(event);
            // The first refusal ends the run and the partial tree is discarded with the builder,
            // so a caller gets a whole document or an error.
            if (!handled) {
                return std::unexpected(std::move(handled).error());
            }
        }
        // A stream with no document in it, such as an empty text or one of comments alone,
        // produces no node event; the result is then a default-made Node rather than an error.
        if (!m_root) {
            return Node();
        }
        return std::move(*m_root);
    }

private:
    // A collection whose end has not been read yet. It stays outside its parent until then,
    // because the parent takes a finished node.
    struct Frame {
        Node node;
        // Kept until the end event, as the anchor must name the complete node.
        std::string anchor;
        // Set while a mapping has read a key and waits for its value; this is what tells attach
        // which of the two comes next.
        std::optional<Node> pending_key;
        std::unordered_set<std::string> scalar_keys;
        // Sequences and mappings used as keys have no signature, so they are kept as copies and
        // compared one by one.
        std::vector<Node> collection_keys;
    };

    Result<void> handle(yaml_event_t const& event)
    {
        auto const start = mark_of(event.start_mark);
        switch (event.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
        case YAML_NO_EVENT:
            return {};
        case YAML_DOCUMENT_START_EVENT:
            // A second document is refused at its start, before any of its nodes could replace
            // m_root.
            if (++m_documents > 1) {
                return std::unexpected("more than one document " + at(start));
            }
            return {};
        case YAML_SCALAR_EVENT: {
            auto const& scalar = event.data.scalar;
            QV_TRY(count_nodes(1, start));
            // Taken by length, not as a C string, since an escape such as "\0" can put a NUL
            // inside the text.
            auto node = Node::scalar(std::string(reinterpret_cast<char const*>(scalar.value), scalar.length),
                style_of(scalar.style), text_of(scalar.tag));
            node.set_start(start);
            // Has to come before attach, which moves the node away.
            remember(text_of(scalar.anchor), node);
            return attach(std::move(node));
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            bool const is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
            auto const* tag = is_sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
            auto const* anchor = is_sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
            QV_TRY(count_nodes(1, start));
            // The stack holds the collections already open, so with max_depth 2 a third one inside
            // the second is refused.
            if (m_stack.size() >= m_options.max_depth) {
                return std::unexpected("collections are nested too deeply " + at(start));
            }
            Frame frame;
            frame.node = is_sequence ? Node::sequence({}, text_of(tag)) : Node::mapping(text_of(tag));
            frame.node.set_start(start);
            frame.anchor = text_of(anchor);
            m_stack.push_back(std::move(frame));
            return {};
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
            QV_CHECK(!m_stack.empty(), "libyaml closed a collection it never opened");
            auto frame = std::move(m_stack.back());
            m_stack.pop_back();
            remember(frame.anchor, frame.node);
            return attach(std::move(frame.node));
        }
        case YAML_ALIAS_EVENT: {
            auto const name = text_of(event.data.alias.anchor);
            auto const found = m_anchors.find(name);
            // An anchor whose node is still open is not in the table yet, so
            // a node that contains an alias to itself is refused here too.
            if (found == m_anchors.end()) {
                return std::unexpected(fmt::format("unknown anchor \"{}\" {}", name, at(start)));
            }
            // An alias costs as many nodes as the tree it stands for: with &x [1, 2, 3], each *x
            // adds 4. The charge comes before the copy, so nested aliases that multiply are
            // stopped before their expansion is built.
            QV_TRY(count_nodes(found->second.size, start));
            return attach(found->second.node);
        }
        }
        return {};
    }

    Result<void> count_nodes(std::size_t count, Mark start)
    {
        // Runs over the whole document and never goes down; exactly max_nodes nodes are still
        // accepted.
        m_nodes += count;
        if (m_nodes > m_options.max_nodes) {
            return std::unexpected(fmt::format(
                "the document is too large once its aliases are expanded (more than {} nodes) {}",
                m_options.max_nodes, at(start)));
        }
        return {};
    }

    void remember(std::string const& anchor, Node const& node)
    {
        if (!anchor.empty()) {
            // An anchor may be defined again, and later aliases then get the new node. Earlier
            // aliases hold their own copies and are not affected.
            m_anchors.insert_or_assign(anchor, Anchored { node, node.tree_size() });
        }
    }

    Result<void> attach(Node node)
    {
        // With no collection open the node is the document's root.
        if (m_stack.empty()) {
            m_root = std::move(node);
            return {};
        }
        auto& frame = m_stack.back();
        if (frame.node.is_sequence()) {
            frame.node.append_item(std::move(node));
            return {};
        }
        if (!frame.pending_key) {
            if (m_options.duplicate_keys == DuplicateKeys::Refused) {
                // Checked when the key arrives, before its value is read, so the error names the
                // repeated key and nothing below it is built.
                QV_TRY(check_new_key(frame, node));
            }
            frame.pending_key = std::move(node);
            return {};
        }
        // The key is moved out and the optional then reset; without the reset it would still count
        // as set and the next key would be taken for a value.
        frame.node.append_entry(std::move(*frame.pending_key), std::move(node));
        frame.pending_key.reset();
        return {};
    }

    static Result<void> check_new_key(Frame& frame, Node const& key)
    {
        // Scalar keys cost one hash lookup, collection keys a comparison with each earlier
        // collection key. The two sets need no comparison with each other, because nodes of
        // different kinds are never equal.
        bool duplicate = false;
        if (key.is_scalar()) {
            duplicate = !frame.scalar_keys.insert(scalar_key_signature(key)).second;
        } else {
            for (auto const& earlier : frame.collection_keys) {
                duplicate = duplicate || earlier == key;
            }
            if (!duplicate) {
                frame.collection_keys.push_back(key);
            }
        }
        if (!duplicate) {
            return {};
        }
        // A scalar key can be quoted in the message; a collection has no short text, so its
        // position alone is given.
        if (key.is_scalar()) {
            return std::unexpected(fmt::format("duplicate key \"{}\" {}", key.text(), at(key.start())));
        }
        return std::unexpected("duplicate key " + at(key.start()));
    }

    struct Anchored {
        Node node;
        // The tree size when the anchor was stored, kept so that an alias can be charged without
        // walking the tree again.
        std::size_t size = 0;
    };

    // A reference, so the options must outlive the builder; parse keeps the builder within its own
    // call.
    ParseOptions const& m_options;
    // The innermost open collection is at the back.
    std::vector<Frame> m_stack;
    std::optional<Node> m_root;
    std::unordered_map<std::string, Anchored> m_anchors;
    std::size_t m_nodes = 0;
    std::size_t m_documents = 0;
};

} // namespace

Result<Node> parse(std::string_view text, ParseOptions const& options)
{
    TreeBuilder builder(options);
    return builder.run(text);
}

// ---------------------------------------------------------------------------
// Core schema

namespace {

bool is_digits(std::string_view text, bool (*digit)(char))
{
    // An empty text is no number; this is what refuses "0x", "0o" and a lone sign.
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!digit(c)) {
            return false;
        }
    }
    return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view text)
{
    // Takes off one sign at most: "+-5" leaves "-5", whose minus then fails the digit test.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    return text;
}

// The empty text belongs here because a plain scalar with nothing in it, as after "key:", means
// null.
bool is_null_text(std::string_view text) { return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL"; }

std::optional<bool> bool_of_text(std::string_view text)
{
    // Just these spellings count; "yes", "on" and "tRUE" remain strings.
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    return std::nullopt;
}

bool is_int_text(std::string_view text)
{
    // The prefixed forms take no sign, so "-0x1F" is a string. Leading zeros do not mean octal:
    // "010" is decimal ten, "0o10" is eight.
    if (text.starts_with("0o")) {
        return is_digits(text.substr(2), is_octal_digit);
    }
    if (text.starts_with("0x")) {
        return is_digits(text.substr(2), is_hex_digit);
    }
    return is_digits(without_sign(text), is_decimal_digit);
}

bool is_special_float_text(std::string_view text)
{
    // Infinity may carry a sign and NaN may not, so the last test looks at the text with its sign
    // still on.
    auto const unsigned_text = without_sign(text);
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        return true;
    }
    return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view text)
{
    if (is_special_float_text(text)) {
        return true;
    }
    auto rest = without_sign(text);
    // Consumes digits from the front of `rest` and tells how many there were, letting the caller
    // decide whether none is acceptable.
    auto take_digits = [&rest] {
        std::size_t n = 0;
        while (n < rest.size() && is_decimal_digit(rest[n])) {
            ++n;
        }
        rest.remove_prefix(n);
        return n;
    };
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        if (take_digits() == 0) {
            return false;
        }
    } else {
        if (take_digits() == 0) {
            return false;
        }
        if (rest.starts_with('.')) {
            rest.remove_prefix(1);
            // The count is ignored because digits after the point are optional once some stand
            // before it: "5." is a float, "." is not.
            take_digits();
        }
    }
    if (rest.starts_with('e') || rest.starts_with('E')) {
        rest.remove_prefix(1);
        rest = without_sign(rest);
        if (take_digits() == 0) {
            return false;
        }
    }
    // Anything left over makes it a string. "1.5e-3" is used up completely, while "1.2.3" stops
    // with ".3" remaining.
    return rest.empty();
}

/// The power of ten of the leading significant digit of a decimal text
/// (2 for "123", -3 for "0.00123", 5 for "1e5"); only its sign is used.
long decimal_exponent(std::string_view text)
{
    text = without_sign(text);
    long exponent = 0;
    // scalar_float calls this after from_chars has matched the whole text, so digits do follow the
    // "e" and std::stol is not given an empty string.
    if (auto const e = text.find_first_of("eE"); e != std::string_view::npos) {
        auto const digits = without_sign(text.substr(e + 1));
        // Exponents beyond a few thousand only matter for their sign.
        long const magnitude = digits.size() > 6 ? 1'000'000 : std::stol(std::string(digits));
        exponent = text[e + 1] == '-' ? -magnitude : magnitude;
        text = text.substr(0, e);
    }
    auto const point = text.find('.');
    auto const integer = text.substr(0, point);
    auto const first = integer.find_first_not_of('0');
    if (first != std::string_view::npos) {
        // "123e2" has exponent 2 and three integer digits from the first nonzero one, giving 2 + 3
        // - 1 = 4.
        return exponent + static_cast<long>(integer.size() - first) - 1;
    }
    if (point == std::string_view::npos) {
        return exponent;
    }
    auto const fraction = text.substr(point + 1);
    auto const nonzero = fraction.find_first_not_of('0');
    // For "0.00123" the first nonzero digit is at index 2 of the fraction, giving 0 - 3 = -3. A
    // number made of zeros alone gives its exponent unchanged.
    return exponent - static_cast<long>(nonzero == std::string_view::npos ? 0 : nonzero + 1);
}

std::optional<ScalarType> standard_tag_type(std::string_view tag)
{
    if (!tag.starts_with(kStandardTagPrefix)) {
        return std::nullopt;
    }
    auto const name = tag.substr(kStandardTagPrefix.size());
    if (name == "null") {
        return ScalarType::Null;
    }
    if (name == "bool") {
        return ScalarType::Bool;
    }
    if (name == "int") {
        return ScalarType::Int;
    }
    if (name == "float") {
        return ScalarType::Float;
    }
    // "str" and any standard name without a scalar type of its own, such as "timestamp", read as
    // strings.
    return ScalarType::String;
}

} // namespace

std::optional<ScalarType> scalar_type(Node const& node)
{
    if (!node.is_scalar()) {
        return std::nullopt;
    }
    // A tag decides before style and text do: !!int "5" is an integer despite its quotes, and !x 5
    // is a string despite its digits. The text is not checked against the tag here, so the scalar_
    // readers below can still give nothing.
    if (!node.tag().empty()) {
        return standard_tag_type(node.tag()).value_or(ScalarType::String);
    }
    if (node.style() != ScalarStyle::Plain) {
        return ScalarType::String;
    }
    auto const& text = node.text();
    if (is_null_text(text)) {
        return ScalarType::Null;
    }
    if (bool_of_text(text)) {
        return ScalarType::Bool;
    }
    // Integers go before floats because is_float_text accepts bare digits too; the other way round
    // 12 would be a float.
    if (is_int_text(text)) {
        return ScalarType::Int;
    }
    if (is_float_text(text)) {
        return ScalarType::Float;
    }
    return ScalarType::String;
}

std::optional<bool> scalar_bool(Node const& node)
{
    if (scalar_type(node) != ScalarType::Bool) {
        return std::nullopt;
    }
    // Can be empty even for type Bool, when a !!bool tag stands on a text such as "yes".
    return bool_of_text(node.text());
}

std::optional<std::int64_t> scalar_int(Node const& node)
{
    if (scalar_type(node) != ScalarType::Int) {
        return std::nullopt;
    }
    std::string_view text = node.text();
    int base = 10;
    if (text.starts_with("0o") || text.starts_with("0x")) {
        base = text[1] == 'o' ? 8 : 16;
        text.remove_prefix(2);
    } else if (text.starts_with('+')) {
        // from_chars takes a minus sign but no plus sign.
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Gives nothing for a number outside 64 bits, and for a text that an !!int tag calls an
    // integer but that is not one to its last character.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> scalar_float(Node const& node)
{
    auto const type = scalar_type(node);
    // An integer also reads as a float. A decimal one too large for 64 bits falls through to the
    // parsing below, so 100000000000000000000 gives 1e20.
    if (type == ScalarType::Int) {
        if (auto const value = scalar_int(node)) {
            return static_cast<double>(*value);
        }
    } else if (type != ScalarType::Float) {
        return std::nullopt;
    }
    std::string_view text = node.text();
    // YAML spells these with a leading dot, which from_chars does not know, so they are settled
    // before it is called.
    if (is_special_float_text(text)) {
        if (text.ends_with("nan") || text.ends_with("NaN") || text.ends_with("NAN")) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    double value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Looked at before the error code: an out-of-range number is still matched to its end, whereas
    // trailing characters mean the text is no number.
    if (end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        // Still a float: infinity when too large for a double, zero when too
        // small to tell from it.
        if (decimal_exponent(text) < 0) {
            // "1e-999" ends here as zero and "1e999" below as infinity, each with the sign of its
            // text. from_chars reports both with the same error, hence the look at the decimal
            // exponent.
            return text.starts_with('-') ? -0.0 : 0.0;
        }
        return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
    }
    // What remains is a text that is empty, perhaps after its plus sign was removed: nothing was
    // matched, yet the end of the match is also the end of the text.
    if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Bounds the recursion of the writer. A tree built by hand has passed no parser limit, so it is
// checked again while writing.
constexpr std::size_t kMaxWriteDepth = 512;
// libyaml reads simple keys of at most 1024 characters; longer keys are
// written in the explicit "? key" form.
constexpr std::size_t kMaxSimpleKeyBytes = 1000;

/// Length of the UTF-8 sequence at `i` and its code point; 0 when the bytes
/// there are not well-formed.
std::size_t code_point_at(std::string_view text, std::size_t i, char32_t& cp)
{
    std::size_t bad = 0;
    auto const length = utf8_sequence_length(text, i, bad);
    // On malformed bytes `cp` is left as it was, so a caller must look at the length first.
    if (length != 0)
        cp = decode_utf8_sequence(text, i, length);
    return length;
}

/// The characters a YAML stream may hold unescaped, as libyaml's reader
/// checks them.
bool is_stream_printable(char32_t c)
{
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// What one pass over a text finds out for the choice of its written form. When `valid` is false
// the scan stopped early and the other flags cover just the part before the bad bytes.
struct TextFacts {
    bool valid = true;
    bool line_feed = false;
    /// "\r", U+0085, U+2028 or U+2029: breaks that a reader folds or turns
    /// into "\n" unless they are escaped.
    bool other_break = false;
    bool tab = false;
    /// A character that must be escaped; U+FEFF counts, as a reader may take
    /// it for a byte-order mark.
    bool unprintable = false;
};

TextFacts facts_of(std::string_view text)
{
    TextFacts facts;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        auto const length = code_point_at(text, i, cp);
        if (length == 0) {
            facts.valid = false;
            return facts;
        }
        i += length;
        if (cp == '\n') {
            facts.line_feed = true;
        } else if (cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
            // These are sorted out before the printable test, which accepts all four and would let
            // them through unescaped.
            facts.other_break = true;
        } else if (cp == '\t') {
            facts.tab = true;
        } else if (!is_stream_printable(cp) || cp == 0xFEFF) {
            facts.unprintable = true;
        }
    }
    return facts;
}

/// Whether the text can stand as a plain scalar in block context, as a value
/// or as a key at any column. Stricter than YAML needs where that is simpler.
bool plain_allowed(std::string_view text, TextFacts const& facts)
{
    if (text.empty() || facts.line_feed || facts.other_break || facts.tab || facts.unprintable) {
        return false;
    }
    // A reader strips spaces at the edges of a plain scalar, and a colon at the end would turn the
    // text into a key.
    if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') {
        return false;
    }
    constexpr std::string_view kIndicators = "?:,[]{}#&*!|>'\"%@`";
    if (kIndicators.find(text.front()) != std::string_view::npos) {
        return false;
    }
    // The dash opens a sequence item only when a space or the end follows, so "-5" and "-x" can
    // stay plain.
    if (text.front() == '-' && (text.size() == 1 || text[1] == ' ')) {
        return false;
    }
    // Document markers, should the scalar start a line.
    if (text.starts_with("---") || text.starts_with("...")) {
        return false;
    }
    // Inside the text ": " would start a mapping value and " #" a comment. Without the space both
    // are ordinary characters: "a:b" and "a#b" pass.
    return text.find(": ") == std::string_view::npos && text.find(" #") == std::string_view::npos;
}

// Folded has no counterpart: a folded scalar is written in whichever of these forms suits its
// text, which keeps the content but not the style.
enum class ScalarForm { Plain, SingleQuoted, DoubleQuoted, Literal };
enum class ScalarPlace { Key, Value };

// Tries the forms from the most readable to the most general. A quoted "hello" comes out bare, a
// quoted "true" gets single quotes so that it stays a string, and a key with a line feed goes to
// double quotes, since a block scalar cannot stand before a colon on one line.
ScalarForm choose_form(Node const& node, TextFacts const& facts, ScalarPlace place)
{
    auto const& text = node.text();
    // An untagged plain scalar is typed by its text, which stays as it is; a
    // tag types the node whatever its style; any other scalar is a string,
    // which a plain scalar only stays when its text does not read as
    // something else.
    bool const plain_keeps_type = !node.tag().empty() || node.style() == ScalarStyle::Plain
        || scalar_type(Node::scalar(text)) == ScalarType::String;
    if (plain_keeps_type && plain_allowed(text, facts)) {
        return ScalarForm::Plain;
    }
    bool const escapes_needed = facts.other_break || facts.unprintable;
    if (place == ScalarPlace::Value && facts.line_feed && !escapes_needed) {
        return ScalarForm::Literal;
    }
    // A tab rules out the plain form but needs no escape, so such a text gets single quotes.
    if (!facts.line_feed && !escapes_needed) {
        return ScalarForm::SingleQuoted;
    }
    return ScalarForm::DoubleQuoted;
}

// Single quotes know no escape but the doubled quote: it's becomes 'it''s'. The caller has made
// sure that the text holds no line break, which a reader would fold.
void append_single_quoted(std::string& out, std::string_view text)
{
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
}

/// Text that is valid UTF-8 (checked by the caller), on one line.
void append_double_quoted(std::string& out, std::string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        auto const length = code_point_at(text, i, cp);
        QV_CHECK(length != 0, "double-quoted text must be valid UTF-8");
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case 0x00:
            out += "\\0";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case 0x1B:
            out += "\\e";
            break;
        case 0x85:
            out += "\\N";
            break;
        case 0x2028:
            out += "\\L";
            break;
        case 0x2029:
            out += "\\P";
            break;
        default:
            if (!is_stream_printable(cp) || cp == 0xFEFF) {
                // Two digits cover the control characters up to U+009F. Above U+00FF just U+FEFF,
                // U+FFFE and U+FFFF come here, as code points from U+10000 up count as printable,
                // so four digits are enough.
                out += cp <= 0xFF ? fmt::format("\\x{:02X}", static_cast<unsigned>(cp))
                                  : fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
            } else {
                out.append(text.substr(i, length));
            }
            break;
        }
        i += length;
    }
    out += '"';
}

/// A tag in the short form a reader resolves back to it: "!!x" for the
/// standard tags, "!x" for local ones, "!<...>" for any other. Characters
/// outside the tag grammar are percent-encoded, which the reader decodes.
std::string tag_text(std::string_view tag)
{
    auto const encode = [](std::string& out, std::string_view part) {
        // "!" is left out on purpose: inside a local tag it would end a handle, so "!a!b" is
        // written as "!a%21b". "%" is missing too and becomes "%25", or a reader would decode it.
        constexpr std::string_view kKept = "-;/?:@&=+$._~*'()";
        for (char c : part) {
            auto const byte = static_cast<unsigned char>(c);
            bool const alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (alnum || kKept.find(c) != std::string_view::npos) {
                out += c;
            } else {
                // Works byte by byte, so a character of several bytes gives several escapes: é
                // becomes %C3%A9.
                out += fmt::format("%{:02X}", static_cast<unsigned>(byte));
            }
        }
    };
    std::string out;
    if (tag == "!") {
        return "!";
    }
    if (tag.starts_with(kStandardTagPrefix)) {
        out = "!!";
        encode(out, tag.substr(kStandardTagPrefix.size()));
    } else if (tag.starts_with('!')) {
        out = "!";
        encode(out, tag.substr(1));
    } else {
        out = "!<";
        encode(out, tag);
        out += '>';
    }
    return out;
}

/// A scalar on one line; a literal form is not taken here.
void append_inline(std::string& out, std::string_view text, ScalarForm form)
{
    switch (form) {
    case ScalarForm::Plain:
        out += text;
        return;
    case ScalarForm::SingleQuoted:
        append_single_quoted(out, text);
        return;
    case ScalarForm::DoubleQuoted:
    case ScalarForm::Literal:
        append_double_quoted(out, text);
        return;
    }
    std::unreachable();
}

// The null that is written as nothing at all, as after "key:". With a tag the empty text is quoted
// instead, and "~" or "null" are written as they stand.
bool is_null_plain(Node const& node)
{
    return node.is_scalar() && node.tag().empty() && node.style() == ScalarStyle::Plain && node.text().empty();
}

// Whether a nested collection may begin on its indicator's line. After "-", "?" and an explicit
// ":" it may, as in "- a: 1"; after "key:" YAML does not allow it.
enum class Compact : bool { No, Yes };

// Writes a tree by recursion into one string. write_after_indicator is the hub: it writes a scalar
// itself or goes on to write_collection, which comes back to it for each item or entry. Each value
// written there ends its own line, so the next indicator can start at its column. After an error
// the text is incomplete and is not returned.
class BlockWriter {
public:
    Result<std::string> run(Node const& root)
    {
        bool const open_collection = (root.is_sequence() && !root.items().empty()) || root.entry_count() > 0;
        if (open_collection) {
            // The root's tag gets its own line; on the line of the first key it would belong to
            // that key instead.
            if (!root.tag().empty()) {
                m_out += tag_text(root.tag());
                m_out += '\n';
            }
            QV_TRY(write_collection(root, 0, /*continue_line=*/false));
        } else {
            QV_TRY(write_after_indicator(root, 0, Compact::No));
            // Written as after an indicator: drop the separating space.
            if (m_out.starts_with(' ')) {
                m_out.erase(0, 1);
            }
        }
        return std::move(m_out);
    }

private:
    // Undoes the count on every way out, including the early returns that QV_TRY makes.
    class DepthGuard {
    public:
        explicit DepthGuard(std::size_t& depth)
            : m_depth(depth)
        {
            ++m_depth;
        }
        ~DepthGuard() { --m_depth; }
        DepthGuard(DepthGuard const&) = delete;
        DepthGuard& operator=(DepthGuard const&) = delete;

    private:
        std::size_t& m_depth;
    };

    /// Writes `node` after an indicator ("key:", "-", "?" or ":") that ends
    /// the current line so far; `column` is where that indicator's collection
    /// starts. A compact collection starts on the indicator's line.
    Result<void> write_after_indicator(Node const& node, std::size_t column, Compact compact)
    {
        DepthGuard guard(m_depth);
        if (m_depth > kMaxWriteDepth) {
            return std::unexpected(fmt::format("cannot write YAML nested more than {} deep", kMaxWriteDepth));
        }
        if (node.is_scalar()) {
            return write_scalar(node, column);
        }
        bool const empty = node.is_sequence() ? node.items().empty() : node.entry_count() == 0;
        if (!node.tag().empty()) {
            m_out += ' ';
            m_out += tag_text(node.tag());
        }
        if (empty) {
            m_out += node.is_sequence() ? " []\n" : " {}\n";
            return {};
        }
        // A tagged collection always starts on a new line: in "- !x a: 1" the tag would belong to
        // the key a, not to the mapping.
        if (compact == Compact::Yes && node.tag().empty()) {
            m_out += ' ';
            // Two columns are the width of "- " or "? ", so later entries line up with the first.
            // In "- b: 2" at column 2, the next key c starts at column 4, right under b.
            return write_collection(node, column + 2, /*continue_line=*/true);
        }
        m_out += '\n';
        return write_collection(node, column + 2, /*continue_line=*/false);
    }

    Result<void> write_scalar(Node const& node, std::size_t column)
    {
        // Handled before the separating space is added, so that "key:" ends without one.
        if (is_null_plain(node)) {
            m_out += '\n';
            return {};
        }
        auto const& text = node.text();
        auto const facts = facts_of(text);
        if (!facts.valid) {
            return std::unexpected(std::string("cannot write a YAML scalar whose text is not valid UTF-8"));
        }
        m_out += ' ';
        if (!node.tag().empty()) {
            m_out += tag_text(node.tag());
            m_out += ' ';
        }
        auto const form = choose_form(node, facts, ScalarPlace::Value);
        if (form == ScalarForm::Literal) {
            // The block sits two columns in from its collection, the same distance that
            // write_literal states as its indentation indicator.
            write_literal(text, column + 2);
            return {};
        }
        append_inline(m_out, text, form);
        m_out += '\n';
        return {};
    }

    /// A literal block whose lines start at `indent`. The indentation is
    /// stated when the first line could mislead a reader guessing it, and the
    /// chomping indicator keeps the final line feeds exactly.
    void write_literal(std::string_view text, std::size_t indent)
    {
        m_out += '|';
        // The text is not empty here, as the literal form is chosen only when it holds a line
        // feed.
        if (text.front() == ' ' || text.front() == '\t' || text.front() == '\n') {
            m_out += '2';
        }
        auto body = text;
        while (body.ends_with('\n')) {
            body.remove_suffix(1);
        }
        // "a\nb" has no final feed and takes "-"; "a\n" has one, which a reader keeps by default;
        // "a\n\n" needs "+" to keep both. A text of line feeds alone needs "+" too, as a reader
        // would otherwise drop them.
        auto const final_feeds = text.size() - body.size();
        if (final_feeds == 0) {
            m_out += '-';
        } else if (final_feeds > 1 || body.empty()) {
            m_out += '+';
        }
        m_out += '\n';
        // The loop ends each line with a feed of its own, so one final feed is taken off first;
        // otherwise "a\n" would gain an empty line.
        auto lines = final_feeds == 0 ? text : text.substr(0, text.size() - 1);
        for (;;) {
            auto const end = lines.find('\n');
            auto const line = lines.substr(0, end);
            // Empty lines get no indentation, which leaves no trailing spaces and reads back the
            // same.
            if (!line.empty()) {
                m_out.append(indent, ' ');
                m_out += line;
            }
            m_out += '\n';
            if (end == std::string_view::npos) {
                break;
            }
            lines.remove_prefix(end + 1);
        }
    }

    Result<void> write_collection(Node const& node, std::size_t column, bool continue_line)
    {
        if (node.is_sequence()) {
            bool first = true;
            for (auto const& item : node.items()) {
                // When the collection continues its indicator's line, the first item is already at
                // its column and must not be indented again.
                if (!first || !continue_line) {
                    m_out.append(column, ' ');
                }
                first = false;
                m_out += '-';
                QV_TRY(write_after_indicator(item, column, Compact::Yes));
            }
            return {};
        }
        for (std::size_t i = 0; i < node.entry_count(); ++i) {
            if (i > 0 || !continue_line) {
                m_out.append(column, ' ');
            }
            QV_TRY(write_entry(node.key(i), node.value(i), column));
        }
        return {};
    }

    Result<void> write_entry(Node const& key, Node const& value, std::size_t column)
    {
        if (auto const simple = simple_key(key)) {
            m_out += *simple;
            m_out += ':';
            return write_after_indicator(value, column, Compact::No);
        }
        // The explicit form puts key and value on lines of their own: "? - a" and then ": v" for a
        // sequence used as a key. The key ends its line itself, so the colon can be indented to
        // the same column.
        m_out += '?';
        QV_TRY(write_after_indicator(key, column, Compact::Yes));
        m_out.append(column, ' ');
        m_out += ':';
        return write_after_indicator(value, column, Compact::Yes);
    }

    /// The key as it stands before its colon on one line, or nothing when it
    /// needs the explicit form: a collection, an empty plain scalar, a text
    /// that is not UTF-8 (reported there) or one too long for a simple key.
    static std::optional<std::string> simple_key(Node const& key)
    {
        if (!key.is_scalar() || is_null_plain(key)) {
            return std::nullopt;
        }
        auto const facts = facts_of(key.text());
        if (!facts.valid) {
            return std::nullopt;
        }
        std::string out;
        if (!key.tag().empty()) {
            out = tag_text(key.tag());
            out += ' ';
        }
        append_inline(out, key.text(), choose_form(key, facts, ScalarPlace::Key));
        // Measured in bytes with tag, quotes and escapes included. Bytes are never fewer than
        // characters, so the limit errs towards the explicit form.
        if (out.size() > kMaxSimpleKeyBytes) {
            return std::nullopt;
        }
        return out;
    }

    std::string m_out;
    // The number of write_after_indicator calls now open; a root collection with entries is at 0
    // and its items at 1.
    std::size_t m_depth = 0;
};

} // namespace

Result<std::string> to_block_text(Node const& node)
{
    BlockWriter writer;
    return writer.run(node);
}

} // namespace quorval::yaml
