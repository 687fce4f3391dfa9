// The API's storages as a serving program meets them on a machine with the driver: binding to
// the product's installed driver, a storage created and deleted, its mounting points, and the
// storage going away underneath, also while its owner deletes it on another thread.
#include "apitest.h"


namespace {

// Checks each storage operation from two sides: by the error or message the object throws, and by
// what the bus reports through the StorLib calls and StorageCount. Test bodies run inside
// RunAsAdministrator; those passed with FALSE call Initialize themselves or check that creating
// without it fails, while the others create storages right away. Ejections are counted in the
// shared Counted, which this handler increments, so tests compare its value before and after a
// step.
VOID CountEjection(VexoFileSystem*) { Counted.Ejections++; }

class StorageTest : public ApiTest {};

std::string ProductOfLength(size_t Length) { return std::string(Length, 'p'); }

// Gives the message of a thrown EVEXOError, or an empty string when the body completes. Other
// exception types pass through to the caller.
std::string TextOf(std::function<void()> Body) {
    try {
        Body();
    } catch (const EVEXOError& Error) {
        return TestNarrow(Error.Message());
    }
    return "";
}

TEST_F(StorageTest, ProductIdsAreBoundedAndNameTheInstalledService) {
    RunAsAdministrator(
        [] {
            CHAR id[VEXO_PRODUCT_ID_SIZE];
            // The prefix "torv6-" takes 6 characters, so 193 letters make an id of 199, or 200
            // with the terminator. One letter more is the first length refused.
            EXPECT_TRUE(VexoApiMakeProductId(ProductOfLength(193).c_str(), id));
            EXPECT_EQ(std::string(id), "torv6-" + ProductOfLength(193));
            EXPECT_FALSE(VexoApiMakeProductId(ProductOfLength(194).c_str(), id));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

            // The rows fail at successive stages: an id that cannot be formed, a well-formed id
            // with no driver behind it, then the installed product.
            const struct {
                std::string Product;
                DWORD Error;
            } cases[] = {
                {ProductOfLength(194), ERROR_INVALID_PARAMETER},
                {"NotInstalled", ERROR_FS_DRIVER_REQUIRED},
                {TestProduct, NO_ERROR},
            };
            for (const auto& row : cases) {
                EXPECT_EQ(ErrorOf([&] { VexoFileSystem::Initialize(row.Product.c_str()); }), row.Error)
                    << row.Product.substr(0, 20);
            }
            EXPECT_EQ(std::u16string(VexoApiServiceName()), u"torv6");
        },
        FALSE);
}

TEST_F(StorageTest, AMalformedBusGuidIsInvalidData) {
    const std::u16string text = u"{not-a-guid}";
    // The size is in bytes and includes the terminator: 12 characters plus 1, times 2, is 26. The
    // value must be in place before Initialize runs.
    SetServiceValue(TestServiceKey + u"\\Parameters", u"StorLibBusGuid", REG_SZ, text.c_str(),
                    (ULONG)((text.size() + 1) * sizeof(WCHAR)));
    RunAsAdministrator([] { EXPECT_EQ(ErrorOf([] { VexoFileSystem::Initialize(TestProduct); }), ERROR_INVALID_DATA); },
                       FALSE);
}

TEST_F(StorageTest, CreatingBeforeInitializeIsRefused) {
    RunAsAdministrator(
        [] {
            CountingFileSystem fileSystem;
            EXPECT_EQ(TextOf([&] { fileSystem.CreateStorage(); }),
                      "Initialization error. Invoke VexoFileSystem::Initialize() method first");
            // A second attempt gets the same refusal, so the first one left no half-made storage
            // in the object.
            EXPECT_EQ(ErrorOf([&] { fileSystem.CreateStorage(); }), (DWORD)ERROR_NOT_READY);
            EXPECT_FALSE(fileSystem.IsStorageActive());
        },
        FALSE);
}

TEST_F(StorageTest, AStorageLivesFromCreateToDelete) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        EXPECT_TRUE(fileSystem.IsStorageActive());
        EXPECT_EQ(StorageCount(), 1u);
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        EXPECT_EQ(StorLibGetStorageType(id), STORLIB_KIND_DISK);
        EXPECT_EQ(StorLibGetStorageFlags(id), (ULONG)STORLIB_FLAG_REMOVABLE);
        ULONG owner = 0;
        EXPECT_TRUE(StorLibQueryStorageOwner(id, &owner));
        EXPECT_EQ(owner, 1u);
        EXPECT_FALSE(fileSystem.IsMediaMounted());
        EXPECT_EQ(TextOf([&] { fileSystem.CreateStorage(); }), "Storage is Active");
        // The refused second create must not leave an extra storage on the bus.
        EXPECT_EQ(StorageCount(), 1u);

        // The Mount Point Manager gave the new storage its drive letter: a point that holds an
        // unforced delete.
        EXPECT_EQ(fileSystem.GetMountPointCount(), 1u);
        // An unforced delete is refused while a point exists and changes nothing; the forced one
        // below removes the storage together with its point.
        EXPECT_EQ(ErrorOf([&] { fileSystem.DeleteStorage(FALSE); }), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_TRUE(fileSystem.IsStorageActive());
        fileSystem.DeleteStorage(TRUE);
        EXPECT_FALSE(fileSystem.IsStorageActive());
        EXPECT_EQ(StorageCount(), 0u);
        fileSystem.DeleteStorage(FALSE);  // nothing left to delete
    });
}

TEST_F(StorageTest, TypesMapToTheBusKinds) {
    RunAsAdministrator([] {
        const struct {
            ULONG Type;
            USHORT Kind;
        } cases[] = {{0, STORLIB_KIND_DISK}, {1, STORLIB_KIND_CDROM}, {2, STORLIB_KIND_TYPE_24}};
        for (const auto& row : cases) {
            // A fresh object for each row, so no type or flags carry over from the row before.
            CountingFileSystem fileSystem;
            fileSystem.SetType(row.Type, STORLIB_FLAG_REMOVABLE | 0x100);  // 0x100 is not passed on
            fileSystem.CreateStorage();
            StorageId id = (StorageId)fileSystem.StorageIdHeld();
            EXPECT_EQ(StorLibGetStorageType(id), row.Kind) << row.Type;
            EXPECT_EQ(StorLibGetStorageFlags(id), (ULONG)STORLIB_FLAG_REMOVABLE) << row.Type;
            // Forced, so that a mounting point cannot hold the delete and leave a storage for the
            // final count of 0.
            fileSystem.DeleteStorage(TRUE);
        }
        CountingFileSystem other;
        other.SetType(4, 0);
        EXPECT_EQ(ErrorOf([&] { other.CreateStorage(); }), (DWORD)ERROR_INVALID_PARAMETER);
        // Covers both the deletes in the loop and the refused type 4, which must not leave a
        // storage behind.
        EXPECT_EQ(StorageCount(), 0u);
    });
}

TEST_F(StorageTest, MountingPointsNeedAStorageAndHoldItsDelete) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.FillOnStorageEjected(CountEjection);
        EXPECT_EQ(TextOf([&] { fileSystem.AddMountPoint(NULL, STORLIB_MP_SYMLINK, NULL); }), "Storage is Not Active");
        EXPECT_EQ(TextOf([&] { fileSystem.RemoveMountPoint(u"X:", STORLIB_MP_SYMLINK, NULL); }),
                  "Storage is Not Active");
        fileSystem.CreateStorage();
        // The Mount Point Manager's drive letter comes first; a symbolic link takes the next.
        ASSERT_EQ(fileSystem.GetMountPointCount(), 1u);
        // With no name given, the next free letter is taken: D: already belongs to the Mount Point
        // Manager, so the link becomes E:, as the table below expects.
        EXPECT_TRUE(fileSystem.AddMountPoint(NULL, STORLIB_MP_SYMLINK, NULL));
        ASSERT_EQ(fileSystem.GetMountPointCount(), 2u);
        const struct {
            const char* Name;
            ULONG Flags;
        } points[] = {{"D:", STORLIB_MP_MOUNT_MANAGER}, {"E:", STORLIB_MP_SYMLINK}};
        for (ULONG index = 0; index < 2; index++) {
            // The outputs start empty on each pass, so a match must come from this call. The name
            // comes back on the process heap and the caller has to free it.
            PWSTR name = NULL;
            ULONG flags = 0;
            LUID logonId = {};
            fileSystem.GetMountPoint(index, &name, &flags, &logonId);
            EXPECT_EQ(TestNarrow(name), points[index].Name);
            EXPECT_EQ(flags, points[index].Flags) << points[index].Name;
            HeapFree(GetProcessHeap(), 0, name);
        }
        // With two points the valid indexes are 0 and 1, so 2 is the first past the end. Just the
        // failure is checked, not its code.
        EXPECT_NE(ErrorOf([&] {
                      PWSTR name = NULL;
                      ULONG flags = 0;
                      fileSystem.GetMountPoint(2, &name, &flags, NULL);
                  }),
                  (DWORD)NO_ERROR);

        // Refused: the storage, its point and its notification stay.
        EXPECT_EQ(ErrorOf([&] { fileSystem.DeleteStorage(FALSE); }), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_TRUE(fileSystem.IsStorageActive());
        EXPECT_EQ(fileSystem.GetMountPointCount(), 2u);
        // Goes to the bus directly, past the object, so the two points do not hold it. The object
        // learns of the loss asynchronously, hence the polling.
        EXPECT_TRUE(StorLibDestroyStorage((StorageId)fileSystem.StorageIdHeld()));
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(Counted.Ejections == 1); }));
        // Read without polling: once the handler has counted the ejection, the object must already
        // have let go of the storage.
        EXPECT_FALSE(fileSystem.IsStorageActive());

        fileSystem.CreateStorage();
        fileSystem.AddMountPoint(u"Q:", STORLIB_MP_SYMLINK, NULL);
        // The Mount Point Manager's letter plus Q:, since the new storage starts without the
        // points of the one that went.
        EXPECT_EQ(fileSystem.GetMountPointCount(), 2u);
        fileSystem.RemoveMountPoint(u"Q:", STORLIB_MP_SYMLINK, NULL);
        EXPECT_EQ(fileSystem.GetMountPointCount(), 1u);
        fileSystem.AddMountPoint(u"R:", STORLIB_MP_SYMLINK, NULL);
        fileSystem.DeleteStorage(TRUE);  // the points go with it
        EXPECT_EQ(StorageCount(), 0u);
        // Still the one ejection from the bus removal; a delete by the owner does not count as
        // one.
        EXPECT_EQ(Counted.Ejections, 1);
    });
}

// The owner learns on the bus client's thread that its storage went; a later delete sends
// nothing and a new storage can be created.
TEST_F(StorageTest, AStorageRemovedUnderneathIsForgottenOnce) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.FillOnStorageEjected(CountEjection);
        fileSystem.CreateStorage();
        EXPECT_TRUE(StorLibDestroyStorage((StorageId)fileSystem.StorageIdHeld()));
        // The object's state and the handler's count are polled separately, as both change on
        // another thread.
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)!fileSystem.IsStorageActive(); }));
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(Counted.Ejections == 1); }));
        // Unforced and expected not to throw: with the storage forgotten, there is nothing left
        // that could refuse.
        fileSystem.DeleteStorage(FALSE);
        fileSystem.CreateStorage();
        EXPECT_EQ(StorageCount(), 1u);
        fileSystem.DeleteStorage(TRUE);
        EXPECT_EQ(Counted.Ejections, 1);
    });
}

// The owner deletes its storage while another thread removes it through the bus. Whichever
// wins, the storage goes once and the object lets go of it once: the owner's delete succeeds,
// or fails on a storage the bus is removing and a second delete finds it gone.
TEST_F(StorageTest, TheGoneNotificationRacesTheOwnersDelete) {
    RunAsAdministrator([] {
        // Repeated because the order in which the two threads reach the bus differs from round to
        // round.
        for (int round = 0; round < 20; round++) {
            CountingFileSystem fileSystem;
            fileSystem.FillOnStorageEjected(CountEjection);
            fileSystem.CreateStorage();
            fileSystem.AddMountPoint(NULL, STORLIB_MP_SYMLINK, NULL);
            // Read before the threads start, so the remover works on a plain copy and does not
            // touch the object while the owner deletes through it.
            StorageId id = (StorageId)fileSystem.StorageIdHeld();
            // Counted keeps adding up over the rounds, so each round measures the difference from
            // here.
            LONG ejectionsBefore = Counted.Ejections;
            // Manual reset, so one SetEvent releases both threads. An auto-reset event would free
            // just one, and the Join of the other would never return.
            HANDLE go = CreateEventW(NULL, TRUE, FALSE, NULL);
            ProgramThread remover([&] {
                WaitForSingleObject(go, INFINITE);
                StorLibDestroyStorage(id);
            });
            DWORD ownerError = NO_ERROR;
            ProgramThread owner([&] {
                WaitForSingleObject(go, INFINITE);
                ownerError = ErrorOf([&] { fileSystem.DeleteStorage(TRUE); });
            });
            SetEvent(go);
            // Both joins come before the handle is closed and ownerError is read, since the
            // threads use these locals by reference.
            remover.Join();
            owner.Join();
            CloseHandle(go);
            if (ownerError != NO_ERROR) {
                // The bus may still be removing the storage, so the delete is repeated until it
                // succeeds and the object is inactive.
                EXPECT_TRUE(Eventually([&] {
                    return (BOOLEAN)(ErrorOf([&] { fileSystem.DeleteStorage(TRUE); }) == NO_ERROR &&
                                     !fileSystem.IsStorageActive());
                })) << round << " " << ownerError;
            }
            EXPECT_FALSE(fileSystem.IsStorageActive()) << round;
            EXPECT_EQ(StorageCount(), 0u) << round;
            // Zero when the owner's delete wins, one when the removal through the bus does; two
            // would mean the object let go twice.
            EXPECT_LE(Counted.Ejections - ejectionsBefore, 1) << round;
        }
    });
}

}  // namespace
