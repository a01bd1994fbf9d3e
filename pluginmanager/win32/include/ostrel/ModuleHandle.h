// A loaded library as this platform's loader names it: the HMODULE that
// LoadLibraryExW returned. Null means none.
//
// Declared here without <windows.h>, so a user of the public headers does
// not get the whole Windows API (and its macros) from them. The declaration
// is the one <windows.h> makes itself under STRICT, its default; a unit
// that includes <windows.h> with NO_STRICT fails to compile rather than
// getting another type.
#pragma once

struct HINSTANCE__;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
