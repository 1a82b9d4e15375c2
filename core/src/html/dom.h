// A parsed HTML page. The HTML5 parser (gumbo) repairs any markup, so parsing
// never fails; its tree is copied into plain nodes owned by the Document, and
// gumbo's own types stay out of this header.
//
//     auto const page = html::Document::parse(body);
//     static html::Selector const kMeta("page", "meta[name]");
//     for (html::Node const* meta : html::select(kMeta, page.root()))
//         use(meta->attribute("name"), meta->attribute("content"));
//
// Nodes are stored in document order, so the descendants of a node form one
// contiguous range and nothing here walks the tree recursively: a page nested
// a million levels deep costs time, not stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::html {

enum class NodeKind : std::uint8_t {
    Document, ///< The root of every parsed page; it has no tag name.
    Element,
    Text, ///< Text, white space between elements and CDATA alike.
};

/// One attribute as the parser gives it: the name lower-cased, the value
/// with its character references decoded.
struct Attribute {
    std::string_view name;
    std::string_view value;
};

/// A node of a Document. Nodes live as long as their Document and are only
/// handed out by reference or pointer. Comments are not kept.
class Node {
public:
    Node(Node const&) = delete;
    Node& operator=(Node const&) = delete;

    NodeKind kind() const { return m_kind; }
    bool is_element() const { return m_kind == NodeKind::Element; }
    bool is_text() const { return m_kind == NodeKind::Text; }

    /// The lower-case tag name of an element ("div", also for unknown tags
    /// such as "my-widget"); empty for other nodes.
    std::string_view tag_name() const { return m_tag; }
    /// The decoded text of a text node; empty for other nodes.
    std::string_view text() const { return m_text; }

    /// The value of an element's attribute; `name` is compared exactly, so
    /// pass it in lower case. None when the element has no such attribute.
    std::optional<std::string_view> attribute(std::string_view name) const;
    bool has_attribute(std::string_view name) const { return attribute(name).has_value(); }
    std::span<Attribute const> attributes() const { return { m_attributes, m_attribute_count }; }

    /// Null for the document node.
    Node const* parent() const { return m_parent; }
    std::span<Node const* const> children() const { return { m_children, m_child_count }; }
    /// Every node below this one (not the node itself), in document order.
    std::span<Node const> descendants() const { return { this + 1, m_descendant_count }; }

private:
    friend class Document;
    Node() = default;

    NodeKind m_kind = NodeKind::Document;
    std::string_view m_tag;
    std::string_view m_text;
    Attribute const* m_attributes = nullptr;
    std::size_t m_attribute_count = 0;
    Node const* m_parent = nullptr;
    Node const* const* m_children = nullptr;
    std::size_t m_child_count = 0;
    std::size_t m_descendant_count = 0;
};

/// A whole HTML page, parsed as a browser would (missing html, head and body
/// elements are added, unclosed elements closed). Movable; nodes keep their
/// addresses when the Document moves.
class Document {
public:
    /// Bytes that are not UTF-8 become U+FFFD; any input gives a document.
    /// A page whose elements nest more than 512 deep (counted roughly from
    /// its tags) is read only up to the tag that passes that depth, since the
    /// parser slows down with the square of the depth.
    [[nodiscard]] static Document parse(std::string_view html);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    /// The document node: its descendants are the whole page.
    Node const& root() const;
    /// The html element, which the parser always creates.
    Node const& root_element() const;

private:
    struct Storage;
    explicit Document(std::unique_ptr<Storage> storage);
    std::unique_ptr<Storage> m_storage;
};

/// The concatenation of every text node below `node`, in document order,
/// without separators ("<p>a<b>b</b> c</p>" gives "ab c"). A text node gives
/// its own text.
[[nodiscard]] std::string text_content(Node const& node);

/// `text_content` split at Unicode white space and joined with single spaces,
/// no space at either end.
[[nodiscard]] std::string normalized_text(Node const& node);

} // namespace quorval::html
