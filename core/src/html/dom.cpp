#include "html/dom.h"

#include "html/chunk_pool.h"
#include "html/text_helpers.h"

#include "base/text.h"
#include "base/utf8.h"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace quorval::html {

namespace {

// gumbo frees its tree with a recursive walk, which a page nested deeply
// enough would turn into a stack overflow. Its allocations therefore come from
// an arena that is dropped in one piece once the tree has been copied; what
// gumbo frees on the way (buffers it outgrew) simply stays until then. The
// arena's blocks come from the shared chunk pool and go back to it, so the
// next page finds them already faulted in.
class GumboArena {
public:
    GumboArena() = default;
    GumboArena(GumboArena const&) = delete;
    GumboArena& operator=(GumboArena const&) = delete;
    ~GumboArena()
    {
        ChunkPool& pool = ChunkPool::shared();
        for (Block const& block : m_blocks) {
            pool.give_back(block.data, block.bytes);
        }
    }

    // Small requests are served from chunks in size classes, and a freed one
    // goes back to its class: gumbo grows its text buffers by allocating twice
    // the size, copying and freeing the old one, so without reuse a long text
    // leaves a trail of dead buffers that costs page faults. The classes are
    // fine below 256 bytes, where gumbo's nodes, attributes and short strings
    // lie, since the memory a page's tree touches is most of the parse's cost.
    void* allocate(std::size_t size)
    {
        std::size_t const cls = size_class(size + kHeader);
        if (cls >= kClassCount) {
            auto* header = static_cast<std::size_t*>(new_block(size + kHeader));
            *header = kClassCount;
            return reinterpret_cast<char*>(header) + kHeader;
        }
        if (void* reused = m_free[cls]) {
            m_free[cls] = *static_cast<void**>(reused);
            return reused;
        }
        std::size_t const bytes = class_bytes(cls);
        if (bytes > m_left) {
            m_next = static_cast<char*>(new_block(kChunkSize));
            m_left = kChunkSize;
        }
        auto* header = reinterpret_cast<std::size_t*>(m_next);
        *header = cls;
        m_next += bytes;
        m_left -= bytes;
        return reinterpret_cast<char*>(header) + kHeader;
    }

    void deallocate(void* pointer)
    {
        if (pointer == nullptr) {
            return;
        }
        std::size_t const cls = *reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - kHeader);
        if (cls >= kClassCount) {
            return; // Large blocks go with the arena.
        }
        *static_cast<void**>(pointer) = m_free[cls];
        m_free[cls] = pointer;
    }

    static void* gumbo_allocate(void* arena, std::size_t size)
    {
        return static_cast<GumboArena*>(arena)->allocate(size);
    }
    static void gumbo_deallocate(void* arena, void* pointer) { static_cast<GumboArena*>(arena)->deallocate(pointer); }

private:
    // gumbo's structures hold pointers and integers, never anything wider, so
    // the class word before each block keeps the blocks 8-aligned.
    static constexpr std::size_t kHeader = sizeof(std::size_t);
    static_assert(kHeader >= alignof(void*) && kHeader >= alignof(std::size_t));
    static constexpr std::size_t kChunkSize = ChunkPool::kChunkBytes;
    // Sixteen classes of 16 to 256 bytes in steps of 16, then powers of two
    // up to 64 KiB; larger requests get blocks of their own.
    static constexpr std::size_t kFineClasses = 16;
    static constexpr std::size_t kClassCount = kFineClasses + 8;

    static std::size_t size_class(std::size_t bytes)
    {
        if (bytes <= 256) {
            return bytes == 0 ? 0 : (bytes - 1) / 16;
        }
        std::size_t cls = kFineClasses;
        while (cls < kClassCount && class_bytes(cls) < bytes) {
            ++cls;
        }
        return cls;
    }

    static constexpr std::size_t class_bytes(std::size_t cls)
    {
        return cls < kFineClasses ? (cls + 1) * 16 : std::size_t { 512 } << (cls - kFineClasses);
    }

    void* new_block(std::size_t size)
    {
        ChunkPool& pool = ChunkPool::shared();
        void* block = pool.take(size);
        try {
            m_blocks.push_back({ block, size });
        } catch (...) {
            pool.give_back(block, size);
            throw;
        }
        return block;
    }

    struct Block {
        void* data;
        std::size_t bytes;
    };
    std::vector<Block> m_blocks;
    char* m_next = nullptr;
    std::size_t m_left = 0;
    void* m_free[kClassCount] = {};
};

// gumbo spends time proportional to the depth of the open elements on each
// block start tag, so a page nested 100000 levels deep (600 kB of "<div>")
// takes it minutes. Real pages stay far below this depth; a page that goes
// beyond it is read up to the tag that would pass it.
constexpr std::size_t kMaxHtmlNesting = 512;

// Tags that never nest: void elements, and those whose end tag may be left
// out because the next one closes them. Counting them would make a sloppy
// page of unclosed "<p>" and "<li>" look deep.
bool is_flat_html_tag(std::string_view name)
{
    static constexpr std::string_view kFlat[] = { "a", "area", "base", "body", "br", "caption", "col", "colgroup",
        "dd", "dt", "embed", "head", "hr", "html", "img", "input", "li", "link", "meta", "option", "optgroup", "p",
        "param", "rp", "rt", "source", "tbody", "td", "tfoot", "th", "thead", "tr", "track", "wbr" };
    for (std::string_view const flat : kFlat) {
        if (name == flat) {
            return true;
        }
    }
    return false;
}

bool is_html_tag_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// How many bytes of the page to parse: all of them, unless a rough count of
// open elements (start tags less end tags, scripts and comments skipped)
// passes kMaxHtmlNesting.
std::size_t nesting_limited_size(std::string_view html)
{
    std::size_t depth = 0;
    std::size_t i = html.find('<');
    while (i != std::string_view::npos) {
        std::size_t const tag_start = i;
        std::size_t next = i + 1;
        if (html.substr(i, 4) == "<!--") {
            std::size_t const close = html.find("-->", i + 4);
            next = close == std::string_view::npos ? html.size() : close + 3;
        } else {
            bool const closing = next < html.size() && html[next] == '/';
            next += closing ? 1 : 0;
            std::size_t const name_start = next;
            while (next < html.size() && is_html_tag_name_char(html[next])) {
                ++next;
            }
            std::string const name = text::ascii_lower(html.substr(name_start, next - name_start));
            std::size_t const tag_end = html.find('>', next);
            bool const self_closing = tag_end != std::string_view::npos && html[tag_end - 1] == '/';
            if (!name.empty() && (name[0] < '0' || name[0] > '9') && !is_flat_html_tag(name)) {
                if (closing) {
                    depth -= depth > 0 ? 1 : 0;
                } else if (!self_closing && ++depth > kMaxHtmlNesting) {
                    return tag_start;
                }
            }
            if (!closing && (name == "script" || name == "style") && tag_end != std::string_view::npos) {
                // Their text is not markup: "<b" in a script opens nothing.
                std::string const lower_end = "</" + name;
                std::size_t close = tag_end;
                do {
                    close = html.find("</", close + 1);
                } while (close != std::string_view::npos
                    && text::ascii_lower(html.substr(close, lower_end.size())) != lower_end);
                next = close == std::string_view::npos ? html.size() : close;
            }
        }
        i = html.find('<', next);
    }
    return html.size();
}

bool is_kept_gumbo_node(GumboNode const* node)
{
    return node->type != GUMBO_NODE_COMMENT;
}

GumboVector const* gumbo_children_of(GumboNode const* node)
{
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_COMMENT:
    case GUMBO_NODE_WHITESPACE:
        return nullptr;
    }
    return nullptr;
}

std::size_t kept_child_count(GumboNode const* node)
{
    GumboVector const* children = gumbo_children_of(node);
    if (children == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    for (unsigned i = 0; i < children->length; ++i) {
        count += is_kept_gumbo_node(static_cast<GumboNode const*>(children->data[i])) ? 1 : 0;
    }
    return count;
}

// The lower-case name of an element whose tag gumbo does not know. gumbo
// keeps only the tag as written in the page for these, so bytes that are not
// UTF-8 (and NUL) become U+FFFD here, as they do in the rest of the tree.
std::string unknown_tag_name(GumboNode const* node)
{
    GumboStringPiece piece = node->v.element.original_tag;
    if (piece.data == nullptr || piece.length == 0) {
        return {};
    }
    gumbo_tag_from_original_text(&piece);
    std::string_view const source(piece.data, piece.length);
    std::string name;
    name.reserve(source.size());
    std::size_t i = 0;
    while (i < source.size()) {
        char32_t const c = next_code_point(source, i);
        append_utf8(name, c == 0 ? U'\uFFFD' : c);
    }
    return text::ascii_lower(name);
}

// Pre-order walk without recursion: `enter` sees each kept node before its
// children, `leave` after them.
template <class Enter, class Leave>
void walk_gumbo_tree(GumboNode const* root, Enter&& enter, Leave&& leave)
{
    struct Frame {
        GumboNode const* node;
        unsigned next_child;
    };
    std::vector<Frame> stack;
    enter(root);
    stack.push_back({ root, 0 });
    while (!stack.empty()) {
        Frame& top = stack.back();
        GumboVector const* children = gumbo_children_of(top.node);
        if (children == nullptr || top.next_child >= children->length) {
            leave(top.node);
            stack.pop_back();
            continue;
        }
        auto const* child = static_cast<GumboNode const*>(children->data[top.next_child++]);
        if (!is_kept_gumbo_node(child)) {
            continue;
        }
        enter(child);
        stack.push_back({ child, 0 });
    }
}

} // namespace

// A Document's nodes, attributes, child links and characters share one block
// of memory. A large page's block comes from the chunk pool, as the parser's
// does, and goes back to it; a small page's is its own, so that a program
// holding many small pages does not hold a chunk for each.
constexpr std::size_t kPooledStorageMinBytes = ChunkPool::kChunkBytes / 2;

struct Document::Storage {
    explicit Storage(std::size_t bytes)
        : block_bytes(bytes)
    {
        if (bytes >= kPooledStorageMinBytes) {
            block = ChunkPool::shared().take(bytes);
        } else {
            block = ::operator new(bytes);
        }
    }
    Storage(Storage const&) = delete;
    Storage& operator=(Storage const&) = delete;
    ~Storage()
    {
        if (block_bytes >= kPooledStorageMinBytes) {
            ChunkPool::shared().give_back(block, block_bytes);
        } else {
            ::operator delete(block);
        }
    }

    void* block = nullptr;
    std::size_t block_bytes = 0;
    Node* nodes = nullptr;
    Attribute* attributes = nullptr;
    Node const** child_links = nullptr;
    // Every text, tag name and attribute of the page, so that nothing points
    // into gumbo's memory once it is gone.
    char* chars = nullptr;
    std::size_t chars_used = 0;
    Node const* root_element = nullptr;
};

// Nodes and attributes are placed in the storage block and never destroyed
// one by one.
static_assert(std::is_trivially_destructible_v<Node> && std::is_trivially_destructible_v<Attribute>);
static_assert(alignof(Node) <= alignof(std::max_align_t) && alignof(Attribute) <= alignof(Node)
    && alignof(Node const*) <= alignof(Attribute) && sizeof(Node) % alignof(Attribute) == 0
    && sizeof(Attribute) % alignof(Node const*) == 0);

Document::Document(std::unique_ptr<Storage> storage)
    : m_storage(std::move(storage))
{
}

Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Node const& Document::root() const
{
    return m_storage->nodes[0];
}

Node const& Document::root_element() const
{
    return *m_storage->root_element;
}

Document Document::parse(std::string_view html)
{
    GumboArena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &GumboArena::gumbo_allocate;
    options.deallocator = &GumboArena::gumbo_deallocate;
    options.userdata = &arena;
    // The parse errors are of no use here, and keeping them costs memory.
    options.max_errors = 0;
    GumboOutput const* output = gumbo_parse_with_options(&options, html.data(), nesting_limited_size(html));

    // First pass: sizes, so that the second can fill arrays that never move.
    std::size_t node_count = 0;
    std::size_t attribute_count = 0;
    std::size_t char_count = 0;
    walk_gumbo_tree(
        output->document,
        [&](GumboNode const* node) {
            ++node_count;
            switch (node->type) {
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                if (node->v.element.tag == GUMBO_TAG_UNKNOWN) {
                    char_count += unknown_tag_name(node).size();
                }
                GumboVector const& attributes = node->v.element.attributes;
                attribute_count += attributes.length;
                for (unsigned i = 0; i < attributes.length; ++i) {
                    auto const* attribute = static_cast<GumboAttribute const*>(attributes.data[i]);
                    char_count += std::strlen(attribute->name) + std::strlen(attribute->value);
                }
                break;
            }
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                char_count += std::strlen(node->v.text.text);
                break;
            case GUMBO_NODE_DOCUMENT:
            case GUMBO_NODE_COMMENT:
                break;
            }
        },
        [](GumboNode const*) { });

    // Every node but the document is one parent's child, so node_count
    // links are enough.
    std::size_t const node_bytes = node_count * sizeof(Node);
    std::size_t const attribute_bytes = attribute_count * sizeof(Attribute);
    std::size_t const link_bytes = node_count * sizeof(Node const*);
    auto storage = std::make_unique<Storage>(node_bytes + attribute_bytes + link_bytes + char_count);
    auto* const bytes = static_cast<char*>(storage->block);
    storage->nodes = reinterpret_cast<Node*>(bytes);
    for (std::size_t i = 0; i < node_count; ++i) {
        new (storage->nodes + i) Node();
    }
    storage->attributes = reinterpret_cast<Attribute*>(bytes + node_bytes);
    for (std::size_t i = 0; i < attribute_count; ++i) {
        new (storage->attributes + i) Attribute();
    }
    storage->child_links = reinterpret_cast<Node const**>(bytes + node_bytes + attribute_bytes);
    storage->chars = bytes + node_bytes + attribute_bytes + link_bytes;

    auto const keep_chars = [&](std::string_view text) -> std::string_view {
        char* const start = storage->chars + storage->chars_used;
        if (!text.empty()) {
            std::memcpy(start, text.data(), text.size());
        }
        storage->chars_used += text.size();
        return std::string_view(start, text.size());
    };

    Node* const nodes = storage->nodes;
    std::size_t next_node = 0;
    std::size_t next_attribute = 0;
    std::size_t next_link = 0;
    std::vector<Node*> open; // The nodes being filled, innermost last.
    walk_gumbo_tree(
        output->document,
        [&](GumboNode const* source) {
            Node& node = nodes[next_node++];
            if (!open.empty()) {
                Node* parent = open.back();
                node.m_parent = parent;
                const_cast<Node const**>(parent->m_children)[parent->m_child_count++] = &node;
            }
            node.m_children = storage->child_links + next_link;
            next_link += kept_child_count(source);
            switch (source->type) {
            case GUMBO_NODE_DOCUMENT:
                node.m_kind = NodeKind::Document;
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                node.m_kind = NodeKind::Element;
                GumboElement const& element = source->v.element;
                if (element.tag == GUMBO_TAG_UNKNOWN) {
                    std::string_view const tag = keep_chars(unknown_tag_name(source));
                    node.m_tag = tag;
                } else {
                    node.m_tag = gumbo_normalized_tagname(element.tag);
                }
                node.m_attributes = storage->attributes + next_attribute;
                node.m_attribute_count = element.attributes.length;
                for (unsigned i = 0; i < element.attributes.length; ++i) {
                    auto const* attribute = static_cast<GumboAttribute const*>(element.attributes.data[i]);
                    Attribute& copy = storage->attributes[next_attribute++];
                    copy.name = keep_chars(attribute->name);
                    copy.value = keep_chars(attribute->value);
                }
                if (source == output->root) {
                    storage->root_element = &node;
                }
                break;
            }
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                node.m_kind = NodeKind::Text;
                node.m_text = keep_chars(source->v.text.text);
                break;
            case GUMBO_NODE_COMMENT:
                break;
            }
            open.push_back(&node);
        },
        [&](GumboNode const*) {
            Node* node = open.back();
            open.pop_back();
            node->m_descendant_count = static_cast<std::size_t>(nodes + next_node - node) - 1;
        });
    // The arena, and with it gumbo's whole tree, goes when this returns.
    return Document(std::move(storage));
}

std::optional<std::string_view> Node::attribute(std::string_view name) const
{
    for (Attribute const& attribute : attributes()) {
        if (attribute.name == name) {
            return attribute.value;
        }
    }
    return std::nullopt;
}

std::string text_content(Node const& node)
{
    if (node.is_text()) {
        return std::string(node.text());
    }
    std::string text;
    for (Node const& inner : node.descendants()) {
        text.append(inner.text());
    }
    return text;
}

std::string normalized_text(Node const& node)
{
    return collapse_unicode_white_space(text_content(node));
}

} // namespace quorval::html
