#include "export/equations.h"

#include "base/utf8.h"

#include <nlohmann/json.hpp>

namespace quorval::exporting {

CommandArgs extract_command_args(std::string_view text, std::string_view name)
{
    std::string const search = "\\" + std::string(name) + "{";
    CommandArgs out;
    std::size_t at = 0;
    while (true) {
        auto const found = text.find(search, at);
        if (found == std::string_view::npos) {
            out.text.append(text.substr(at));
            break;
        }
        out.text.append(text.substr(at, found - at));
        std::size_t const start = found + search.size();
        int depth = 1;
        std::size_t i = start;
        for (; i < text.size(); ++i) {
            if (text[i] == '{') {
                ++depth;
            } else if (text[i] == '}' && --depth == 0) {
                break;
            }
        }
        if (i >= text.size()) {
            // The argument never closes: the call stays as written.
            out.text.append(text.substr(found));
            break;
        }
        out.args.emplace_back(text.substr(start, i - start));
        at = i + 1;
    }
    return out;
}

std::vector<std::string> split_math_rows(std::string_view body)
{
    std::vector<std::string> rows;
    std::string row;
    int depth = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char const c = body[i];
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        } else if (c == '\\' && depth == 0 && i + 1 < body.size() && body[i + 1] == '\\') {
            rows.push_back(std::move(row));
            row.clear();
            ++i;
            continue;
        }
        row += c;
    }
    rows.push_back(std::move(row));
    return rows;
}

// Removes every occurrence of `word`; whether there was one.
static bool equation_remove_all(std::string& text, std::string_view word)
{
    bool found = false;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
        text.erase(at, word.size());
        found = true;
    }
    return found;
}

std::string number_math_row(EquationNumbering& numbering, std::string_view row, bool numbered)
{
    auto labels = extract_command_args(row, "label");
    auto tags = extract_command_args(labels.text, "tag");
    std::string text = std::move(tags.text);
    bool const no_number = equation_remove_all(text, "\\nonumber");
    bool const no_tag = equation_remove_all(text, "\\notag");
    auto const rest = trim_unicode_white_space(text);

    std::optional<std::string> number;
    if (!tags.args.empty()) {
        number = tags.args.front();
    } else if (numbered && !no_number && !no_tag && !rest.empty()) {
        ++numbering.counter;
        number = std::to_string(numbering.counter);
    }
    if (number && !labels.args.empty())
        numbering.labels[std::string(trim_unicode_white_space(labels.args.front()))] = *number;

    std::string out(rest);
    if (number)
        out += " \\qquad (" + *number + ")";
    return out;
}

std::optional<std::string> number_display_math(EquationNumbering& numbering, std::string_view tex)
{
    auto const trimmed = trim_unicode_white_space(tex);
    constexpr std::string_view kBegin = "\\begin{";
    if (trimmed.size() >= 7 && trimmed.starts_with(kBegin)) {
        auto const close = trimmed.find('}', kBegin.size());
        if (close != std::string_view::npos) {
            std::string name(trimmed.substr(kBegin.size(), close - kBegin.size()));
            std::string const end = "\\end{" + name + "}";
            if (trimmed.size() >= close + 1 + end.size() && trimmed.ends_with(end)) {
                auto const body = trimmed.substr(close + 1, trimmed.size() - end.size() - close - 1);
                bool const starred = name.ends_with('*');
                while (name.ends_with('*'))
                    name.pop_back();
                if (name.empty())
                    return std::nullopt;
                if (name == "equation" || name == "displaymath") {
                    bool const numbered = name == "equation" && !starred;
                    return number_math_row(numbering, trim_unicode_white_space(body), numbered);
                }
                std::string open;
                std::string shut;
                bool last_only = false;
                if (name == "multline") {
                    open = "\\begin{gathered}";
                    shut = "\\end{gathered}";
                    last_only = true;
                } else if (name == "align" || name == "flalign" || name == "alignat") {
                    open = "\\begin{" + name + "*}";
                    shut = "\\end{" + name + "*}";
                } else if (name == "gather") {
                    open = "\\begin{gathered}";
                    shut = "\\end{gathered}";
                } else if (name == "eqnarray") {
                    open = "\\begin{aligned}";
                    shut = "\\end{aligned}";
                } else {
                    return std::nullopt;
                }
                auto const rows = split_math_rows(body);
                std::string out = open;
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    bool const numbered = !starred && (!last_only || i + 1 == rows.size());
                    if (i > 0)
                        out += "\\\\";
                    out += number_math_row(numbering, rows[i], numbered);
                }
                out += shut;
                return out;
            }
        }
    }
    bool const labelled = tex.find("\\label{") != std::string_view::npos;
    if (labelled || tex.find("\\tag{") != std::string_view::npos)
        return number_math_row(numbering, tex, labelled);
    return std::nullopt;
}

void display_math_step(EquationNumbering& numbering, Json& element)
{
    if (!element.is_object())
        return;
    auto const kind = element.find("t");
    auto const content = element.find("c");
    if (kind == element.end() || *kind != "Math" || content == element.end() || !content->is_array()
        || content->size() != 2)
        return;
    auto const& math_kind = (*content)[0];
    if (!math_kind.is_object() || !(*content)[1].is_string())
        return;
    // Compared as a JSON value: a kind that is not text is simply not display math.
    auto const math_tag = math_kind.find("t");
    if (math_tag == math_kind.end() || *math_tag != "DisplayMath")
        return;
    if (auto numbered = number_display_math(numbering, (*content)[1].get_ref<std::string const&>()))
        (*content)[1] = std::move(*numbered);
}

} // namespace quorval::exporting
