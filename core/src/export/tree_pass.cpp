#include "export/tree_pass.h"

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "export/source_prep.h"
#include "pdf/text.h"
#include "platform/path_guard.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <system_error>
#include <utility>

namespace quorval::exporting {

namespace fs = std::filesystem;

// File-local helpers carry a "tree_" prefix: unity builds put this file in
// one translation unit with the other export sources.

// The element's kind ("Link", "Str", ...), or empty for a value that is not
// a Pandoc element.
static std::string_view tree_element_kind(Json const& value)
{
    if (!value.is_object())
        return {};
    auto const kind = value.find("t");
    if (kind == value.end() || !kind->is_string())
        return {};
    return kind->get_ref<std::string const&>();
}

// The element's contents when they are an array, as every element this pass
// changes has them; nullptr otherwise, and the element stays as it is.
static Json* tree_contents(Json& element)
{
    auto const contents = element.find("c");
    return contents != element.end() && contents->is_array() ? &*contents : nullptr;
}

static Json const* tree_contents(Json const& element)
{
    auto const contents = element.find("c");
    return contents != element.end() && contents->is_array() ? &*contents : nullptr;
}

// The text member `index` of an array, or nullptr.
static std::string const* tree_text_at(Json const& array, std::size_t index)
{
    if (!array.is_array() || index >= array.size() || !array[index].is_string())
        return nullptr;
    return &array[index].get_ref<std::string const&>();
}

static Json tree_empty_attr()
{
    return Json::array({ "", Json::array(), Json::array() });
}

static Json tree_text_element(std::string text)
{
    return Json { { "t", "Str" }, { "c", std::move(text) } };
}

// The list at `index` of the element's contents, moved out: the element is
// about to be dropped, and a move keeps a deep list from being copied. A
// missing list, or one that is not an array, gives nothing.
static std::vector<Json> tree_take_list(Json& element, std::size_t index)
{
    auto* contents = tree_contents(element);
    if (contents == nullptr || index >= contents->size() || !(*contents)[index].is_array())
        return {};
    return std::move((*contents)[index].get_ref<Json::array_t&>());
}

// Where the attribute triple sits in an element of this kind; nullopt for
// kinds without one.
static std::optional<std::size_t> tree_attr_index(std::string_view kind)
{
    if (kind == "Header")
        return 1;
    for (std::string_view const with_attr : { "Div", "Span", "Code", "Link", "Table", "Image", "Figure", "CodeBlock" }) {
        if (kind == with_attr)
            return 0;
    }
    return std::nullopt;
}

// Replaces the attribute triple at `index` by `attr` when the element has
// one there; a malformed element stays as it is.
static void tree_set_attr(Json& element, std::size_t index, Json attr)
{
    auto* contents = tree_contents(element);
    if (contents != nullptr && index < contents->size() && (*contents)[index].is_array())
        (*contents)[index] = std::move(attr);
}

// The value of the first key-value pair of the triple whose key is `key`
// and whose value is a text.
static std::optional<std::string_view> tree_attr_pair(Json const& attr, std::string_view key)
{
    if (!attr.is_array() || attr.size() < 3 || !attr[2].is_array())
        return std::nullopt;
    for (auto const& pair : attr[2]) {
        auto const* name = tree_text_at(pair, 0);
        auto const* value = tree_text_at(pair, 1);
        if (name != nullptr && value != nullptr && *name == key)
            return *value;
    }
    return std::nullopt;
}

// A path as text for the tree: Pandoc reads the tree as JSON, which holds
// UTF-8 only, so bytes of the working folder that are not UTF-8 are replaced.
static std::string tree_path_text(fs::path const& path)
{
    return utf8_lossy(path.native());
}

static std::string tree_percent_decode(std::string_view url)
{
    return utf8_lossy(percent_decode(url));
}

static bool tree_is_file(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::status(path, error);
    // Only a regular file: a FIFO or a device named like a figure would
    // block the PDF renderer or Pandoc forever.
    return !error && fs::is_regular_file(status);
}

// The file one text of an image URL names, trying the usual figure
// extensions when the text has none.
static std::optional<fs::path> tree_existing_image(fs::path const& work_dir, std::string_view text)
{
    // Every system call stops at a NUL byte, so such a text would name a
    // different file than it says.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    fs::path const written(text);
    auto const path = written.is_absolute() ? written : work_dir / written;
    if (tree_is_file(path))
        return path;
    if (export_file_extension(path))
        return std::nullopt;
    for (std::string_view const extension : { ".pdf", ".png", ".jpg", ".jpeg", ".svg", ".eps" }) {
        auto with = path;
        with += extension;
        if (tree_is_file(with))
            return with;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_image_path(fs::path const& work_dir, std::string_view url)
{
    if (auto found = tree_existing_image(work_dir, url))
        return found;
    auto const decoded = tree_percent_decode(url);
    if (decoded != url)
        return tree_existing_image(work_dir, decoded);
    return std::nullopt;
}

Result<void> pdf_figure_to_png(fs::path const& pdf, fs::path const& png)
{
    auto const written = pdf::pdf_image_for_export(pdf, 200, png);
    if (!written)
        return std::unexpected(written.error());
    if (!*written)
        return std::unexpected(std::string("empty PDF"));
    return {};
}

bool is_local_markdown_link(std::string_view url)
{
    if (url.empty() || url.starts_with('#') || url.find("://") != std::string_view::npos || url.starts_with("mailto:"))
        return false;
    auto const file = url.substr(0, url.find('#'));
    return !file.empty() && text::ascii_lower(file).ends_with(".md");
}

std::string inline_plain_text(Json const& inlines)
{
    std::string text;
    if (!inlines.is_array())
        return text;
    // An explicit stack instead of recursion: emphasis nested thousands deep
    // in a hostile document must not exhaust the thread's stack.
    std::vector<std::pair<Json const*, std::size_t>> lists { { &inlines, 0 } };
    while (!lists.empty()) {
        auto& [list, next] = lists.back();
        if (next >= list->size()) {
            lists.pop_back();
            continue;
        }
        auto const& element = (*list)[next++];
        auto const kind = tree_element_kind(element);
        auto const* contents = kind.empty() ? nullptr : tree_contents(element);
        if (kind == "Str") {
            auto const found = element.find("c");
            if (found != element.end() && found->is_string())
                text += found->get_ref<std::string const&>();
        } else if (kind == "Space" || kind == "SoftBreak" || kind == "LineBreak") {
            text += ' ';
        } else if (kind == "Math" || kind == "Code") {
            if (contents != nullptr) {
                if (auto const* inner = tree_text_at(*contents, 1))
                    text += *inner;
            }
        } else if (kind == "Emph" || kind == "Strong" || kind == "Underline" || kind == "Strikeout"
            || kind == "SmallCaps" || kind == "Superscript" || kind == "Subscript") {
            if (contents != nullptr)
                lists.emplace_back(contents, 0);
        } else if (kind == "Span" || kind == "Link" || kind == "Quoted") {
            if (contents != nullptr && contents->size() > 1 && (*contents)[1].is_array())
                lists.emplace_back(&(*contents)[1], 0);
        }
    }
    return text;
}

bool attr_has_class(Json const& attr, std::string_view name)
{
    if (!attr.is_array() || attr.size() < 2 || !attr[1].is_array())
        return false;
    for (auto const& each : attr[1]) {
        if (each.is_string() && each.get_ref<std::string const&>() == name)
            return true;
    }
    return false;
}

std::optional<std::string> attr_reference_type(Json const& attr)
{
    if (auto const type = tree_attr_pair(attr, "reference-type"))
        return std::string(*type);
    return std::nullopt;
}

void walk_pandoc_tree(Json& root, TreeStep const& step)
{
    if (!root.is_structured())
        return;
    // One frame per open object or array, so nesting depth costs heap, not
    // stack. An array whose elements get replaced is rebuilt into a new list
    // as the walk goes, so a long list with many replacements stays linear.
    struct Frame {
        Json* value;
        Json::iterator member {}; // Objects: the next member to walk.
        std::size_t index = 0;    // Arrays: the element being walked or stepped.
        bool inside_walked = false;
        std::optional<Json::array_t> rebuilt {};
    };
    auto frame_for = [](Json& value) {
        Frame frame { &value };
        if (value.is_object())
            frame.member = value.begin();
        return frame;
    };
    std::vector<Frame> stack;
    stack.push_back(frame_for(root));
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.value->is_object()) {
            if (top.member == top.value->end()) {
                stack.pop_back();
                continue;
            }
            auto& child = top.member.value();
            ++top.member;
            if (child.is_structured())
                stack.push_back(frame_for(child));
            continue;
        }
        auto& elements = top.value->get_ref<Json::array_t&>();
        if (top.index == elements.size()) {
            if (top.rebuilt)
                elements = std::move(*top.rebuilt);
            stack.pop_back();
            continue;
        }
        auto& child = elements[top.index];
        if (!top.inside_walked) {
            top.inside_walked = true;
            if (child.is_structured()) {
                stack.push_back(frame_for(child));
                continue;
            }
        }
        top.inside_walked = false;
        auto answer = step(child);
        if (answer && !top.rebuilt) {
            top.rebuilt.emplace();
            top.rebuilt->reserve(elements.size() + answer->size());
            for (std::size_t i = 0; i < top.index; ++i)
                top.rebuilt->push_back(std::move(elements[i]));
        }
        if (answer) {
            for (auto& value : *answer)
                top.rebuilt->push_back(std::move(value));
        } else if (top.rebuilt) {
            top.rebuilt->push_back(std::move(child));
        }
        ++top.index;
    }
}

void collect_element_ids(ElementIds& ids, Json const& element)
{
    auto const at = tree_attr_index(tree_element_kind(element));
    if (!at)
        return;
    auto const* contents = tree_contents(element);
    if (contents == nullptr || *at >= contents->size())
        return;
    if (auto const* id = tree_text_at((*contents)[*at], 0); id != nullptr && !id->empty())
        ids.emplace(*id);
}

// The citation element Pandoc's citeproc resolves against the bibliography
// the export writes; the text stands in until it does.
static Json tree_citation_element(std::string const& key)
{
    Json citation = {
        { "citationId", key },
        { "citationPrefix", Json::array() },
        { "citationSuffix", Json::array() },
        { "citationMode", { { "t", "NormalCitation" } } },
        { "citationNoteNum", 0 },
        { "citationHash", 0 },
    };
    return Json { { "t", "Cite" },
        { "c", Json::array({ Json::array({ std::move(citation) }), Json::array({ tree_text_element("[@" + key + "]") }) }) } };
}

static StepAnswer tree_rewrite_link(TreePassState& state, Json& link)
{
    auto* contents = tree_contents(link);
    if (contents == nullptr)
        return std::nullopt;
    Json const no_attr; // Null: no classes and no pairs.
    auto const& attr = contents->empty() ? no_attr : (*contents)[0];

    if (auto const label = tree_attr_pair(attr, "reference")) {
        if (auto const number = state.numbering.labels.find(*label); number != state.numbering.labels.end()) {
            auto const type = tree_attr_pair(attr, "reference-type");
            auto text = type == "eqref" ? "(" + number->second + ")" : number->second;
            return std::vector<Json> { tree_text_element(std::move(text)) };
        }
    }

    std::string_view url;
    if (contents->size() > 2) {
        if (auto const* target = tree_text_at((*contents)[2], 0))
            url = *target;
    }
    constexpr std::string_view kPaperPrefix = "ov://paper/";
    if (url.size() > 10 && url.starts_with(kPaperPrefix)) {
        auto const rest = url.substr(kPaperPrefix.size());
        auto const paper_id = rest.substr(0, rest.find_first_of("/?#"));
        auto const key = state.context.cite_keys.find(paper_id);
        if (key == state.context.cite_keys.end())
            return tree_take_list(link, 1);
        ++state.citation_count;
        auto replacement = tree_take_list(link, 1);
        replacement.push_back(Json { { "t", "Space" } });
        replacement.push_back(tree_citation_element(key->second));
        return replacement;
    }

    bool const leads_nowhere = url.starts_with("ov://") || attr_has_class(attr, "wikilink")
        || (url.starts_with('#') && !state.ids.contains(url.substr(1))) || is_local_markdown_link(url);
    if (leads_nowhere)
        return tree_take_list(link, 1);
    if (state.context.format == ExportFormat::Markdown)
        tree_set_attr(link, 0, tree_empty_attr());
    return std::nullopt;
}

Result<fs::path> admit_local_file(TreePassState& state, fs::path const& file)
{
    auto const resolved = QV_TRY(platform::guard_protected_path(file, platform::FollowFinalLink::Yes,
        platform::GuardedUse::Open, state.context.env));
    QV_TRY(platform::refuse_pseudo_file_system(resolved));
    if (state.context.staging_dir.empty())
        return std::unexpected(std::string("no staging folder to copy it into"));
    if (!tree_is_file(resolved))
        return std::unexpected(std::string("not a regular file"));
    if (auto const found = state.staged.find(resolved); found != state.staged.end())
        return found->second;
    // The copy keeps the extension: Pandoc and Typst tell an image's kind
    // and a bibliography's format by it.
    auto staged = state.context.staging_dir / ("file-" + std::to_string(state.staged.size() + 1));
    staged += resolved.extension();
    std::error_code error;
    if (!fs::copy_file(resolved, staged, fs::copy_options::none, error))
        return std::unexpected(error.message());
    state.staged.emplace(resolved, staged);
    return staged;
}

// A local file the guard refuses is left out, and the user told why.
static void tree_note_refusal(TreePassState& state, std::string const& url, std::string const& reason)
{
    state.refused_files.insert(url + ": " + reason);
}

static bool tree_pdf_can_hold(std::string_view extension)
{
    for (std::string_view const accepted : { "png", "jpg", "jpeg", "gif", "svg", "webp", "pdf" }) {
        if (extension == accepted)
            return true;
    }
    return false;
}

static StepAnswer tree_rewrite_image(TreePassState& state, Json& image)
{
    auto const& context = state.context;
    if (context.format == ExportFormat::Markdown)
        tree_set_attr(image, 0, tree_empty_attr());
    auto* contents = tree_contents(image);
    if (contents == nullptr || contents->size() < 3)
        return std::nullopt;
    auto* target = &(*contents)[2];
    auto const* written = tree_text_at(*target, 0);
    if (written == nullptr || written->empty() || written->starts_with("data:"))
        return std::nullopt;
    std::string const url = *written;
    // Pandoc reads a file: address as the file it names, past every check
    // here; such an image is left out.
    if (text::ascii_lower(url).starts_with("file:")) {
        tree_note_refusal(state, url, "export reads no file: addresses");
        return tree_take_list(image, 1);
    }
    if (url.find("://") != std::string::npos)
        return std::nullopt;

    auto found = resolve_image_path(context.work_dir, url);
    if (!found) {
        // Left in, a relative URL would be looked for again by Pandoc, from
        // folders this pass never checked.
        state.missing_images.insert(url);
        return tree_take_list(image, 1);
    }
    auto admitted = admit_local_file(state, *found);
    if (!admitted) {
        tree_note_refusal(state, url, admitted.error());
        return tree_take_list(image, 1);
    }
    auto file = std::move(*admitted);
    if (context.convert_pdf_figures && text::ascii_lower(export_file_extension(file).value_or("")) == "pdf") {
        ++state.pdf_figures;
        auto png = context.staging_dir / ("figure-" + std::to_string(state.pdf_figures) + ".png");
        // The engine's reason stays out of the warning: the user can act on
        // which figure failed, not on PDFium's wording.
        if (pdf_figure_to_png(file, png))
            file = std::move(png);
        else
            state.failed_pdf_figures.insert(url);
    }

    auto const extension = text::ascii_lower(export_file_extension(file).value_or(""));
    if (context.format == ExportFormat::Pdf) {
        if (!tree_pdf_can_hold(extension)) {
            state.images_pdf_cannot_hold.insert(url);
            return tree_take_list(image, 1);
        }
    } else if ((extension == "eps" || extension == "ps") && context.format != ExportFormat::Latex) {
        state.eps_figures.insert(url);
    }
    (*target)[0] = tree_path_text(file);
    return std::nullopt;
}

// Whether raw HTML is no more than one bare tag ("<br>", "</sup>"): without
// attributes it names no file, while anything else may ("<img src>", a style
// with url(), a script), and HTML output embeds what it names.
static bool tree_is_bare_html_tag(std::string_view html)
{
    auto const text = trim_unicode_white_space(html);
    if (text.size() < 3 || text.front() != '<' || text.back() != '>')
        return false;
    auto name = text.substr(1, text.size() - 2);
    if (name.starts_with('/'))
        name.remove_prefix(1);
    if (name.ends_with('/'))
        name.remove_suffix(1);
    if (name.empty())
        return false;
    for (char const c : name) {
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9'))
            return false;
    }
    // Their contents are read as CSS or a script, which can name files.
    auto const lower = text::ascii_lower(name);
    return lower != "style" && lower != "script";
}

static StepAnswer tree_rewrite_raw(TreePassState& state, Json& raw)
{
    if (state.context.format != ExportFormat::Html)
        return std::nullopt;
    auto const* contents = tree_contents(raw);
    auto const* format = contents == nullptr ? nullptr : tree_text_at(*contents, 0);
    if (format == nullptr)
        return std::vector<Json> {};
    auto const lower = text::ascii_lower(*format);
    if (lower != "html" && lower != "html4" && lower != "html5")
        return std::nullopt;
    auto const* html = tree_text_at(*contents, 1);
    if (html != nullptr && tree_is_bare_html_tag(*html))
        return std::nullopt;
    state.dropped_raw_html = true;
    return std::vector<Json> {};
}

StepAnswer rewrite_element(TreePassState& state, Json& element)
{
    std::string const kind(tree_element_kind(element));
    bool const markdown = state.context.format == ExportFormat::Markdown;
    if (kind == "RawInline" || kind == "RawBlock")
        return tree_rewrite_raw(state, element);
    if (kind == "Cite") {
        ++state.citation_count;
    } else if (kind == "Link") {
        return tree_rewrite_link(state, element);
    } else if (kind == "Image") {
        return tree_rewrite_image(state, element);
    } else if (kind == "Div") {
        if (markdown)
            return tree_take_list(element, 1);
    } else if (kind == "Span") {
        auto const* contents = tree_contents(element);
        // Highlights stay spans: Pandoc's Markdown writer turns the class
        // "mark" into ==text==, and without the wrapper the highlight is lost.
        if (markdown && !(contents != nullptr && !contents->empty() && attr_has_class((*contents)[0], "mark")))
            return tree_take_list(element, 1);
    } else if (kind == "Header") {
        if (markdown)
            tree_set_attr(element, 1, tree_empty_attr());
    } else if (kind == "Table" || kind == "Figure") {
        if (markdown)
            tree_set_attr(element, 0, tree_empty_attr());
    } else if (kind == "CodeBlock") {
        auto* contents = tree_contents(element);
        if (contents == nullptr || contents->empty())
            return std::nullopt;
        auto const& attr = (*contents)[0];
        if (attr_has_class(attr, "math")) {
            auto const* tex = tree_text_at(*contents, 1);
            if (tex == nullptr)
                return std::nullopt;
            Json math = { { "t", "Math" }, { "c", Json::array({ Json { { "t", "DisplayMath" } }, *tex }) } };
            return std::vector<Json> { Json { { "t", "Para" }, { "c", Json::array({ std::move(math) }) } } };
        }
        if (markdown && attr.is_array()) {
            auto classes = attr.size() > 1 && attr[1].is_array() ? attr[1] : Json::array();
            tree_set_attr(element, 0, Json::array({ "", std::move(classes), Json::array() }));
        }
    }
    return std::nullopt;
}

// Takes the bibliography out of the metadata and answers the files it names
// that exist, adding a warning for each that does not.
static std::vector<fs::path> tree_take_bibliographies(Json& document, TreePassState& state,
    std::vector<std::string>& warnings)
{
    auto const& work_dir = state.context.work_dir;
    std::vector<fs::path> files;
    if (!document.is_object())
        return files;
    auto const meta = document.find("meta");
    if (meta == document.end() || !meta->is_object())
        return files;
    auto const found = meta->find("bibliography");
    if (found == meta->end())
        return files;
    Json value = std::move(found.value());
    meta->erase("bibliography");

    std::vector<Json const*> items;
    if (tree_element_kind(value) == "MetaList") {
        if (auto const* contents = tree_contents(value)) {
            for (auto const& item : *contents)
                items.push_back(&item);
        }
    } else {
        items.push_back(&value);
    }
    for (auto const* item : items) {
        auto const kind = tree_element_kind(*item);
        std::string text;
        if (kind == "MetaString") {
            if (auto const contents = item->find("c"); contents != item->end() && contents->is_string())
                text = contents->get_ref<std::string const&>();
        } else if (kind == "MetaInlines") {
            if (auto const contents = item->find("c"); contents != item->end())
                text = inline_plain_text(*contents);
        }
        std::string_view rest = text;
        while (true) {
            auto const comma = rest.find(',');
            auto const name = trim_unicode_white_space(rest.substr(0, comma));
            if (!name.empty()) {
                fs::path path(name);
                if (!export_file_extension(path))
                    path += ".bib";
                if (!path.is_absolute())
                    path = work_dir / path;
                if (name.find('\0') == std::string_view::npos && tree_is_file(path)) {
                    if (auto admitted = admit_local_file(state, path))
                        files.push_back(std::move(*admitted));
                    else
                        warnings.push_back("Left out the bibliography file " + std::string(name) + ": "
                            + admitted.error() + ".");
                } else {
                    warnings.push_back("Couldn't find the bibliography file " + std::string(name) + ".");
                }
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return files;
}

// The file name an image URL shows in a warning: its last part, or the whole
// URL when it ends without one.
static std::string tree_image_file_name(std::string const& url)
{
    auto name = fs::path(url).filename().native();
    return name.empty() ? url : name;
}

TreePassResult pandoc_tree_pass(Json& document, TreePassContext const& context)
{
    TreePassState state(context);
    if (document.is_object()) {
        if (auto const blocks = document.find("blocks"); blocks != document.end()) {
            walk_pandoc_tree(*blocks, [&](Json& element) -> StepAnswer {
                // A math kind whose "t" is not a text makes the numbering's
                // JSON access throw; such an element is malformed and stays.
                try {
                    display_math_step(state.numbering, element);
                } catch (nlohmann::json::exception const&) {
                }
                return std::nullopt;
            });
            walk_pandoc_tree(*blocks, [&](Json& element) -> StepAnswer {
                collect_element_ids(state.ids, element);
                return std::nullopt;
            });
            walk_pandoc_tree(*blocks, [&](Json& element) { return rewrite_element(state, element); });
        }
        if (auto const meta = document.find("meta"); meta != document.end() && meta->is_object()) {
            // Pandoc reads these files itself: a style sheet HTML output
            // embeds, a citation style, abbreviations. The export names its
            // own on the command line.
            for (std::string_view const key : { "css", "csl", "citation-abbreviations" })
                meta->erase(std::string(key));
            // Images and raw HTML in the metadata (a title, header-includes)
            // reach the output as those in the blocks do.
            walk_pandoc_tree(*meta, [&](Json& element) -> StepAnswer {
                auto const kind = tree_element_kind(element);
                if (kind == "Image" || kind == "RawInline" || kind == "RawBlock")
                    return rewrite_element(state, element);
                return std::nullopt;
            });
        }
    }

    TreePassResult result;
    result.citation_count = state.citation_count;
    for (auto const& url : state.missing_images)
        result.warnings.push_back("Couldn't find the image " + url + ".");
    for (auto const& url : state.eps_figures)
        result.warnings.push_back(url + " is an EPS figure, which this format can't show.");
    for (auto const& url : state.images_pdf_cannot_hold)
        result.warnings.push_back("The image " + tree_image_file_name(url) + " is in a format the PDF can't hold, so it was left out.");
    for (auto const& url : state.failed_pdf_figures)
        result.warnings.push_back("Couldn't turn the PDF figure " + url + " into an image.");
    for (auto const& refusal : state.refused_files)
        result.warnings.push_back("Left out the file " + refusal + ".");
    if (state.dropped_raw_html)
        result.warnings.emplace_back("Raw HTML that could name files was left out of the HTML.");
    result.bibliographies = tree_take_bibliographies(document, state, result.warnings);
    return result;
}

} // namespace quorval::exporting
