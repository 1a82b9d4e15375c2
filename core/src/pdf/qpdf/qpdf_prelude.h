// Included before any of qpdf's headers by every source that uses qpdf's
// object model.
#pragma once

// qpdf 11 warns unless told which form of its pointer holder a source expects.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

// clang 16 with libstdc++ 12 instantiates std::vector's C++20 constexpr
// destructor inside qpdf 11's JSON.hh before its class JSON is complete, and
// fails (g++ does not). Nothing of ours uses qpdf's JSON, so under clang that
// header is left out and the class is only declared.
#if defined(__clang__) && !defined(JSON_HH)
#define JSON_HH
class JSON;
#endif
