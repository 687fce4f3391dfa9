// EVEXOError: the system's text for a code, the fixed texts, and "Unknown error" when it
// has neither.
#include <machine_test.h>

#include "testfs.h"

namespace {

class EVEXOErrorTest : public MachineTest {};

// Gets the expected text straight from the system, for comparison with EVEXOError's message. The
// buffer starts zeroed, so a code without a text gives an empty string. Inserts are ignored
// because no arguments are passed for them.
std::u16string SystemText(DWORD Code) {
    WCHAR text[VEXO_ERROR_MESSAGE_LENGTH] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code, 0, text,
                   VEXO_ERROR_MESSAGE_LENGTH, nullptr);
    return text;
}

// A named array, because the last check below compares addresses and needs one object to compare
// with.
const WCHAR FixedText[] = u"Storage is Not Active";

struct ErrorCase {
    const char* Name;
    EVEXOError (*Make)();
    LONG Code;
    const char* Message;
};

// Code 0 counts as no code and turns into VEXO_NO_ERROR_CODE. A code that merely lacks a system
// text is kept, and only its message falls back. A fixed text wins over the system's text for the
// code beside it.
const ErrorCase ErrorCases[] = {
    {"code 0", [] { return EVEXOError(0); }, VEXO_NO_ERROR_CODE, "Unknown error"},
    {"code without a system text", [] { return EVEXOError(0x20001234); }, 0x20001234, "Unknown error"},
    {"fixed text", [] { return EVEXOError(FixedText); }, VEXO_NO_ERROR_CODE, "Storage is Not Active"},
    {"fixed text and code 0", [] { return EVEXOError(FixedText, 0); }, VEXO_NO_ERROR_CODE, "Storage is Not Active"},
    {"fixed text and a code", [] { return EVEXOError(FixedText, ERROR_NOT_READY); }, ERROR_NOT_READY,
     "Storage is Not Active"},
    {"missing event", [] { return EVEXOError::MissingEvent(u"OnReadFile"); }, VEXO_NO_ERROR_CODE,
     "Event \"OnReadFile\" not defined \n you must define all events"},
};

}  // namespace

TEST_F(EVEXOErrorTest, ACodeCarriesTheSystemText) {
    RunAsProgram({}, [] {
        EVEXOError error(ERROR_ACCESS_DENIED);
        EXPECT_EQ(error.ErrorCode(), ERROR_ACCESS_DENIED);
        std::u16string message = error.Message();
        EXPECT_EQ(message, SystemText(ERROR_ACCESS_DENIED));
        // rfind from position 0 tests for a prefix, so whatever follows the sentence does not
        // matter.
        EXPECT_EQ(message.rfind(u"Access is denied.", 0), 0u) << TestNarrow(error.Message());

        EVEXOError copy(error);
        EXPECT_EQ(copy.ErrorCode(), ERROR_ACCESS_DENIED);
        // Compares pointers, not text; the next line shows that the texts are equal.
        EXPECT_NE(copy.Message(), error.Message()) << "a copy keeps a message of its own";
        EXPECT_EQ(std::u16string(copy.Message()), message);
    });
}

TEST_F(EVEXOErrorTest, WithoutASystemTextTheMessageFallsBack) {
    RunAsProgram({}, [] {
        for (const ErrorCase& errorCase : ErrorCases) {
            EVEXOError error = errorCase.Make();
            EXPECT_EQ(error.ErrorCode(), errorCase.Code) << errorCase.Name;
            EXPECT_EQ(TestNarrow(error.Message()), errorCase.Message) << errorCase.Name;
            EVEXOError copy(error);
            EXPECT_EQ(copy.ErrorCode(), errorCase.Code) << errorCase.Name;
            EXPECT_EQ(TestNarrow(copy.Message()), errorCase.Message) << errorCase.Name;
        }
        // Pointer equality again: the caller's array must outlive the error.
        EXPECT_EQ(EVEXOError(FixedText).Message(), FixedText) << "a fixed text is kept, not copied";
    });
}
