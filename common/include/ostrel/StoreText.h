// Text conversions of the settings store.
//
// The store keeps wide strings as UTF-8. Each wchar_t unit is encoded on its
// own, so that every unit comes back as it went in, including those that are
// no Unicode scalar value:
//   - 0 .. 0x7FFFFFFF: the original (up to six byte) UTF-8 forms; lone
//     surrogates and values above U+10FFFF take the form their value gives;
//   - negative units (a signed char widened to a 32-bit wchar_t, e.g. -128
//     for the byte 0x80): the lead byte 0xFE and six continuation bytes.
// Where wchar_t has 16 bits (Windows) the text is UTF-16: a surrogate pair
// is stored as the one code point it makes (four bytes, as a 32-bit unit of
// that value), a lone surrogate as above, so a text has the same bytes on
// every platform.
// Decoding accepts only the shortest form of each value; any other byte
// decodes to the unit its signed char value gives, so no stored text is
// refused.
//
// WidenBytes/NarrowBytes convert between narrow text and the wide names the
// host makes from it byte by byte (each byte taken as a signed char); the CLI
// uses them so that names it adds match names the host adds, and the servicer
// library to read back the socket path the host published.
//
// Pure functions; any thread.
#pragma once

#include <string>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {

OSTREL_COMMON_EXPORT std::string EncodeStoreText(const std::wstring& text);
OSTREL_COMMON_EXPORT std::wstring DecodeStoreText(const std::string& bytes);

// Each byte becomes the unit static_cast<wchar_t>(static_cast<signed char>(b)).
OSTREL_COMMON_EXPORT std::wstring WidenBytes(const std::string& narrow);
// The inverse for units WidenBytes makes (and for U+FF80..U+FFFF, the same
// bytes widened through a 16-bit unit); other units are written as UTF-8.
OSTREL_COMMON_EXPORT std::string NarrowBytes(const std::wstring& wide);

}  // namespace Corvane::Ostrel::Common
