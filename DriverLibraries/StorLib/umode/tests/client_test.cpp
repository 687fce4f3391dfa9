/*
 * Prepares a simulated machine for each client test and clears it afterwards, with helpers the
 * tests share. SetUp starts the broadcast recorder, then reads the bus GUID into the global
 * StorLibBusGuid, without which bus requests fail. TearDown destroys leftover storages while that
 * GUID is still set, and only then drops the recorder and clears it.
 */
#include "client_test.h"

#include <drvsup.h>
#include <string.h>

PLAT_PROCESS_OPTIONS StorLibClientTest::Administrator() {
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"mounter.exe";
    options.Administrator = TRUE;
    return options;
}

void StorLibClientTest::PrepareRoot() { RegisterDriverService(u"torv6", TORV6_IMAGE); }

void StorLibClientTest::SetUp() {
    MachineTest::SetUp();
    changes_ = std::make_unique<DriveChangeRecorder>();
    AsProgram([] {
        WCHAR text[40] = {};
        // Offers 78 of the 80 zeroed bytes, so the text stays NUL-terminated even if the stored
        // value has no terminator.
        DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
        ASSERT_TRUE(DsQueryServiceParameter(u"torv6", u"StorLibBusGuid", &type, (LPBYTE)text, &size)) << GetLastError();
        ASSERT_TRUE(DsStringToGuid(text, &StorLibBusGuid));
    });
}

void StorLibClientTest::TearDown() {
    if (MachineIsBooted()) {
        AsProgram([] {
            ULONG count = 0;
            // Index 0 is asked for each time because destroying a storage shrinks the list; a
            // failed ASSERT leaves the lambda, so a storage that stays cannot loop forever.
            while (StorLibGetStoragesCount(&count) && count) {
                StorageId id;
                ASSERT_TRUE(StorLibGetStorageIdByIndex(0, &id));
                ASSERT_TRUE(StorLibDestroyStorage(id)) << "storage " << id << " left: " << GetLastError();
            }
        });
    }
    changes_.reset();
    StorLibBusGuid = {};
    MachineTest::TearDown();
}

StorageId StorLibClientTest::CreateStorage(ULONG Flags) {
    // Returned unchanged if creation fails, since EXPECT_TRUE does not stop the test.
    StorageId id = 0xFFFFFFFF;
    EXPECT_TRUE(StorLibCreateStorage(STORLIB_KIND_TYPE_1F, Flags, 512, NULL, NULL, 0, &id)) << GetLastError();
    return id;
}

std::vector<std::u16string> StorLibClientTest::MountPointNames(StorageId Id) {
    std::vector<std::u16string> names;
    ULONG count = 0;
    EXPECT_TRUE(StorLibGetMountPointCount(Id, NULL, &count));
    for (ULONG index = 0; index < count; index++) {
        WCHAR name[300];
        // In bytes (600), and set anew for each name because the call receives it by pointer.
        ULONG length = sizeof(name);
        EXPECT_TRUE(StorLibGetMountPoint(Id, index, NULL, NULL, name, &length)) << GetLastError();
        names.push_back(name);
    }
    return names;
}

GUARDED_BUFFER::GUARDED_BUFFER(ULONG Bytes) : bytes_(Bytes) {
    block_ = (PBYTE)HeapAlloc(GetProcessHeap(), 0, Bytes + 2 * Guard);
    memset(block_, Mark, Bytes + 2 * Guard);
}

GUARDED_BUFFER::~GUARDED_BUFFER() { HeapFree(GetProcessHeap(), 0, block_); }

BOOLEAN GUARDED_BUFFER::GuardsIntact() const {
    for (ULONG i = 0; i < Guard; i++) {
        // With 512 bytes of data, the front guard is 0 to 63 and the rear one 576 to 639.
        if (block_[i] != Mark || block_[Guard + bytes_ + i] != Mark) return FALSE;
    }
    return TRUE;
}
