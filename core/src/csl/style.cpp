#include "csl/style.h"

namespace quorval::csl {

void NameOptions::inherit_from(NameOptions const& outer)
{
    auto fill = [](auto& member, auto const& from) {
        if (!member && from)
            member = from;
    };
    fill(and_, outer.and_);
    fill(delimiter, outer.delimiter);
    fill(delimiter_precedes_et_al, outer.delimiter_precedes_et_al);
    fill(delimiter_precedes_last, outer.delimiter_precedes_last);
    fill(et_al_min, outer.et_al_min);
    fill(et_al_use_first, outer.et_al_use_first);
    fill(et_al_subsequent_min, outer.et_al_subsequent_min);
    fill(et_al_subsequent_use_first, outer.et_al_subsequent_use_first);
    fill(et_al_use_last, outer.et_al_use_last);
    fill(form, outer.form);
    fill(initialize, outer.initialize);
    fill(initialize_with, outer.initialize_with);
    fill(name_as_sort_order, outer.name_as_sort_order);
    fill(sort_separator, outer.sort_separator);
}

Result<Style> parse_style(std::string_view)
{
    return std::unexpected(std::string("CSL styles cannot be read yet"));
}

} // namespace quorval::csl
