// The small records the bus keeps per storage, as a program sets and reads them through the
// client: sized reads of every buffer size (a buffer of less than 4 bytes still learns the
// size), the data record, the owner and the list of processes allowed to use the storage.
#include "client_test.h"

#include <string.h>

namespace {

// An icon record naming "drive-icon": the text's offset and length, the text, 4 zero bytes.
std::vector<BYTE> IconRecord() {
    const char16_t text[] = u"drive-icon";
    StorageIconRecord head = {sizeof(StorageIconRecord), sizeof(text)};
    std::vector<BYTE> record(sizeof(head) + sizeof(text) + 4);
    memcpy(record.data(), &head, sizeof(head));
    memcpy(record.data() + sizeof(head), text, sizeof(text));
    return record;
}

}  // namespace

TEST_F(StorLibClientTest, ARecordIsReadInEveryBufferSizeWithoutGoingPastIt) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        std::vector<BYTE> record = IconRecord();
        const ULONG size = (ULONG)record.size();
        ASSERT_TRUE(StorLibSetStorageIcon(id, record.data(), size)) << GetLastError();
        struct {
            ULONG Capacity;
            BOOL Done;
        } cases[] = {{0, FALSE}, {3, FALSE}, {4, FALSE}, {size - 1, FALSE}, {size, TRUE}, {size + 10, TRUE}};
        for (const auto& each : cases) {
            GUARDED_BUFFER buffer(each.Capacity);
            ULONG length = each.Capacity;
            BOOL done = StorLibGetStorageIcon(id, buffer.Data(), &length);
            EXPECT_EQ(done, each.Done) << each.Capacity;
            EXPECT_EQ(length, size) << each.Capacity;
            EXPECT_TRUE(buffer.GuardsIntact()) << each.Capacity;
            if (!done) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA) << each.Capacity;
                continue;
            }
            EXPECT_EQ(memcmp(buffer.Data(), record.data(), size), 0);
        }
        // An empty input clears the record.
        ASSERT_TRUE(StorLibSetStorageIcon(id, NULL, 0));
        BYTE empty[16];
        ULONG length = sizeof(empty);
        EXPECT_TRUE(StorLibGetStorageIcon(id, empty, &length));
        EXPECT_EQ(length, 0u);

        const char data[] = "the API's own record";
        ASSERT_TRUE(StorLibSetStorageData(id, data, sizeof(data)));
        char read[64] = {};
        length = sizeof(read);
        ASSERT_TRUE(StorLibGetStorageData(id, read, &length));
        EXPECT_EQ(length, sizeof(data));
        EXPECT_STREQ(read, data);
        // A storage that is gone clears the length.
        ASSERT_TRUE(StorLibDestroyStorage(id));
        length = sizeof(read);
        EXPECT_FALSE(StorLibGetStorageData(id, read, &length));
        EXPECT_EQ(length, 0u);
    });
}

TEST_F(StorLibClientTest, TheOwnerAndTheAllowedProcessesAreKeptPerStorage) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        ULONG owned = 5;
        ASSERT_TRUE(StorLibQueryStorageOwner(id, &owned));
        EXPECT_EQ(owned, 0u);
        ASSERT_TRUE(StorLibSetStorageOwner(id, 1));
        ASSERT_TRUE(StorLibQueryStorageOwner(id, &owned));
        EXPECT_EQ(owned, 1u);
        ASSERT_TRUE(StorLibSetStorageOwner(id, 0));
        ASSERT_TRUE(StorLibQueryStorageOwner(id, &owned));
        EXPECT_EQ(owned, 0u);

        // Once the list holds a name, only the processes it names may change the storage.
        ASSERT_TRUE(StorLibAddProcess(id, u"mounter.exe")) << GetLastError();
        ASSERT_TRUE(StorLibAddProcess(id, u"explorer.exe")) << GetLastError();
        ULONG count = 0;
        ASSERT_TRUE(StorLibGetProcessCount(id, &count));
        EXPECT_EQ(count, 2u);
        EXPECT_TRUE(StorLibIsCallerAllowed(id)) << GetLastError();
        ULONG length = 2;
        BYTE small[2];
        EXPECT_FALSE(StorLibEnumProcesses(id, small, &length));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
        ULONG needed = length;
        std::vector<BYTE> names(needed);
        ASSERT_TRUE(StorLibEnumProcesses(id, names.data(), &length));
        EXPECT_EQ(length, needed);
        std::u16string listed((const char16_t*)names.data(), length / sizeof(WCHAR));
        EXPECT_NE(listed.find(u"explorer.exe"), listed.npos);
        EXPECT_NE(listed.find(u"mounter.exe"), listed.npos);

        ASSERT_TRUE(StorLibRemoveProcess(id, u"explorer.exe"));
        ASSERT_TRUE(StorLibGetProcessCount(id, &count));
        EXPECT_EQ(count, 1u);
        ASSERT_TRUE(StorLibClearProcessList(id));
        ASSERT_TRUE(StorLibGetProcessCount(id, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(StorLibAddProcess(id, u""));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    });
}
