// An arXiv HTML version as LaTeXML writes it, for tests of its reader and
// of the stages that fetch it: a title, the abstract, one section, and a
// bibliography of two items, the first with an arXiv link.
#pragma once

#include <string>
#include <string_view>

namespace quorval::test {

inline std::string latexml_page(std::string_view title, std::string_view abstract, std::string_view paragraph)
{
    return R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"/><title>)" + std::string(title)
        + R"(</title></head>
<body><div class="ltx_page_main"><div class="ltx_page_content"><article class="ltx_document ltx_authors_1line">
<h1 class="ltx_title ltx_title_document">)"
        + std::string(title) + R"(</h1>
<div class="ltx_abstract"><h6 class="ltx_title ltx_title_abstract">Abstract</h6>
<p class="ltx_p" id="id1.id1">)"
        + std::string(abstract) + R"(</p></div>
<section class="ltx_section" id="S1"><h2 class="ltx_title ltx_title_section"><span class="ltx_tag ltx_tag_section">1 </span>Introduction</h2>
<div class="ltx_para" id="S1.p1"><p class="ltx_p">)"
        + std::string(paragraph) + R"(</p></div></section>
<section class="ltx_bibliography" id="bib"><h2 class="ltx_title ltx_title_bibliography">References</h2>
<ul class="ltx_biblist">
<li class="ltx_bibitem" id="bib.bib1"><span class="ltx_tag ltx_role_refnum ltx_tag_bibitem">[1]</span>
<span class="ltx_bibblock">A. Vaswani and N. Shazeer.</span>
<span class="ltx_bibblock">Attention is all you need.</span>
<span class="ltx_bibblock"><a href="https://arxiv.org/abs/1706.03762" class="ltx_ref ltx_href">arXiv:1706.03762</a>, 2017.</span></li>
<li class="ltx_bibitem" id="bib.bib2"><span class="ltx_tag ltx_role_refnum ltx_tag_bibitem">[2]</span>
<span class="ltx_bibblock">K. He.</span><span class="ltx_bibblock">Deep residual learning.</span>
<span class="ltx_bibblock">In CVPR, 2016.</span></li>
</ul></section></article></div></div></body></html>)";
}

} // namespace quorval::test
