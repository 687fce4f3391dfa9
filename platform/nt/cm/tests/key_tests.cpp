// Keys: creation rules, names, enumeration, deletion, persistence, and concurrent use.
#include <thread>

#include "cm_test.h"

namespace {

// Runs keys through their life by way of the Zw services: creation, lookup, enumeration, deletion,
// flush, reboot and parallel use. Tests create their own key below SOFTWARE and mostly work
// relative to its handle. Those that check persistence close their handles, call Reboot and open
// the keys again by full path, so what they then read has come through the saved hive.
class CmKeyTest : public MachineTest {};

// Counts the index up until the service reports the end, so the names come in the key's own order.
// Another failure is recorded and also ends the loop, which would otherwise never finish. The
// buffer holds a 16-byte header and names of up to 120 characters.
std::vector<std::u16string> SubKeyNames(HANDLE Key) {
    std::vector<std::u16string> names;
    UCHAR buffer[256];
    ULONG length;
    for (ULONG index = 0;; index++) {
        NTSTATUS status = ZwEnumerateKey(Key, index, KeyBasicInformation, buffer, sizeof(buffer), &length);
        if (status == STATUS_NO_MORE_ENTRIES) return names;
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!NT_SUCCESS(status)) return names;
        PKEY_BASIC_INFORMATION info = (PKEY_BASIC_INFORMATION)buffer;
        // The record's name has no terminator; its byte length is what bounds it.
        names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
}

TEST_F(CmKeyTest, CreateMakesOnlyTheLastComponent) {
    HANDLE key;
    ULONG disposition = 0;
    // Vendor does not exist yet, so the call fails instead of making both levels. The next create
    // reports a new key, which shows that the failed one left no Vendor behind.
    EXPECT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Vendor\\Product", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Vendor", &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    HANDLE child;
    ASSERT_EQ(CmTestCreateKey(u"Product", &child, &disposition, key), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    ZwClose(child);
    // The same two keys by full path in another case: they are found, not made a second time.
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\VENDOR\\product", &child, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    ZwClose(child);
    EXPECT_EQ(CmTestOpenKey(CM_TEST_SOFTWARE u"\\Vendor\\Missing", &child), STATUS_OBJECT_NAME_NOT_FOUND);
    // Two backslashes in a row enclose an empty component, which is a malformed name and not a
    // missing key.
    EXPECT_EQ(CmTestOpenKey(CM_TEST_SOFTWARE u"\\Vendor\\\\Product", &child), STATUS_OBJECT_NAME_INVALID);
    ZwClose(key);
}

TEST_F(CmKeyTest, NamesKeepTheirCaseAndSortAsWindows) {
    HANDLE parent, key;
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Order", &parent), STATUS_SUCCESS);
    // The names are created out of order, so the expected list can only come from sorting and not
    // from the order of creation.
    for (PCWSTR name : {u"beta", u"Alpha", u"\u00c9clair", u"_under", u"Zulu", u"alphabet"}) {
        ASSERT_EQ(CmTestCreateKey(name, &key, NULL, parent), STATUS_SUCCESS);
        ZwClose(key);
    }
    // Upcased comparison puts '_' (0x5F) after the letters and É (0xC9) last.
    std::vector<std::u16string> expected = {u"Alpha", u"alphabet", u"beta", u"Zulu", u"_under", u"\u00c9clair"};
    EXPECT_EQ(SubKeyNames(parent), expected);
    // Lookup folds case beyond ASCII too: the lower-case é finds the key created with É.
    ASSERT_EQ(CmTestOpenKey(u"\u00e9CLAIR", &key, parent), STATUS_SUCCESS);
    UCHAR buffer[128];
    ULONG length;
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    PKEY_BASIC_INFORMATION info = (PKEY_BASIC_INFORMATION)buffer;
    // The name comes back as it was spelled at creation, not as it was spelled in the open.
    EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), u"\u00c9clair");
    ZwClose(key);
    ZwClose(parent);
}

TEST_F(CmKeyTest, QueryKeyCountsAndNodeClass) {
    HANDLE parent, key;
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Counted", &parent), STATUS_SUCCESS);
    UNICODE_STRING name, keyClass;
    RtlInitUnicodeString(&name, u"LongerSubKeyName");
    // CmTestCreateKey passes no class, so this key is created through the service directly.
    RtlInitUnicodeString(&keyClass, u"Klass");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, parent, NULL);
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, &keyClass, 0, NULL), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(CmTestCreateKey(u"S", &key, NULL, parent), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(CmTestSetString(parent, u"Value", u"twelve chars"), STATUS_SUCCESS);

    UCHAR buffer[256];
    ULONG length;
    ASSERT_EQ(ZwQueryKey(parent, KeyFullInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    PKEY_FULL_INFORMATION full = (PKEY_FULL_INFORMATION)buffer;
    // The maxima are bytes: 16 characters of "LongerSubKeyName" give 32, "Klass" and "Value" give
    // 10 each. The string's data is 26, as 12 characters and the terminator are stored.
    EXPECT_EQ(full->SubKeys, 2u);
    EXPECT_EQ(full->MaxNameLen, 32u);
    EXPECT_EQ(full->MaxClassLen, 10u);
    EXPECT_EQ(full->Values, 1u);
    EXPECT_EQ(full->MaxValueNameLen, 10u);
    EXPECT_EQ(full->MaxValueDataLen, 26u);

    // Index 0 is the longer name although the keys are counted by sort order, since L comes before
    // S.
    ASSERT_EQ(ZwEnumerateKey(parent, 0, KeyNodeInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    PKEY_NODE_INFORMATION node = (PKEY_NODE_INFORMATION)buffer;
    EXPECT_EQ(std::u16string(node->Name, node->NameLength / 2), u"LongerSubKeyName");
    ASSERT_EQ(node->ClassLength, 10u);
    // ClassOffset counts from the start of the record, here 24 + 32 = 56. The class has no
    // terminator, so its length of five is given.
    EXPECT_EQ(std::u16string((PWCHAR)(buffer + node->ClassOffset), 5), u"Klass");
    EXPECT_EQ(ZwEnumerateKey(parent, 2, KeyBasicInformation, buffer, sizeof(buffer), &length), STATUS_NO_MORE_ENTRIES);
    ZwClose(parent);
}

TEST_F(CmKeyTest, DeleteLeavesOpenHandlesOnADeletedKey) {
    HANDLE parent, child, second;
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Doomed", &parent), STATUS_SUCCESS);
    ASSERT_EQ(CmTestCreateKey(u"Child", &child, NULL, parent), STATUS_SUCCESS);
    // The child still exists, so the parent is refused; the same call succeeds further down once
    // the child is gone.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    // A second handle on the same key, opened before the delete, shows that deletion belongs to
    // the key and not to the handle it went through.
    ASSERT_EQ(CmTestOpenKey(CM_TEST_SOFTWARE u"\\Doomed\\Child", &second), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    EXPECT_EQ(CmTestSetDword(second, u"x", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(second), STATUS_KEY_DELETED);
    HANDLE again;
    // The name is free at once, even though two handles on the deleted key are still open.
    EXPECT_EQ(CmTestOpenKey(CM_TEST_SOFTWARE u"\\Doomed\\Child", &again), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    HANDLE machine;
    ASSERT_EQ(CmTestOpenKey(u"\\Registry\\Machine", &machine), STATUS_SUCCESS);
    // Machine sits directly below the root, so its parent has no parent and NtDeleteKey refuses it
    // as the root of a hive.
    EXPECT_EQ(ZwDeleteKey(machine), STATUS_CANNOT_DELETE);
    // Handles on deleted keys still have to be closed like the others.
    for (HANDLE handle : {parent, child, second, machine}) ZwClose(handle);
}

TEST_F(CmKeyTest, KeysAndValuesSurviveARebootButVolatileKeysDoNot) {
    HANDLE key, fleeting;
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Kept", &key), STATUS_SUCCESS);
    ASSERT_EQ(CmTestSetDword(key, u"Number", 0x1234), STATUS_SUCCESS);
    ASSERT_EQ(CmTestSetString(key, u"Text", u"\u00e9t\u00e9"), STATUS_SUCCESS);
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Fleeting", &fleeting, NULL, NULL, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    HANDLE child;
    // A lasting key below a volatile one would lose its parent at the reboot, so it is refused. No
    // handle comes back, and none is closed.
    EXPECT_EQ(CmTestCreateKey(u"Lasting", &child, NULL, fleeting), STATUS_CHILD_MUST_BE_VOLATILE);
    ZwClose(fleeting);
    ZwClose(key);

    Reboot();

    // The path differs in case from the one used at creation, so the lookup after loading has to
    // fold case as well.
    ASSERT_EQ(CmTestOpenKey(u"\\REGISTRY\\machine\\software\\KEPT", &key), STATUS_SUCCESS);
    EXPECT_EQ(CmTestQueryDword(key, u"number"), 0x1234u);
    ULONG type;
    std::vector<UCHAR> data;
    ASSERT_EQ(CmTestQuery(key, u"Text", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, (ULONG)REG_SZ);
    // The stored terminator ends the text here, so no length is needed.
    EXPECT_EQ(std::u16string((PWCHAR)data.data()), u"\u00e9t\u00e9");
    ZwClose(key);
    EXPECT_EQ(CmTestOpenKey(CM_TEST_SOFTWARE u"\\Fleeting", &fleeting), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(CmKeyTest, FlushPersistsWithoutAShutdown) {
    HANDLE key;
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Flushed", &key), STATUS_SUCCESS);
    ASSERT_EQ(CmTestSetDword(key, u"v", 7), STATUS_SUCCESS);
    ASSERT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    ZwClose(key);
    std::vector<UCHAR> hive;
    // The hive file is read while the machine is still running, so the key can have got there
    // through the flush and not through a shutdown.
    ASSERT_EQ(RtlpReadFile(root_ + "/registry.hive", &hive), STATUS_SUCCESS);
    std::u16string name = u"Flushed";
    std::string bytes(hive.begin(), hive.end());
    // Looks for the raw UTF-16 bytes of the name, 14 for "Flushed". This relies on the hive
    // storing key names uncompressed.
    EXPECT_NE(bytes.find(std::string((const char*)name.data(), name.size() * 2)), std::string::npos);
}

TEST_F(CmKeyTest, EveryKeyServiceIsAFaultPoint) {
    HANDLE key;
    // The boot sets values of its own (the event logs' sizes).
    ULONG before = PlatFaultCallCount("ZwSetValueKey");
    // A count of 1 fails a single call, so the same create succeeds right after. The count of 0
    // used below keeps failing calls until the faults are cleared.
    PlatFaultInject("ZwCreateKey", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Faulty", &key), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Faulty", &key), STATUS_SUCCESS);
    PlatFaultInject("ZwSetValueKey", 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(CmTestSetDword(key, u"a", 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(CmTestSetDword(key, u"a", 1), STATUS_ACCESS_DENIED);
    PlatFaultClearAll();
    EXPECT_EQ(CmTestSetDword(key, u"a", 1), STATUS_SUCCESS);
    // Two failed sets and one that worked make three: a call that is made to fail still counts,
    // and clearing the faults does not reset the counter.
    EXPECT_EQ(PlatFaultCallCount("ZwSetValueKey"), before + 3);
    ZwClose(key);
}

// Leaves its key open on purpose and expects the shutdown to name it by full path, so a ZwClose
// here would defeat the test.
TEST_F(CmKeyTest, AKeyLeftOpenIsAFindingOfTheShutdown) {
    HANDLE key;
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Forgotten", &key), STATUS_SUCCESS);
    std::vector<std::string> findings = MachineShutdown();
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings[0], "registry key left open: \\Registry\\Machine\\SOFTWARE\\Forgotten");
}

// Writers on their own keys and values, a deleter and a flusher run against readers that
// enumerate the same parent: every write lands, nothing tears.
TEST_F(CmKeyTest, ConcurrentWritersReadersAndFlushes) {
    // 150 values need two letters in the name: i % 26 picks the first and i / 26 the second, so no
    // two values share a name. For i = 30 that is E and b, hence "vEb" holding 30, which is read
    // back at the end.
    constexpr int writers = 6, valuesEach = 150;
    HANDLE parent;
    ASSERT_EQ(CmTestCreateKey(CM_TEST_SOFTWARE u"\\Busy", &parent), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        // The loop variable is captured by value because it changes while the threads run. A
        // failed ASSERT in here leaves the thread's function, not the test.
        threads.emplace_back([w, parent] {
            HANDLE key;
            // One digit names the writer, so this works for at most ten writers.
            std::u16string name = u"Writer" + std::u16string(1, (char16_t)(u'0' + w));
            ASSERT_EQ(CmTestCreateKey(name, &key, NULL, parent), STATUS_SUCCESS);
            for (int i = 0; i < valuesEach; i++) {
                std::u16string value =
                    u"v" + std::u16string(1, (char16_t)(u'A' + i % 26)) + std::u16string(1, (char16_t)(u'a' + i / 26));
                ASSERT_EQ(CmTestSetDword(key, value.c_str(), (ULONG)i), STATUS_SUCCESS);
                HANDLE scratch;
                ASSERT_EQ(CmTestCreateKey(u"Scratch", &scratch, NULL, key), STATUS_SUCCESS);
                // The scratch key goes again in each round, which mixes creation and deletion into
                // the writes and leaves the writer without subkeys at the end.
                ZwDeleteKey(scratch);
                ZwClose(scratch);
            }
            ZwClose(key);
        });
    }
    std::thread reader([&] {
        while (!done) {
            // The parent should show nothing but Writer keys, as the scratch keys lie one level
            // deeper. Writers may still be appearing, so the number of names is not checked.
            for (const std::u16string& name : SubKeyNames(parent)) EXPECT_EQ(name.rfind(u"Writer", 0), 0u);
        }
    });
    std::thread flusher([&] {
        while (!done) EXPECT_EQ(ZwFlushKey(parent), STATUS_SUCCESS);
    });
    // The writers are joined before done is set, so the reader and flusher keep running for as
    // long as there are writes. The parent handle is closed last because the threads use it.
    for (std::thread& thread : threads) thread.join();
    done = true;
    reader.join();
    flusher.join();
    ZwClose(parent);

    Reboot();

    for (int w = 0; w < writers; w++) {
        HANDLE key;
        std::u16string path = CM_TEST_SOFTWARE u"\\Busy\\Writer" + std::u16string(1, (char16_t)(u'0' + w));
        ASSERT_EQ(CmTestOpenKey(path, &key), STATUS_SUCCESS);
        UCHAR buffer[128];
        ULONG length;
        ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
        // The counts are read from the reloaded hive: 150 values show that no write was lost, and
        // 0 subkeys that no deleted scratch key came back.
        EXPECT_EQ(((PKEY_FULL_INFORMATION)buffer)->Values, (ULONG)valuesEach);
        EXPECT_EQ(((PKEY_FULL_INFORMATION)buffer)->SubKeys, 0u);
        EXPECT_EQ(CmTestQueryDword(key, u"vEb"), 30u);
        ZwClose(key);
    }
}

}  // namespace
