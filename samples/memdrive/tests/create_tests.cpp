// Opening, creating, closing and deleting files and directories on M: through Win32.
#include "memdrive_test.h"

namespace {

class MemDriveCreateTest : public MemDriveTest {};

// A file made, written, closed, read back and deleted on close by a standard user's program.
TEST_F(MemDriveCreateTest, AFileIsWrittenReadBackAndDeletedOnClose) {
    RunProgram([] {
        HANDLE file = CreateFileW(u"M:\\a.txt", GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        UserBuffer<char> data("hello", 5);
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(file, data, 5, &done, NULL)) << GetLastError();
        EXPECT_EQ(done, 5u);
        EXPECT_TRUE(CloseHandle(file));
        file = CreateFileW(u"M:\\a.txt", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        UserBuffer<char> back(16);
        EXPECT_TRUE(ReadFile(file, back, 16, &done, NULL)) << GetLastError();
        EXPECT_EQ(done, 5u);
        EXPECT_EQ(std::string(back.get(), done), "hello");
        EXPECT_TRUE(CloseHandle(file));
        file = CreateFileW(u"M:\\a.txt", DELETE, 0, NULL, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
        file = CreateFileW(u"M:\\a.txt", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

}  // namespace
