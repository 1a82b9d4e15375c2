// The PDF engine status, PDF text and OCR commands: the library commands' bodies.
#pragma once

namespace quorval {

class AreaSetup;

void register_pdf_text_commands(AreaSetup& setup);

} // namespace quorval
