// EVEXOError: a Windows error code with the system's text for it, or a fixed text.
#include "vexoerror.h"

#include <algorithm>
#include <string>

const WCHAR VexoTextStorageNotActive[] = u"Storage is Not Active";
const WCHAR VexoTextStorageActive[] = u"Storage is Active";
const WCHAR VexoTextInitialization[] = u"Initialization error. Invoke VexoFileSystem::Initialize() method first";

namespace {

const WCHAR VexoTextUnknownError[] = u"Unknown error";

LONG VexoErrorCodeOrNone(LONG Code) { return Code == 0 ? VEXO_NO_ERROR_CODE : Code; }

}  // namespace

EVEXOError::EVEXOError(LONG Code) : m_Text(nullptr), m_Code(VexoErrorCodeOrNone(Code)), m_Message() {
    if (m_Code == VEXO_NO_ERROR_CODE) return;
    // On failure the message stays empty and Message falls back to "Unknown error".
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)m_Code, 0, m_Message,
                   VEXO_ERROR_MESSAGE_LENGTH, nullptr);
}

EVEXOError::EVEXOError(PCWSTR Text) : m_Text(Text), m_Code(VEXO_NO_ERROR_CODE), m_Message() {}

EVEXOError::EVEXOError(PCWSTR Text, LONG Code) : m_Text(Text), m_Code(VexoErrorCodeOrNone(Code)), m_Message() {}

EVEXOError::EVEXOError(const EVEXOError& Other) : m_Text(Other.m_Text), m_Code(Other.m_Code), m_Message() {
    std::char_traits<WCHAR>::copy(m_Message, Other.m_Message, VEXO_ERROR_MESSAGE_LENGTH);
}

EVEXOError EVEXOError::MissingEvent(PCWSTR EventName) {
    // The exception keeps the formatted text itself, so it outlives the thrower's frame.
    std::u16string text = std::u16string(u"Event \"") + EventName + u"\" not defined \n you must define all events";
    EVEXOError error(static_cast<PCWSTR>(nullptr));
    size_t length = std::min(text.size(), (size_t)VEXO_ERROR_MESSAGE_LENGTH - 1);
    std::char_traits<WCHAR>::copy(error.m_Message, text.data(), length);
    return error;
}

PCWSTR EVEXOError::Message() const {
    if (m_Message[0] != 0) return m_Message;
    if (m_Text) return m_Text;
    return VexoTextUnknownError;
}

LONG EVEXOError::ErrorCode() const { return m_Code; }
