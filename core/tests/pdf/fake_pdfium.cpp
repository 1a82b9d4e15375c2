// A shared library that looks like PDFium to the loader but offers only the
// library's start and end: binding it must fail on the first missing entry
// point instead of calling through a null pointer.
extern "C" {
__attribute__((visibility("default"))) void FPDF_InitLibrary();
__attribute__((visibility("default"))) void FPDF_DestroyLibrary();
}

void FPDF_InitLibrary() { }
void FPDF_DestroyLibrary() { }
