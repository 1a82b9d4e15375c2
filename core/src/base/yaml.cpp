#include "base/yaml.h"

#include <fmt/core.h>
#include <yaml.h>

#include <cassert>
#include <charconv>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorval::yaml {

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

bool is_plain(ScalarStyle style) { return style == ScalarStyle::Plain; }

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
    return !m_tag.empty() && m_tag != "!" && !m_tag.starts_with(kStandardTagPrefix);
}

std::span<Node const> Node::items() const
{
    if (m_kind != NodeKind::Sequence) {
        return {};
    }
    return m_children;
}

void Node::append_item(Node item)
{
    assert(m_kind == NodeKind::Sequence && "append_item on a node that is not a sequence");
    m_children.push_back(std::move(item));
}

std::size_t Node::entry_count() const
{
    return m_kind == NodeKind::Mapping ? m_children.size() / 2 : 0;
}

Node const& Node::key(std::size_t index) const
{
    assert(index < entry_count() && "mapping entry index past the end");
    return m_children[2 * index];
}

Node const& Node::value(std::size_t index) const
{
    assert(index < entry_count() && "mapping entry index past the end");
    return m_children[2 * index + 1];
}

void Node::append_entry(Node key, Node value)
{
    assert(m_kind == NodeKind::Mapping && "append_entry on a node that is not a mapping");
    m_children.push_back(std::move(key));
    m_children.push_back(std::move(value));
}

Node const* Node::find(std::string_view key) const
{
    for (std::size_t i = 0; i < entry_count(); ++i) {
        auto const& k = m_children[2 * i];
        if (k.is_scalar() && k.m_text == key && !k.has_custom_tag() && scalar_type(k) == ScalarType::String) {
            return &m_children[2 * i + 1];
        }
    }
    return nullptr;
}

std::size_t Node::tree_size() const
{
    std::size_t size = 1;
    for (auto const& child : m_children) {
        size += child.tree_size();
    }
    return size;
}

bool operator==(Node const& a, Node const& b)
{
    return a.m_kind == b.m_kind && a.m_tag == b.m_tag && a.m_text == b.m_text
        && is_plain(a.m_style) == is_plain(b.m_style) && a.m_children == b.m_children;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

Mark mark_of(yaml_mark_t const& mark)
{
    return { mark.line + 1, mark.column + 1 };
}

std::string at(Mark mark)
{
    return fmt::format("at line {} column {}", mark.line, mark.column);
}

std::string parser_message(yaml_parser_t const& parser)
{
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
    return ScalarStyle::Plain;
}

std::string text_of(yaml_char_t const* text)
{
    return text != nullptr ? std::string(reinterpret_cast<char const*>(text)) : std::string();
}

/// A key as a hashable text, for the common case of scalar keys; equal
/// signatures mean equal keys under operator==.
std::string scalar_key_signature(Node const& key)
{
    std::string signature = key.tag();
    signature += '\0';
    signature += key.style() == ScalarStyle::Plain ? 'p' : 'q';
    signature += key.text();
    return signature;
}

struct ParserDeleter {
    void operator()(yaml_parser_t* parser) const
    {
        yaml_parser_delete(parser);
        delete parser;
    }
};

struct EventGuard {
    yaml_event_t event {};
    ~EventGuard() { yaml_event_delete(&event); }
};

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
            if (!handled) {
                return std::unexpected(std::move(handled).error());
            }
        }
        if (!m_root) {
            return Node();
        }
        return std::move(*m_root);
    }

private:
    struct Frame {
        Node node;
        std::string anchor;
        std::optional<Node> pending_key;
        std::unordered_set<std::string> scalar_keys;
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
            if (++m_documents > 1) {
                return std::unexpected("more than one document " + at(start));
            }
            return {};
        case YAML_SCALAR_EVENT: {
            auto const& scalar = event.data.scalar;
            QV_TRY(count_nodes(1, start));
            auto node = Node::scalar(std::string(reinterpret_cast<char const*>(scalar.value), scalar.length),
                style_of(scalar.style), text_of(scalar.tag));
            node.set_start(start);
            remember(text_of(scalar.anchor), node);
            return attach(std::move(node));
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            bool const is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
            auto const* tag = is_sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
            auto const* anchor = is_sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
            QV_TRY(count_nodes(1, start));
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
            assert(!m_stack.empty() && "libyaml closed a collection it never opened");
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
            QV_TRY(count_nodes(found->second.size, start));
            return attach(found->second.node);
        }
        }
        return {};
    }

    Result<void> count_nodes(std::size_t count, Mark start)
    {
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
            m_anchors.insert_or_assign(anchor, Anchored { node, node.tree_size() });
        }
    }

    Result<void> attach(Node node)
    {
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
                QV_TRY(check_new_key(frame, node));
            }
            frame.pending_key = std::move(node);
            return {};
        }
        frame.node.append_entry(std::move(*frame.pending_key), std::move(node));
        frame.pending_key.reset();
        return {};
    }

    static Result<void> check_new_key(Frame& frame, Node const& key)
    {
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
        if (key.is_scalar()) {
            return std::unexpected(fmt::format("duplicate key \"{}\" {}", key.text(), at(key.start())));
        }
        return std::unexpected("duplicate key " + at(key.start()));
    }

    struct Anchored {
        Node node;
        std::size_t size = 0;
    };

    ParseOptions const& m_options;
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
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    return text;
}

bool is_null_text(std::string_view text) { return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL"; }

std::optional<bool> bool_of_text(std::string_view text)
{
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
    return rest.empty();
}

/// The power of ten of the leading significant digit of a decimal text
/// (2 for "123", -3 for "0.00123", 5 for "1e5"); only its sign is used.
long decimal_exponent(std::string_view text)
{
    text = without_sign(text);
    long exponent = 0;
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
        return exponent + static_cast<long>(integer.size() - first) - 1;
    }
    if (point == std::string_view::npos) {
        return exponent;
    }
    auto const fraction = text.substr(point + 1);
    auto const nonzero = fraction.find_first_not_of('0');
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
    return ScalarType::String;
}

} // namespace

std::optional<ScalarType> scalar_type(Node const& node)
{
    if (!node.is_scalar()) {
        return std::nullopt;
    }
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
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> scalar_float(Node const& node)
{
    auto const type = scalar_type(node);
    if (type == ScalarType::Int) {
        if (auto const value = scalar_int(node)) {
            return static_cast<double>(*value);
        }
    } else if (type != ScalarType::Float) {
        return std::nullopt;
    }
    std::string_view text = node.text();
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
    if (end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        // Still a float: infinity when too large for a double, zero when too
        // small to tell from it.
        if (decimal_exponent(text) < 0) {
            return text.starts_with('-') ? -0.0 : 0.0;
        }
        return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
    }
    if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

} // namespace quorval::yaml
