// The part of user32 the system uses: formatted text into a buffer of at most 1024 characters
// (the NUL included). The W forms take %s as UTF-16 text, as %ws; %hs is narrow text.
#pragma once

#include <stdarg.h>

#include "winnt.h"

NT_EXTERN_C_BEGIN

int wvsprintfW(LPWSTR lpOutput, LPCWSTR lpFormat, va_list arglist);
int wsprintfW(LPWSTR lpOutput, LPCWSTR lpFormat, ...);

NT_EXTERN_C_END
