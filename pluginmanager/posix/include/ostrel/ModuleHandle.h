// A loaded library as this platform's loader names it: the handle dlopen
// returned. Null means none.
#pragma once

typedef void* HMODULE;
