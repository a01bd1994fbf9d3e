// UTF-8 and UTF-16 conversion for the Windows backend of the common library
// (internal): the library's paths and texts are UTF-8, the wide Win32 calls
// take UTF-16. Any thread.
#pragma once

#include <string>

namespace Corvane::Ostrel::Common::win32 {

// `text` as UTF-16; invalid UTF-8 sequences become U+FFFD.
std::wstring Widen(const std::string& text);
// `text` as UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(const std::wstring& text);
// The system's message for a Win32 error number, without the trailing line
// break, followed by " (error N)" with N in decimal.
std::string ErrorText(unsigned long error);

}  // namespace Corvane::Ostrel::Common::win32
