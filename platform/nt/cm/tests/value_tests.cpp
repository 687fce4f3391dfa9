// Values: the three information classes and their buffer rules, enumeration, deletion, and
// user-mode callers (granted access, probed buffers).
#include "cm_test.h"

namespace {

// Tests values through a fixture that opens a key for each test and stores one binary value,
// "Blob", with the bytes 1 to 10. The buffer and enumeration tests use the fixture's kernel
// handle; the user-mode tests run inside RunAsProgram and open the key again by path, since access
// is granted per handle. Expected sizes rest on that value: 8 bytes of name and 10 of data.
class CmValueTest : public MachineTest {
protected:
    void SetUp() override {
        // The base class goes first here and last in TearDown, so the key is opened and closed
        // while the machine is up.
        MachineTest::SetUp();
        ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Values", &key_), STATUS_SUCCESS);
        const UCHAR data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Blob");
        ASSERT_EQ(ZwSetValueKey(key_, &name, 0, REG_BINARY, (PVOID)data, sizeof(data)), STATUS_SUCCESS);
    }
    void TearDown() override {
        ZwClose(key_);
        MachineTest::TearDown();
    }
    HANDLE key_ = NULL;
};

TEST_F(CmValueTest, InformationClassesAndTheirBufferRules) {
    const ULONG basicFixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
    const ULONG fullFixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
    const ULONG partialFixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // The fixed parts are 12, 20 and 12 bytes, which makes 20, 38 and 22 in total. The full record
    // needs no padding, because the name ends at 28, already a multiple of four.
    const ULONG basicAll = basicFixed + 8, fullAll = fullFixed + 8 + 10, partialAll = partialFixed + 10;
    // Below the fixed part nothing is returned, from there up to one byte short the record is cut
    // off, and at full size the call succeeds. For the partial class the steps are 11, 12, 21 and
    // 22 bytes. The needed length is the full size in each case.
    const struct {
        KEY_VALUE_INFORMATION_CLASS Class;
        ULONG Length;
        NTSTATUS Status;
        ULONG Needed;
    } cases[] = {
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, partialAll},
        {KeyValuePartialInformation, partialFixed - 1, STATUS_BUFFER_TOO_SMALL, partialAll},
        {KeyValuePartialInformation, partialFixed, STATUS_BUFFER_OVERFLOW, partialAll},
        {KeyValuePartialInformation, partialAll - 1, STATUS_BUFFER_OVERFLOW, partialAll},
        {KeyValuePartialInformation, partialAll, STATUS_SUCCESS, partialAll},
        {KeyValueBasicInformation, basicFixed, STATUS_BUFFER_OVERFLOW, basicAll},
        {KeyValueBasicInformation, basicAll, STATUS_SUCCESS, basicAll},
        {KeyValueFullInformation, fullFixed + 4, STATUS_BUFFER_OVERFLOW, fullAll},
        {KeyValueFullInformation, 200, STATUS_SUCCESS, fullAll},
    };
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"BLOB");
    for (const auto& c : cases) {
        // The fill byte shows how far the service wrote: the first byte must be untouched when the
        // buffer is too small, and the byte just past Length when the record is cut off.
        std::vector<UCHAR> buffer(200, 0xCC);
        ULONG needed = 0;
        EXPECT_EQ(ZwQueryValueKey(key_, &name, c.Class, buffer.data(), c.Length, &needed), c.Status)
            << "class " << c.Class << " length " << c.Length;
        EXPECT_EQ(needed, c.Needed);
        if (c.Status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buffer[0], 0xCC);
            continue;
        }
        // The fixed part is there even when the rest is not.
        ULONG type = c.Class == KeyValuePartialInformation ? ((PKEY_VALUE_PARTIAL_INFORMATION)buffer.data())->Type
                     : c.Class == KeyValueBasicInformation ? ((PKEY_VALUE_BASIC_INFORMATION)buffer.data())->Type
                                                           : ((PKEY_VALUE_FULL_INFORMATION)buffer.data())->Type;
        EXPECT_EQ(type, (ULONG)REG_BINARY);
        if (c.Status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(buffer[c.Length], 0xCC);
        }
    }
    std::vector<UCHAR> buffer(200);
    ULONG needed;
    ASSERT_EQ(ZwQueryValueKey(key_, &name, KeyValueFullInformation, buffer.data(), 200, &needed), STATUS_SUCCESS);
    PKEY_VALUE_FULL_INFORMATION full = (PKEY_VALUE_FULL_INFORMATION)buffer.data();
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"Blob");
    EXPECT_EQ(full->DataLength, 10u);
    // The data starts at DataOffset, counted from the start of the record, so its tenth byte is at
    // + 9 and holds 10.
    EXPECT_EQ(buffer[full->DataOffset + 9], 10);

    RtlInitUnicodeString(&name, u"Missing");
    EXPECT_EQ(ZwQueryValueKey(key_, &name, KeyValuePartialInformation, buffer.data(), 200, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(CmValueTest, SetReplacesEnumerateKeepsOrderDeleteRemoves) {
    ASSERT_EQ(CmTestSetDword(key_, u"Second", 2), STATUS_SUCCESS);
    // Replaces the fixture's value under another spelling. The list below still has it first and
    // as "Blob", now with the type REG_SZ.
    ASSERT_EQ(CmTestSetString(key_, u"blob", u"now text"), STATUS_SUCCESS);
    ASSERT_EQ(CmTestSetDword(key_, u"", 9), STATUS_SUCCESS);  // the key's default value
    std::vector<std::pair<std::u16string, ULONG>> seen;
    UCHAR buffer[128];
    ULONG length;
    // Declared outside the loop because the check after it uses the index at which the loop
    // stopped, to tell the end of the list from another failure.
    ULONG index = 0;
    for (;
         ZwEnumerateValueKey(key_, index, KeyValueBasicInformation, buffer, sizeof(buffer), &length) == STATUS_SUCCESS;
         index++) {
        PKEY_VALUE_BASIC_INFORMATION info = (PKEY_VALUE_BASIC_INFORMATION)buffer;
        seen.emplace_back(std::u16string(info->Name, info->NameLength / 2), info->Type);
    }
    std::vector<std::pair<std::u16string, ULONG>> expected = {
        {u"Blob", REG_SZ}, {u"Second", REG_DWORD}, {u"", REG_DWORD}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ZwEnumerateValueKey(key_, index, KeyValueBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_NO_MORE_ENTRIES);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"SECOND");
    EXPECT_EQ(ZwDeleteValueKey(key_, &name), STATUS_SUCCESS);
    // The second delete fails, which shows that the first removed the value and that a missing one
    // is reported.
    EXPECT_EQ(ZwDeleteValueKey(key_, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    // The default value has moved down one position, and is still found by its empty name.
    EXPECT_EQ(CmTestQueryDword(key_, u""), 9u);
}

// Kernel callers are trusted with any handle they hold, as on Windows.
TEST_F(CmValueTest, KernelModeSkipsTheHandleAccessCheck) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, CM_TEST_SOFTWARE u"\\Values");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE readOnly;
    // KEY_READ does not include the right to set values, so the write below succeeds because of
    // the caller's mode and not the handle's access.
    ASSERT_EQ(ZwOpenKey(&readOnly, KEY_READ, &attributes), STATUS_SUCCESS);
    EXPECT_EQ(CmTestSetDword(readOnly, u"ByKernel", 1), STATUS_SUCCESS);
    ZwClose(readOnly);
}

TEST_F(CmValueTest, UserModeCallersGetTheAccessTheyAskedFor) {
    RunAsProgram({}, [] {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, CM_TEST_SOFTWARE u"\\Values");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, NULL, NULL);
        HANDLE key;
        // The handle carries KEY_READ and nothing more, so the query passes while the set and the
        // delete, which need KEY_SET_VALUE and DELETE, are denied.
        ASSERT_EQ(NtOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
        // The attributes leave out OBJ_KERNEL_HANDLE, so the program gets a handle of its own.
        EXPECT_FALSE(ObIsKernelHandle(key));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Blob");
        UCHAR buffer[64];
        ULONG length;
        EXPECT_EQ(NtQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
                  STATUS_SUCCESS);
        ULONG value = 1;
        EXPECT_EQ(NtSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_ACCESS_DENIED);
        EXPECT_EQ(NtDeleteKey(key), STATUS_ACCESS_DENIED);
        NtClose(key);
    });
}

// A user pointer into kernel memory fails the request; it never reaches the copy.
TEST_F(CmValueTest, UserModeBuffersAreProbed) {
    // This is valid memory, so the failures below come from whose memory it is and not from an
    // unmapped address.
    PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 64, TORV_POOL_TAG('T', 'e', 's', 't'));
    ASSERT_NE(pool, nullptr);
    RtlZeroMemory(pool, 64);
    RunAsProgram({}, [pool] {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, CM_TEST_SOFTWARE u"\\Values");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, NULL, NULL);
        HANDLE key;
        // Full access keeps a missing right from being the reason a later call fails.
        ASSERT_EQ(NtOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Blob");
        ULONG length;
        // The pointer is refused as the place for a result here, and as the source of a value's
        // data in the next call.
        EXPECT_EQ(NtQueryValueKey(key, &name, KeyValuePartialInformation, pool, 64, &length), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(NtSetValueKey(key, &name, 0, REG_BINARY, pool, 8), STATUS_ACCESS_VIOLATION);
        // The string structure lies in the program's own memory and just its Buffer points into
        // the pool, so checking the structure alone would not catch it.
        UNICODE_STRING kernelName = {8, 8, (PWSTR)pool};
        EXPECT_EQ(NtSetValueKey(key, &kernelName, 0, REG_DWORD, &length, 4), STATUS_ACCESS_VIOLATION);
        HANDLE out;
        // The attributes are valid, so the key itself can be opened; the failure comes when the
        // handle is written, and NtOpenKey closes it again.
        EXPECT_EQ(NtOpenKey((PHANDLE)pool, KEY_READ, &attributes), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(NtOpenKey(&out, KEY_READ, (POBJECT_ATTRIBUTES)pool), STATUS_ACCESS_VIOLATION);
        NtClose(key);
    });
    // Freed after the program has run, as its calls still pass this address; the tag matches the
    // one given at allocation.
    ExFreePoolWithTag(pool, TORV_POOL_TAG('T', 'e', 's', 't'));
}

}  // namespace
