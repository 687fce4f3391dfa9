// EVEXOError: the exception through which the API reports every failure, and through which
// event handlers report theirs to the trampolines.
#pragma once

#include <windows.h>

// Fixed texts the class layer throws.
extern const WCHAR VexoTextStorageNotActive[];
extern const WCHAR VexoTextStorageActive[];
extern const WCHAR VexoTextInitialization[];  // thrown with ERROR_NOT_READY (21)

#define VEXO_ERROR_MESSAGE_LENGTH 1024
#define VEXO_NO_ERROR_CODE (-1)

class EVEXOError {
public:
    // The system's text for Code fills the message; a code of 0 stands for no code.
    explicit EVEXOError(LONG Code);
    explicit EVEXOError(PCWSTR Text);
    EVEXOError(PCWSTR Text, LONG Code);
    EVEXOError(const EVEXOError& Other);
    EVEXOError& operator=(const EVEXOError&) = delete;

    // "Event "<name>" not defined ..." for a required event the object lacks.
    static EVEXOError MissingEvent(PCWSTR EventName);

    // The system's text, else the fixed text, else "Unknown error".
    PCWSTR Message() const;
    LONG ErrorCode() const;

private:
    PCWSTR m_Text;
    LONG m_Code;
    WCHAR m_Message[VEXO_ERROR_MESSAGE_LENGTH];
};
