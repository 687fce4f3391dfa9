// Storages as a program creates them through the client: each kind and flag as the bus keeps
// it and tells it back, the count and the ids, the checks made before anything is sent, and
// what a client without its bus answers.
#include "client_test.h"

#include <string.h>

namespace {

struct KIND_CASE {
    const char* Name;
    USHORT Kind;
    ULONG Flags;
    USHORT SectorSize;
};

class StorageKindTest : public StorLibClientTest, public ::testing::WithParamInterface<KIND_CASE> {};

struct REFUSAL_CASE {
    const char* Name;
    USHORT Kind;
    USHORT SectorSize;
};

class StorageRefusalTest : public StorLibClientTest, public ::testing::WithParamInterface<REFUSAL_CASE> {};

template <typename CASE>
std::string CaseName(const ::testing::TestParamInfo<CASE>& Info) {
    return Info.param.Name;
}

const GUID NoGuid = {};
const GUID UniqueId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

}  // namespace

TEST_P(StorageKindTest, TheStorageTellsItsKindFlagsSectorSizeAndUniqueId) {
    const KIND_CASE& each = GetParam();
    AsProgram([&] {
        StorageId id;
        ASSERT_TRUE(StorLibCreateStorage(each.Kind, each.Flags, each.SectorSize, &UniqueId, NULL, 0, &id))
            << GetLastError();
        EXPECT_EQ(StorLibGetStorageType(id), each.Kind) << GetLastError();
        EXPECT_EQ(StorLibGetStorageFlags(id), each.Flags);
        EXPECT_EQ(StorLibGetSectorSize(id), each.SectorSize);
        GUID guid;
        EXPECT_TRUE(StorLibGetStorageGuid(id, &guid));
        EXPECT_EQ(memcmp(&guid, &UniqueId, sizeof(GUID)), 0);
        ULONG count = 0;
        StorageId listed = 0xFFFFFFFF;
        EXPECT_TRUE(StorLibGetStoragesCount(&count));
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(StorLibGetStorageIdByIndex(0, &listed));
        EXPECT_EQ(listed, id);
        EXPECT_TRUE(StorLibDestroyStorage(id)) << GetLastError();
        EXPECT_TRUE(StorLibGetStoragesCount(&count));
        EXPECT_EQ(count, 0u);
        // A storage that is gone answers each question with its sentinel.
        EXPECT_EQ(StorLibGetStorageType(id), 0xFFFF);
        EXPECT_EQ(StorLibGetStorageFlags(id), 0xFFFFFFFF);
        EXPECT_EQ(StorLibGetSectorSize(id), 0xFFFF);
        EXPECT_FALSE(StorLibGetStorageGuid(id, &guid));
        EXPECT_EQ(memcmp(&guid, &NoGuid, sizeof(GUID)), 0);
        EXPECT_EQ(StorLibGetStorageEvent(id), (HANDLE)NULL);
    });
}

// Storages of device type 0x1F, the one kind the bus can open with the driver loaded (see
// client_test.h), carry every flag.
INSTANTIATE_TEST_SUITE_P(
    Flags, StorageKindTest,
    ::testing::Values(KIND_CASE{"None", STORLIB_KIND_TYPE_1F, 0, 512},
                      KIND_CASE{"ReadOnlyRemovable", STORLIB_KIND_TYPE_1F,
                                STORLIB_FLAG_READ_ONLY | STORLIB_FLAG_REMOVABLE, 2048},
                      KIND_CASE{"WriteOnceRemovable", STORLIB_KIND_TYPE_1F, STORLIB_FLAG_WRITE_ONCE | STORLIB_FLAG_REMOVABLE,
                                4096},
                      KIND_CASE{"SecondFlags", STORLIB_KIND_TYPE_1F,
                                STORLIB_FLAG_OPTION_1 | STORLIB_FLAG_OPTION_2 | STORLIB_FLAG_OPTION_4, 1024}),
    CaseName<KIND_CASE>);

TEST_P(StorageRefusalTest, IsRefusedBeforeAnythingIsSent) {
    const REFUSAL_CASE& each = GetParam();
    AsProgram([&] {
        // Without a bus GUID anything sent would fail otherwise.
        GUID bus = StorLibBusGuid;
        StorLibBusGuid = {};
        StorageId id = 0x5A5A;
        EXPECT_FALSE(StorLibCreateStorage(each.Kind, 0, each.SectorSize, NULL, NULL, 0, &id));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(id, 0x5A5Au);
        StorLibBusGuid = bus;
        ULONG count = 1;
        EXPECT_TRUE(StorLibGetStoragesCount(&count));
        EXPECT_EQ(count, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, StorageRefusalTest,
                         ::testing::Values(REFUSAL_CASE{"SectorSizeZero", STORLIB_KIND_DISK, 0},
                                           REFUSAL_CASE{"SectorSize4097", STORLIB_KIND_DISK, 4097},
                                           REFUSAL_CASE{"SectorSize1000", STORLIB_KIND_DISK, 1000},
                                           REFUSAL_CASE{"SectorSize256", STORLIB_KIND_DISK, 256},
                                           REFUSAL_CASE{"KindZero", 0, 512},
                                           REFUSAL_CASE{"KindSix", 6, 512}),
                         CaseName<REFUSAL_CASE>);

TEST_F(StorLibClientTest, WithoutItsBusTheClientAnswersItCannotStartAndOtherBusesAreUnknown) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        EXPECT_EQ(StorLibGetStorageType(id | 0x10000), 0xFFFF);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
        GUID bus = StorLibBusGuid;
        StorLibBusGuid = {};
        ULONG count;
        EXPECT_FALSE(StorLibGetStoragesCount(&count));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_APP_INIT_FAILURE);
        // Another GUID is another bus: its device does not exist.
        StorLibBusGuid = bus;
        StorLibBusGuid.Data1 ^= 1;
        EXPECT_FALSE(StorLibGetStoragesCount(&count));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        StorLibBusGuid = bus;
        EXPECT_TRUE(StorLibGetStoragesCount(&count));
        EXPECT_EQ(count, 1u);
    });
}
