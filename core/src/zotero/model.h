// The one in-memory form of a Zotero library, whichever way it was read: from
// the Zotero desktop application's database or from the Zotero Web API. The
// import and the sync work only on this model; it lives for one pass and is
// never written to disk as such.
//
// Both readers keep these invariants:
// - `items` holds top-level items only, never a note or an annotation. A
//   child attachment is found only inside its parent's `attachments`; a
//   standalone attachment is an item of type "attachment" whose `attachments`
//   holds exactly one element with the item's own key.
// - Every annotation is in one place: in the `annotations` of the attachment
//   it belongs to, or, when that attachment produced no ZoteroAttachment, in
//   the `annotations` of the item that owns the attachment. An annotation
//   whose attachment belongs to no item is not kept.
// - Lists keep the order in which the source delivered them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorval::zotero {

struct ZoteroCreator {
    std::string creator_type; // Empty when the source gave none.
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    /// A single-field name; such a creator has no first and last name.
    std::optional<std::string> name;

    friend bool operator==(ZoteroCreator const&, ZoteroCreator const&) = default;
};

/// Zotero's own numbering and names ("imported_file" ...). Any other link
/// mode produces no attachment.
enum class ZoteroLinkMode : std::uint8_t {
    ImportedFile = 0,
    ImportedUrl = 1, // A saved web snapshot.
    LinkedFile = 2,
    LinkedUrl = 3,
};

/// "imported_file", "imported_url", "linked_file" or "linked_url".
[[nodiscard]] std::string_view zotero_link_mode_name(ZoteroLinkMode);
/// The link mode Zotero names so, compared exactly; nullopt for any other text.
[[nodiscard]] std::optional<ZoteroLinkMode> zotero_link_mode_from_name(std::string_view name);

/// The file sits in Zotero's storage and only the Web API file endpoint can
/// deliver it. The web reader gives every imported attachment this source.
struct RemoteFile {
    friend bool operator==(RemoteFile const&, RemoteFile const&) = default;
};
/// A linked URL.
struct WebLink {
    std::string url;
    friend bool operator==(WebLink const&, WebLink const&) = default;
};
/// A linked file that does not resolve to an existing regular file on this
/// machine: the path as Zotero stores it, trimmed.
struct MissingFile {
    std::string stored_path;
    friend bool operator==(MissingFile const&, MissingFile const&) = default;
};
/// A file on this machine: a resolved linked file, or the storage copy of
/// an imported file (local reader only).
struct LocalFile {
    std::filesystem::path path;
    friend bool operator==(LocalFile const&, LocalFile const&) = default;
};
using ZoteroFileSource = std::variant<RemoteFile, WebLink, MissingFile, LocalFile>;

/// Whether the file can be had: a local file or one the Web API delivers.
[[nodiscard]] bool has_file_source(ZoteroFileSource const&);

/// Numbered as stored; the names are the kinds' display names and feed the
/// annotation hash.
enum class ZoteroAnnotationKind : std::uint8_t {
    Highlight = 0,
    Underline = 1,
    Note = 2,
    Text = 3,
    Image = 4,
    Ink = 5,
    Annotation = 6, // Every other or missing type.
};

/// "Highlight", "Underline", "Note", "Text", "Image", "Ink" or "Annotation".
[[nodiscard]] std::string_view zotero_annotation_kind_name(ZoteroAnnotationKind);

struct ZoteroAnnotation {
    std::string key;
    /// Zotero's "annotationSortIndex"; empty when missing, never absent.
    std::string sort_index;
    std::optional<std::string> text;
    std::optional<std::string> comment;
    std::optional<std::string> color; // As Zotero stores it.
    std::optional<std::string> page_label;
    /// Zotero's JSON text with "pageIndex" and "rects", unparsed.
    std::optional<std::string> position;
    /// In the reader's form: the web's text as sent, the database's as stored.
    std::optional<std::string> date_added;
    ZoteroAnnotationKind kind = ZoteroAnnotationKind::Annotation;

    friend bool operator==(ZoteroAnnotation const&, ZoteroAnnotation const&) = default;
};

struct ZoteroAttachment {
    std::string key;
    std::vector<ZoteroAnnotation> annotations;
    std::optional<std::string> content_type;
    std::optional<std::string> filename;
    std::optional<std::string> title;
    std::optional<std::string> url;
    ZoteroFileSource source = RemoteFile {};
    ZoteroLinkMode link_mode = ZoteroLinkMode::ImportedFile;

    friend bool operator==(ZoteroAttachment const&, ZoteroAttachment const&) = default;
};

/// One top-level item with everything hanging from it.
struct ZoteroItem {
    std::string key;
    /// "users/<id>", "groups/<id>", or "local" when neither is known.
    std::string library;
    /// Zotero's type name ("journalArticle", "attachment"); "unknown" from the
    /// local reader for a type id it cannot name, empty from the web reader
    /// when the record had none.
    std::string item_type;
    std::vector<ZoteroCreator> creators;
    std::vector<std::string> tags;
    std::vector<std::string> collections; // Keys of the collections holding the item.
    std::vector<ZoteroAttachment> attachments;
    std::vector<std::string> notes; // HTML of the child notes, as stored.
    /// Annotations whose attachment produced no ZoteroAttachment.
    std::vector<ZoteroAnnotation> annotations;
    std::optional<std::string> title;
    std::optional<std::string> doi;
    std::optional<std::string> url;
    std::optional<std::string> abstract_note;
    std::optional<std::string> date;
    std::optional<std::string> publication_title;
    std::optional<std::string> conference_name;
    std::optional<std::string> proceedings_title;
    std::optional<std::string> extra;
    /// The item's "data" object exactly as the Web API sent it (member order
    /// kept); absent for items of the local reader.
    std::shared_ptr<nlohmann::ordered_json const> data_json;
    std::uint64_t version = 0;
    bool deleted = false; // In Zotero's trash.

    /// Compares `data_json` by value, not by pointer.
    friend bool operator==(ZoteroItem const&, ZoteroItem const&);
};

struct ZoteroCollection {
    std::string key;
    std::string name;
    std::vector<std::string> items; // Keys of the member items.
    std::optional<std::string> parent_key;

    friend bool operator==(ZoteroCollection const&, ZoteroCollection const&) = default;
};

struct ZoteroLibrary {
    std::vector<ZoteroItem> items;
    std::vector<ZoteroCollection> collections;

    friend bool operator==(ZoteroLibrary const&, ZoteroLibrary const&) = default;
};

} // namespace quorval::zotero
