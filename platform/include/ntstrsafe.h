// Safe string routines: bounded copies and printf into counted buffers.
// The printf family knows %wZ (a PUNICODE_STRING), %ws/%S (UTF-16 text) and the C forms.
#pragma once

#include <stdarg.h>

#include "wdm.h"

// Declares bounded formatting, copying, appending and measuring of text, reported through an
// NTSTATUS; Cb routines take sizes in bytes, Cch routines in characters, and the UnicodeString
// routines work on a counted destination.
#define NTSTRSAFE_MAX_CCH 2147483647

NT_EXTERN_C_BEGIN

NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...);
NTSTATUS RtlStringCbVPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, va_list Args);
NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, va_list Args);
// A buffer of ten WCHARs is cchDest 10 here but cbDest 20 in the Cb form; passing sizeof here
// would double the bound.
NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbCopyW(PWSTR Dest, SIZE_T cbDest, PCWSTR Src);
NTSTATUS RtlStringCchCopyW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src);
NTSTATUS RtlStringCbCopyA(PSTR Dest, SIZE_T cbDest, PCSTR Src);
NTSTATUS RtlStringCbCatW(PWSTR Dest, SIZE_T cbDest, PCWSTR Src);
NTSTATUS RtlStringCbLengthW(PCWSTR Psz, SIZE_T cbMax, PSIZE_T pcbLength);
NTSTATUS RtlStringCbLengthA(PCSTR Psz, SIZE_T cbMax, PSIZE_T pcbLength);
// MaximumLength must be set beforehand, as no separate size is passed.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...);
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);

NT_EXTERN_C_END
