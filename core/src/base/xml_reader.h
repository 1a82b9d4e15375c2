// A streaming XML reader over expat for the XML inside documents. It never
// reads a DTD or an outside entity, stops at any entity declaration, and
// resolves only the predefined and numeric references: a piece of character
// data holding any other reference (an HTML entity such as &nbsp;) is dropped
// whole and the reading goes on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::xml {

/// Attributes of a start tag as written (prefix included), values with
/// their references resolved.
using XmlAttributes = std::vector<std::pair<std::string_view, std::string_view>>;

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    /// A start tag, or a self-closing tag (`empty`). Names are as written,
    /// prefix included ("w:t").
    virtual void start(std::string_view name, XmlAttributes const& attributes, bool empty) = 0;
    /// An end tag; after a self-closing tag's start, its end with `empty` set.
    virtual void end(std::string_view name, bool empty) = 0;
    /// One piece of character data: all text between two pieces of markup
    /// (tags, comments, CDATA sections, processing instructions), references
    /// resolved. A piece whose references cannot all be resolved never arrives.
    virtual void text(std::string_view text) = 0;
    /// The content of a CDATA section, as it stands.
    virtual void cdata(std::string_view) { }
};

/// Streams the events of `xml` to `handler` until the end of the input or
/// the first XML error (an entity declaration counts as one). False on an
/// error, whose description goes to `error` when given ("mismatched tag at
/// line 3, column 7"); what was delivered before it stays delivered.
bool read_xml(std::string_view xml, XmlHandler& handler, std::string* error = nullptr);

} // namespace quorval::xml
