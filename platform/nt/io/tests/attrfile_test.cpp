// NtQueryAttributesFile and NtQueryFullAttributesFile as a program calls them on C:: a name
// absolute or relative to a directory it has open, answered without a handle of its own,
// and names that do not exist or a record the program does not own refused.
#include "iotest.h"

#include <user_buffer.h>

#include <string>

namespace {

// What the program hands the service, all in its own memory.
struct ATTRIBUTE_QUERY {
    OBJECT_ATTRIBUTES Attributes;
    UNICODE_STRING Name;
    FILE_NETWORK_OPEN_INFORMATION Full;
    FILE_BASIC_INFORMATION Basic;
};

class AttributesFileTest : public IoTest {};

}  // namespace

TEST_F(AttributesFileTest, ANameIsQueriedWithoutAHandle) {
    struct CASE {
        const char16_t* Name;
        BOOLEAN RelativeToWindows;
        NTSTATUS Expected;
        BOOLEAN Directory;
    } cases[] = {
        {u"\\??\\C:\\Windows", FALSE, STATUS_SUCCESS, TRUE},
        {u"\\??\\C:\\Windows\\System32\\csrss.exe", FALSE, STATUS_SUCCESS, FALSE},
        {u"System32", TRUE, STATUS_SUCCESS, TRUE},
        {u"\\??\\C:\\missing.txt", FALSE, STATUS_OBJECT_NAME_NOT_FOUND, FALSE},
        {u"\\??\\C:\\nodir\\missing.txt", FALSE, STATUS_OBJECT_PATH_NOT_FOUND, FALSE},
        {u"missing", TRUE, STATUS_OBJECT_NAME_NOT_FOUND, FALSE},
    };
    RunAsUser([&] {
        HANDLE windows;
        ASSERT_EQ(IoTestUserCreate(u"\\??\\C:\\Windows", FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_OPEN, &windows),
                  STATUS_SUCCESS);
        for (const CASE& c : cases) {
            UserBuffer<WCHAR> name = UserString(c.Name);
            UserBuffer<ATTRIBUTE_QUERY> query;
            query->Name = {(USHORT)(name.Bytes() - sizeof(WCHAR)), (USHORT)name.Bytes(), name.get()};
            InitializeObjectAttributes(&query->Attributes, &query->Name, OBJ_CASE_INSENSITIVE,
                                       c.RelativeToWindows ? windows : NULL, NULL);
            EXPECT_EQ(NtQueryFullAttributesFile(&query->Attributes, &query->Full), c.Expected)
                << std::u16string(c.Name).size();
            EXPECT_EQ(NtQueryAttributesFile(&query->Attributes, &query->Basic), c.Expected);
            if (c.Expected != STATUS_SUCCESS) continue;
            EXPECT_EQ((query->Full.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.Directory);
            EXPECT_EQ(query->Basic.FileAttributes, query->Full.FileAttributes);
            EXPECT_EQ(query->Basic.LastWriteTime.QuadPart, query->Full.LastWriteTime.QuadPart);
            EXPECT_GT(query->Full.LastWriteTime.QuadPart, 0);
        }
        // The record must be the program's.
        UserBuffer<WCHAR> name = UserString(u"\\??\\C:\\Windows");
        UserBuffer<ATTRIBUTE_QUERY> query;
        query->Name = {(USHORT)(name.Bytes() - sizeof(WCHAR)), (USHORT)name.Bytes(), name.get()};
        InitializeObjectAttributes(&query->Attributes, &query->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        EXPECT_EQ(NtQueryAttributesFile(&query->Attributes, (PFILE_BASIC_INFORMATION)IoTestNamedDevice),
                  STATUS_ACCESS_VIOLATION);
        NtClose(windows);
    });
}
