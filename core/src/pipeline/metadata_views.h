// The few facts of a paper the per-paper job matches against outside
// sources: five fields of `metadata.yaml` (seven for the OpenAlex stage), and
// the author names of a cached OpenAlex work for filling in missing authors.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::pipeline {

/// The job's narrow view of `metadata.yaml`. The default value is the empty
/// view the job goes on with when the file cannot be read.
struct PaperMeta {
    std::optional<std::string> title;
    std::optional<std::string> doi;
    std::vector<std::string> authors;
    std::optional<std::string> published;
    std::optional<std::string> updated;

    friend bool operator==(PaperMeta const&, PaperMeta const&) = default;
};

/// The text of the folder's `metadata.yaml`, which the Crossref and OpenAlex
/// stages cannot go on without: "read metadata.yaml: <reason>" when it is
/// missing, cannot be read or is not UTF-8.
[[nodiscard]] Result<std::string> read_metadata_yaml_text(std::filesystem::path const& paper_folder);

/// Reads the view from the text of a `metadata.yaml`. Other keys are skipped
/// whatever they hold. A text field that is YAML null is absent; any other
/// scalar keeps the text it was written with ("2023-05-01" stays text). An
/// `authors` key with nothing after it is an empty list. Errors, which give
/// no partial view: text that is not YAML, a text field holding a list or a
/// mapping, `authors` that is not a list of scalars, one of the five keys
/// given twice ("duplicate field ..."), and a document that is neither a
/// mapping nor a list. A list document is read by position in field order;
/// missing trailing items take their defaults, extra ones are an error. An
/// empty document is the empty view.
[[nodiscard]] Result<PaperMeta> parse_paper_meta(std::string_view yaml_text);

/// The OpenAlex stage's wider view of `metadata.yaml`: the five fields of
/// PaperMeta and the two that may hold the paper's arXiv id. A list document
/// is read by position in the order of the members here.
struct OpenAlexPaperMeta {
    std::optional<std::string> arxiv_id;
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> doi;
    std::vector<std::string> authors;
    std::optional<std::string> published;
    std::optional<std::string> updated;

    friend bool operator==(OpenAlexPaperMeta const&, OpenAlexPaperMeta const&) = default;
};

/// Reads the OpenAlex view by the rules of parse_paper_meta.
[[nodiscard]] Result<OpenAlexPaperMeta> parse_openalex_paper_meta(std::string_view yaml_text);

/// The names of an OpenAlex work's `authorships` array, in its order: each
/// element's `author.display_name` trimmed of Unicode white space. Elements
/// without such a string, or whose name is blank, are skipped; anything that
/// is not an array gives an empty list.
[[nodiscard]] std::vector<std::string> openalex_work_author_names(Json const& authorships);

} // namespace quorval::pipeline
