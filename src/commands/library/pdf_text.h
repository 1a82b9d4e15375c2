// The PDF engine status, PDF text and OCR commands: the library commands' bodies.
#pragma once

namespace quorval {

class Dispatcher;

void register_pdf_text_commands(Dispatcher& dispatcher);

} // namespace quorval
