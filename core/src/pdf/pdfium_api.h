// The part of PDFium's C interface that the program binds at run time, in our
// own declarations: the opaque handle types, the few structures and constants
// the PDF code passes, and PdfiumApi, a table of pointers to the library's
// entry points under PDFium's own names. Only the PDF code includes this
// header; the rest of the program sees pdf/pdfium.h.
#pragma once

#include <cstddef>

namespace quorval::pdf {

// Handles are pointers to types PDFium never shows; distinct incomplete
// types keep a page from being passed where a document belongs.
using FPDF_DOCUMENT = struct FpdfDocumentOpaque*;
using FPDF_PAGE = struct FpdfPageOpaque*;
using FPDF_TEXTPAGE = struct FpdfTextPageOpaque*;
using FPDF_BITMAP = struct FpdfBitmapOpaque*;

using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;
/// A NUL-terminated byte string (a password, a metadata key).
using FPDF_BYTESTRING = char const*;

/// A 2-D transformation matrix: x' = a*x + c*y + e, y' = b*x + d*y + f.
struct FS_MATRIX {
    float a;
    float b;
    float c;
    float d;
    float e;
    float f;
};

/// A rectangle in page points; PDFium keeps top above bottom.
struct FS_RECTF {
    float left;
    float top;
    float right;
    float bottom;
};

/// How PDFium reads a document the caller opened: m_GetBlock copies `size`
/// bytes from `position` into `buffer` and returns nonzero on success. PDFium
/// copies the structure but keeps m_Param, so what it points to must live as
/// long as the document.
struct FPDF_FILEACCESS {
    unsigned long m_FileLen;
    int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
    void* m_Param;
};

/// FPDF_GetLastError's codes.
inline constexpr unsigned long FPDF_ERR_SUCCESS = 0;
inline constexpr unsigned long FPDF_ERR_UNKNOWN = 1;
inline constexpr unsigned long FPDF_ERR_FILE = 2;
inline constexpr unsigned long FPDF_ERR_FORMAT = 3;
inline constexpr unsigned long FPDF_ERR_PASSWORD = 4;
inline constexpr unsigned long FPDF_ERR_SECURITY = 5;
inline constexpr unsigned long FPDF_ERR_PAGE = 6;

/// Pixel formats of FPDFBitmap_CreateEx. BGRA is 4 bytes per pixel, blue first.
inline constexpr int FPDFBitmap_Gray = 1;
inline constexpr int FPDFBitmap_BGR = 2;
inline constexpr int FPDFBitmap_BGRx = 3;
inline constexpr int FPDFBitmap_BGRA = 4;

/// Flags of FPDF_RenderPageBitmap.
inline constexpr int FPDF_ANNOT = 0x01;
inline constexpr int FPDF_LCD_TEXT = 0x02;
inline constexpr int FPDF_NO_NATIVETEXT = 0x04;
inline constexpr int FPDF_GRAYSCALE = 0x08;
inline constexpr int FPDF_REVERSE_BYTE_ORDER = 0x10;
inline constexpr int FPDF_PRINTING = 0x800;

// Every entry point the program calls, bound by name when a library is
// loaded; a library that lacks one of them is not used. Keep this list and
// the members of PdfiumApi in step (a static_assert in pdfium.cpp counts them).
#define QV_PDFIUM_ENTRY_POINTS(X)  \
    X(FPDF_InitLibrary)            \
    X(FPDF_DestroyLibrary)         \
    X(FPDF_GetLastError)           \
    X(FPDF_LoadCustomDocument)     \
    X(FPDF_LoadMemDocument64)      \
    X(FPDF_CloseDocument)          \
    X(FPDF_GetMetaText)            \
    X(FPDF_GetPageCount)           \
    X(FPDF_LoadPage)               \
    X(FPDF_ClosePage)              \
    X(FPDF_GetPageWidthF)          \
    X(FPDF_GetPageHeightF)         \
    X(FPDFPage_GetMediaBox)        \
    X(FPDF_GetPageBoundingBox)     \
    X(FPDFPage_GetRotation)        \
    X(FPDFText_LoadPage)           \
    X(FPDFText_ClosePage)          \
    X(FPDFText_CountChars)         \
    X(FPDFText_GetUnicode)         \
    X(FPDFText_GetBoundedText)     \
    X(FPDFText_GetLooseCharBox)    \
    X(FPDFText_GetFontSize)        \
    X(FPDFText_GetMatrix)          \
    X(FPDFBitmap_CreateEx)         \
    X(FPDFBitmap_FillRect)         \
    X(FPDFBitmap_GetBuffer)        \
    X(FPDFBitmap_GetStride)        \
    X(FPDFBitmap_Destroy)          \
    X(FPDF_RenderPageBitmap)

/// The bound entry points of one loaded library. Valid only inside the scope
/// that loaded it (pdf/pdfium.h).
struct PdfiumApi {
    void (*FPDF_InitLibrary)();
    void (*FPDF_DestroyLibrary)();
    /// The error of the last failed document load (FPDF_ERR_*).
    unsigned long (*FPDF_GetLastError)();

    /// Null on failure; FPDF_GetLastError tells why. `password` may be null.
    FPDF_DOCUMENT (*FPDF_LoadCustomDocument)(FPDF_FILEACCESS* access, FPDF_BYTESTRING password);
    /// The bytes must outlive the document.
    FPDF_DOCUMENT (*FPDF_LoadMemDocument64)(void const* data, std::size_t size, FPDF_BYTESTRING password);
    void (*FPDF_CloseDocument)(FPDF_DOCUMENT document);
    /// Writes the value of an information-dictionary key as UTF-16LE with a
    /// two-byte terminator and returns the bytes it needs (2 for a missing
    /// key); writes nothing when `length` is too small.
    unsigned long (*FPDF_GetMetaText)(FPDF_DOCUMENT document, FPDF_BYTESTRING key, void* buffer,
                                      unsigned long length);
    int (*FPDF_GetPageCount)(FPDF_DOCUMENT document);

    /// Null when the page cannot be loaded.
    FPDF_PAGE (*FPDF_LoadPage)(FPDF_DOCUMENT document, int index);
    void (*FPDF_ClosePage)(FPDF_PAGE page);
    float (*FPDF_GetPageWidthF)(FPDF_PAGE page);
    float (*FPDF_GetPageHeightF)(FPDF_PAGE page);
    /// False when the page has no media box.
    FPDF_BOOL (*FPDFPage_GetMediaBox)(FPDF_PAGE page, float* left, float* bottom, float* right, float* top);
    /// The visible area: the crop box cut to the media box (the media box
    /// when there is no crop box), unrotated; false when it cannot be read.
    FPDF_BOOL (*FPDF_GetPageBoundingBox)(FPDF_PAGE page, FS_RECTF* rect);
    /// The page's /Rotate in quarter turns clockwise (0 to 3), -1 on error.
    int (*FPDFPage_GetRotation)(FPDF_PAGE page);

    /// Null when the text cannot be read.
    FPDF_TEXTPAGE (*FPDFText_LoadPage)(FPDF_PAGE page);
    void (*FPDFText_ClosePage)(FPDF_TEXTPAGE text_page);
    /// Characters on the page, -1 on error.
    int (*FPDFText_CountChars)(FPDF_TEXTPAGE text_page);
    /// The UTF-16 unit of one character (a surrogate for characters beyond
    /// the Basic Multilingual Plane).
    unsigned int (*FPDFText_GetUnicode)(FPDF_TEXTPAGE text_page, int index);
    /// With a null buffer, the number of UTF-16 units inside the rectangle;
    /// otherwise copies at most `length` units (no terminator) and returns how
    /// many it copied.
    int (*FPDFText_GetBoundedText)(FPDF_TEXTPAGE text_page, double left, double top, double right, double bottom,
                                   unsigned short* buffer, int length);
    FPDF_BOOL (*FPDFText_GetLooseCharBox)(FPDF_TEXTPAGE text_page, int index, FS_RECTF* box);
    /// The font size of one character in points.
    double (*FPDFText_GetFontSize)(FPDF_TEXTPAGE text_page, int index);
    FPDF_BOOL (*FPDFText_GetMatrix)(FPDF_TEXTPAGE text_page, int index, FS_MATRIX* matrix);

    /// With a null `first_scan`, PDFium allocates the pixels; null on failure.
    FPDF_BITMAP (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride);
    /// `colour` is 0xAARRGGBB. Older libraries return nothing, so the result is never read.
    FPDF_BOOL (*FPDFBitmap_FillRect)(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD colour);
    void* (*FPDFBitmap_GetBuffer)(FPDF_BITMAP bitmap);
    int (*FPDFBitmap_GetStride)(FPDF_BITMAP bitmap);
    void (*FPDFBitmap_Destroy)(FPDF_BITMAP bitmap);
    void (*FPDF_RenderPageBitmap)(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                  int size_y, int rotate, int flags);
};

} // namespace quorval::pdf
