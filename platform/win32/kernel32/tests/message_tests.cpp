// FormatMessageW over the system's message table.
#include "k32test.h"

#include <string>

namespace {

// Checks the texts and the failures of FormatMessageW for system message codes. The helper formats
// one code into a stack buffer and turns a zero return into the text "<failed>", so a failed
// lookup shows up as an ordinary text mismatch. One test runs a table of codes through that
// helper; the other calls FormatMessageW directly where the buffer, the arguments or the last
// error matter. The calls run inside RunAsUser.
std::u16string SystemMessage(DWORD Code, DWORD Flags = FORMAT_MESSAGE_IGNORE_INSERTS) {
    WCHAR buffer[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | Flags, NULL, Code, 0, buffer, ARRAYSIZE(buffer), NULL);
    return length ? std::u16string(buffer, length) : u"<failed>";
}

TEST_F(Kernel32Test, SystemMessagesAreWindowsEnglishTexts) {
    struct CASE {
        DWORD Code;
        const char16_t* Text;
    };
    const CASE cases[] = {
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
        {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
        {ERROR_INVALID_ACCESS, u"The access code is invalid.\r\n"},
        {ERROR_INVALID_DATA, u"The data is invalid.\r\n"},
        {ERROR_NOT_READY, u"The device is not ready.\r\n"},
        {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning.\r\n"},
        {ERROR_SHARING_VIOLATION,
         u"The process cannot access the file because it is being used by another process.\r\n"},
        {ERROR_INVALID_PARAMETER, u"The parameter is incorrect.\r\n"},
        {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small.\r\n"},
        {ERROR_DIR_NOT_EMPTY, u"The directory is not empty.\r\n"},
        {ERROR_MORE_DATA, u"More data is available.\r\n"},
        {ERROR_FS_DRIVER_REQUIRED,
         u"A volume has been accessed for which a file system driver is required that has not yet been loaded.\r\n"},
        {ERROR_OPERATION_ABORTED,
         u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
        {ERROR_NOT_FOUND, u"Element not found.\r\n"},
        {ERROR_NO_MATCH, u"There was no match for the specified key in the index.\r\n"},
        {ERROR_REQUEST_ABORTED, u"The request was aborted.\r\n"},
        {ERROR_RETRY, u"The operation could not be completed. A retry should be performed.\r\n"},
        {ERROR_INTERNAL_ERROR, u"An internal error occurred.\r\n"},
        {ERROR_BAD_EXE_FORMAT, u"%1 is not a valid Win32 application.\r\n"},
    };
    RunAsUser([&] {
        // The default flags ignore inserts, so the "%1" of ERROR_BAD_EXE_FORMAT has to come back
        // as written. The code is printed on a mismatch because the texts alone do not name it.
        for (const CASE& c : cases) EXPECT_EQ(SystemMessage(c.Code), c.Text) << c.Code;
    });
}

TEST_F(Kernel32Test, FormatMessageAllocatesJoinsLinesAndFailsAsWindowsDoes) {
    RunAsUser([] {
        LPWSTR allocated = NULL;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter is the address of a pointer to
        // fill in, hence the cast; the size of 0 is then only a minimum.
        DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      NULL, ERROR_ACCESS_DENIED, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      (LPWSTR)&allocated, 0, NULL);
        // "Access is denied." is 17 characters and CR LF adds 2, so 19; the NUL is not counted.
        ASSERT_EQ(length, 19u);
        EXPECT_EQ(std::u16string(allocated), u"Access is denied.\r\n");
        // The caller owns the allocated text and frees it with LocalFree, which returns NULL on
        // success.
        EXPECT_EQ(LocalFree(allocated), nullptr);

        // The width mask drops the message's own line breaks: both sentences come back on one
        // line, with no CR LF at the end.
        DWORD oneLine = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
        EXPECT_EQ(SystemMessage(ERROR_UNRECOGNIZED_VOLUME, oneLine),
                  u"The volume does not contain a recognized file system. Please make sure that all required file "
                  u"system drivers are loaded and that the volume is not corrupted.");

        // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last parameter an array of DWORD_PTR instead of
        // a va_list, so the cast below is only for the signature. Element 0 replaces "%1".
        const DWORD_PTR inserts[] = {(DWORD_PTR)u"C:\\x.exe"};
        WCHAR buffer[64];
        ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, NULL, ERROR_BAD_EXE_FORMAT,
                                 0, buffer, ARRAYSIZE(buffer), (va_list*)inserts),
                  0u);
        EXPECT_EQ(std::u16string(buffer), u"C:\\x.exe is not a valid Win32 application.\r\n");

        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, NULL, 0xDEAD, 0, buffer, ARRAYSIZE(buffer), NULL), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
        // The 19 characters cannot fit in 5, and the call fails instead of cutting the text short.
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_ACCESS_DENIED, 0, buffer, 5, NULL), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        // A specific language has no fallback to another: the same code that was found above for
        // the neutral language fails here.
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_ACCESS_DENIED,
                                 MAKELANGID(0x07, SUBLANG_DEFAULT), buffer, ARRAYSIZE(buffer), NULL),
                  0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_LANG_NOT_FOUND);
    });
}

}  // namespace
