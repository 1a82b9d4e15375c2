// The one entry point between the core and the compressor's qpdf module
// (libquorval_pdf_qpdf.so), which the core opens on the first compression so
// that qpdf and the libraries it brings (GnuTLS, nettle, gmp, libjpeg, ...)
// are not mapped at every start of every program.
//
// Plain C types only: the module is built apart from the core and links none
// of it, so nothing but these structures crosses. The version is part of the
// entry point's name; a change to anything here takes a new name, and a core
// that finds a module without its name refuses it instead of calling it with
// the wrong layout. Whatever the module receives from the core is valid only
// during the call; no memory allocated on one side is freed on the other.
#pragma once

#include <cstddef>
#include <cstdint>

#define QV_QPDF_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

/// Bytes the core keeps, valid until the entry point returns.
struct QvQpdfBytes {
    std::uint8_t const* data;
    std::size_t size;
};

/// What the core lends the module for one compression.
struct QvQpdfCompressHost {
    void* context;
    /// Takes the saved rewrite before the module checks it, and gives back
    /// the bytes to check (the same, or what the core's test hook made of
    /// them). Those bytes are the answer when the outcome is Rewritten.
    QvQpdfBytes (*take_rewrite)(void* context, std::uint8_t const* data, std::size_t size);
    /// An image whose filtered rows did not give back its pixels: left as
    /// stored, and worth a warning in the core's log. Called from any of the
    /// module's threads, but only during the call.
    void (*image_not_round_tripped)(void* context, std::int64_t width, std::int64_t height);
    /// The reason, when the outcome is Failed.
    void (*fail)(void* context, char const* text, std::size_t size);
};

enum QvQpdfCompressOutcome : int {
    /// Encrypted, signed, no image worth taking, or too small a saving.
    QV_QPDF_LEFT_ALONE = 0,
    /// The bytes last given back by take_rewrite passed the module's checks.
    QV_QPDF_REWRITTEN = 1,
    QV_QPDF_FAILED = 2,
    QV_QPDF_OUT_OF_MEMORY = 3,
};

/// Filled when the outcome is Rewritten.
struct QvQpdfCompressStats {
    std::uint64_t images;     ///< Image streams re-encoded.
    std::uint64_t page_count; ///< Of the input, and of the rewrite as qpdf reads it.
};

/// Compresses `input`; returns a QvQpdfCompressOutcome. Never throws.
QV_QPDF_MODULE_EXPORT int quorval_pdf_qpdf_compress_v1(std::uint8_t const* input, std::size_t size,
                                                       QvQpdfCompressHost const* host, QvQpdfCompressStats* stats);
}
