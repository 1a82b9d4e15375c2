#include "csl/text_rules.h"

namespace quorval::csl {

Node parse_rich_text(std::string_view text) { return Node::leaf(std::string(text)); }
void apply_text_case(Node&, TextCase, bool) { }
void strip_periods(Node&) { }
bool is_numeric(std::string_view) { return false; }
std::string to_roman(long long number) { return std::to_string(number); }
std::string format_page_range(std::string_view pages, std::string_view, std::string_view) { return std::string(pages); }
std::string initialize_given(std::string_view given, std::string_view, bool, bool) { return std::string(given); }

struct Collator::Impl { };
Collator::Collator(std::string_view) : m_impl(std::make_unique<Impl>()) { }
Collator::~Collator() = default;
int Collator::compare(std::string_view a, std::string_view b) const { return a.compare(b); }

} // namespace quorval::csl
