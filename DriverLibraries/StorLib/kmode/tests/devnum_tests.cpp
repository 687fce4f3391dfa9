// Device numbers of the bus as its create request takes them: numbers without and with
// unique ids, the UniqueStorageIds records as any reader of the registry sees them, their
// damage, failures of the registry, driver restarts and reboots, and two threads taking
// numbers at once. The bus extension is made as the bus device's creation makes it.
#include <busfdo.h>
#include <eventlog.h>
#include <platform/fault.h>

#include "storlib_test.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

const std::u16string UniqueIdsKeyPath = std::u16string(StorLibTestServiceKey) + u"\\StorLib\\UniqueStorageIds";

GUID TestId(ULONG Index) {
    return GUID{0xA5000000 + Index, 0x1D2B, 0x4C3E, {0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};
}

// The value name a record of the unique id must have.
std::u16string IdText(const GUID& Id) {
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)Id.Data1, Id.Data2,
             Id.Data3, Id.Data4[0], Id.Data4[1], Id.Data4[2], Id.Data4[3], Id.Data4[4], Id.Data4[5], Id.Data4[6],
             Id.Data4[7]);
    return std::u16string(text, text + strlen(text));
}

void SetValue(const std::u16string& KeyPath, const std::u16string& Name, ULONG Type, const void* Data, ULONG Size) {
    HANDLE key = OpenPath(KeyPath);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name.c_str());
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, Type, (PVOID)Data, Size), STATUS_SUCCESS);
    ZwClose(key);
}

// A list of strings as REG_MULTI_SZ data: each with its NUL, then the empty string.
std::u16string MultiSz(std::initializer_list<std::u16string> Strings) {
    std::u16string data;
    for (const std::u16string& text : Strings) data += text + u'\0';
    return data + u'\0';
}

// A value under UniqueStorageIds as an earlier run of the driver, or damage, left it.
void PutValue(const GUID& Id, ULONG Type, const std::u16string& Data) {
    SetValue(UniqueIdsKeyPath, IdText(Id), Type, Data.data(), (ULONG)(Data.size() * sizeof(WCHAR)));
}

void PutRecord(const GUID& Id, ULONGLONG Time, ULONG Number) {
    char time[17], number[9];
    snprintf(time, sizeof(time), "%016llx", (unsigned long long)Time);
    snprintf(number, sizeof(number), "%x", (unsigned)Number);
    PutValue(Id, REG_MULTI_SZ,
             MultiSz({std::u16string(time, time + 16), std::u16string(number, number + strlen(number))}));
}

struct RECORD {
    NTSTATUS Status;
    ULONG Type;
    std::vector<std::u16string> Strings;  // the list's strings, the empty one that ends it left out
    ULONG Size;
    ULONGLONG Time;
};

std::vector<std::u16string> SplitMultiSz(const WCHAR* Data, ULONG Size) {
    std::vector<std::u16string> strings;
    std::u16string text(Data, Size / sizeof(WCHAR));
    size_t start = 0;
    while (start < text.size() && text[start] != u'\0') {
        size_t end = text.find(u'\0', start);
        if (end == std::u16string::npos) end = text.size();
        strings.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

// The value of the unique id, read back as any reader of the registry reads it.
RECORD ReadRecord(const GUID& Id) {
    RECORD record = {};
    HANDLE key = OpenPath(UniqueIdsKeyPath);
    std::u16string valueName = IdText(Id);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName.c_str());
    alignas(8) UCHAR buffer[512];
    ULONG length = 0;
    record.Status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    if (!NT_SUCCESS(record.Status)) return record;
    auto value = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    record.Type = value->Type;
    record.Size = value->DataLength;
    record.Strings = SplitMultiSz((const WCHAR*)value->Data, value->DataLength);
    if (!record.Strings.empty()) {
        std::string digits(record.Strings[0].begin(), record.Strings[0].end());
        record.Time = strtoull(digits.c_str(), nullptr, 16);
    }
    return record;
}

// The second string of the unique id's record, the number it holds.
std::u16string RecordedNumber(const GUID& Id) {
    RECORD record = ReadRecord(Id);
    return record.Strings.size() == 2 ? record.Strings[1] : u"(no record)";
}

ULONG CountValues() {
    HANDLE key = OpenPath(UniqueIdsKeyPath);
    ULONG count = 0;
    alignas(8) UCHAR buffer[512];
    ULONG length;
    while (ZwEnumerateValueKey(key, count, KeyValueBasicInformation, buffer, sizeof(buffer), &length) !=
           STATUS_NO_MORE_ENTRIES) {
        count++;
    }
    ZwClose(key);
    return count;
}

ULONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONGLONG)now.QuadPart;
}

std::u16string Hex(ULONG Number) {
    char text[9];
    snprintf(text, sizeof(text), "%x", (unsigned)Number);
    return std::u16string(text, text + strlen(text));
}

// A record as the bus writes it: the time in 16 lower-case digits, the number, the list's end.
void ExpectRecordWritten(const GUID& Id, ULONG Number, ULONGLONG NotBefore) {
    RECORD record = ReadRecord(Id);
    ASSERT_EQ(record.Status, STATUS_SUCCESS);
    EXPECT_EQ(record.Type, (ULONG)REG_MULTI_SZ);
    ASSERT_EQ(record.Strings.size(), 2u);
    EXPECT_EQ(record.Strings[0].size(), 16u);
    EXPECT_TRUE(std::all_of(record.Strings[0].begin(), record.Strings[0].end(),
                            [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }));
    EXPECT_GE(record.Time, NotBefore);
    EXPECT_LE(record.Time, Now());
    EXPECT_EQ(record.Strings[1], Hex(Number));
    EXPECT_EQ(record.Size, (16 + 1 + Hex(Number).size() + 1 + 1) * sizeof(WCHAR)) << "with the list's last NUL";
}

struct ALLOCATION {
    NTSTATUS Status;
    ULONG Number;
    BOOLEAN KeepsIdentity;
};

// The source file and status of each failure the driver wrote to the System log.
struct LOGGED {
    std::string SourceFile;
    NTSTATUS Status;
};

std::vector<LOGGED> LoggedFailures() {
    std::vector<LOGGED> failures;
    for (const ELF_RECORD& record : ElfReadLog(u"System")) {
        if (record.SourceName != u"storlibtest" || record.SequenceNumber != 0) continue;
        // Line, build date with its NUL, then the source file's base name.
        const UCHAR* data = record.Data.data();
        size_t offset = 4 + strlen((const char*)data + 4) + 1;
        failures.push_back({std::string((const char*)data + offset), record.FinalStatus});
    }
    return failures;
}

class DeviceNumberTest : public StorLibTest {
protected:
    void PrepareRoot() override {
        StorLibTest::PrepareRoot();
        ULONG enabled = 1;
        SetValue(u"\\Registry\\Machine\\SOFTWARE\\Quillon\\EventLog", u"Enabled", REG_DWORD, &enabled, sizeof(enabled));
    }
    void SetUp() override {
        StorLibTest::SetUp();
        StartDriver();
    }
    void TearDown() override {
        DeleteBus();
        StorLibTest::TearDown();
    }

    // The library starts as the driver's start-up starts it, after the event source, and
    // the bus device is created.
    void StartDriver() {
        ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
        RunAsSystemThread([&] { EventLogRegisterSource(driver_, u"qlevtmsg.dll"); });
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(BusFdoExtension), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &bus_),
                  STATUS_SUCCESS);
        extension_ = (PBusFdoExtension)bus_->DeviceExtension;
        extension_->NodeTypeCode = STORLIB_NTC_BUS_FDO_EXTENSION;
        extension_->NodeByteSize = sizeof(BusFdoExtension);
        ExInitializeFastMutex(&extension_->Mutex);
        BusFdoInitializeIoCount(extension_);
        ASSERT_EQ(BusFdoCreateDeviceNumberMap(extension_), STATUS_SUCCESS);
    }
    void DeleteBus() {
        if (bus_ == nullptr) return;
        BusFdoFreeDeviceNumberMap(extension_);
        IoDeleteDevice(bus_);
        bus_ = nullptr;
    }
    void RestartDriver() {
        DeleteBus();
        StopLibrary();
        StartDriver();
    }
    void RebootMachine() {
        DeleteBus();
        StopLibrary();
        Reboot();
        StartDriver();
    }

    // Called on a system thread, as the create request calls it: the number is taken, and
    // recorded as once its storage exists; a failed recording gives the number back.
    ALLOCATION Allocate(const GUID* Id, STORAGE_ID_CLAIM* Claim = nullptr) {
        ALLOCATION allocation = {STATUS_UNSUCCESSFUL, 0xDEAD, 7};
        STORAGE_ID_CLAIM claim;
        allocation.Status = BusAllocateStorageId(bus_, Id, &claim, &allocation.KeepsIdentity);
        if (!NT_SUCCESS(allocation.Status)) return allocation;
        allocation.Number = claim.Number;
        allocation.Status = BusRecordStorageId(&claim);
        if (!NT_SUCCESS(allocation.Status)) Release(claim.Number);
        if (Claim != nullptr) *Claim = claim;
        return allocation;
    }
    ALLOCATION Allocate(const GUID& Id) { return Allocate(&Id); }
    void Release(ULONG Number) { BusReleaseStorageId(bus_, Number); }

    void ExpectAllocated(const GUID* Id, ULONG Number, BOOLEAN KeepsIdentity) {
        ALLOCATION allocation = Allocate(Id);
        ASSERT_EQ(allocation.Status, STATUS_SUCCESS);
        EXPECT_EQ(allocation.Number, Number);
        EXPECT_EQ(allocation.KeepsIdentity, KeepsIdentity);
    }
    void ExpectAllocated(const GUID& Id, ULONG Number, BOOLEAN KeepsIdentity) {
        ExpectAllocated(&Id, Number, KeepsIdentity);
    }

    PDEVICE_OBJECT bus_ = nullptr;
    PBusFdoExtension extension_ = nullptr;
};

}  // namespace

TEST_F(DeviceNumberTest, PlainStoragesCountUpFromZeroAndANewUniqueIdTakes254) {
    RunAsSystemThread([&] {
        for (ULONG number = 0; number < 3; number++) ExpectAllocated(nullptr, number, FALSE);
        ULONGLONG before = Now();
        ExpectAllocated(TestId(1), 254, TRUE);
        ExpectRecordWritten(TestId(1), 254, before);
        ExpectAllocated(TestId(2), 253, TRUE);
        ExpectRecordWritten(TestId(2), 253, before);

        // A number given back is the next one a plain storage gets.
        Release(1);
        ExpectAllocated(nullptr, 1, FALSE);
        ExpectAllocated(nullptr, 3, FALSE);
        EXPECT_EQ(CountValues(), 2u) << "plain storages leave no record";
    });
}

TEST_F(DeviceNumberTest, AUniqueIdGetsItsNumberBackAndItsRecordIsRefreshed) {
    RunAsSystemThread([&] {
        ExpectAllocated(TestId(1), 254, TRUE);
        Release(254);
        // The free number stays reserved for its unique id.
        ExpectAllocated(TestId(2), 253, TRUE);

        PutRecord(TestId(1), 0x1D2000000000001ull, 254);  // as if last used long ago
        ULONGLONG before = Now();
        ExpectAllocated(TestId(1), 254, TRUE);
        ExpectRecordWritten(TestId(1), 254, before);
        EXPECT_EQ(RecordedNumber(TestId(2)), u"fd");
    });
}

TEST_F(DeviceNumberTest, AUniqueIdWhoseNumberIsInUseMovesToAnotherAndLosesItsIdentity) {
    RunAsSystemThread([&] {
        ExpectAllocated(TestId(1), 254, TRUE);
        ULONGLONG before = Now();
        ExpectAllocated(TestId(1), 253, FALSE);
        ExpectRecordWritten(TestId(1), 253, before);

        // 254 now belongs to no record: a new unique id may have it once it is free.
        Release(254);
        ExpectAllocated(TestId(2), 254, TRUE);
    });
}

// A storage that is refused after its number was taken changes no record; one refused after
// its number was recorded puts back what was there.
TEST_F(DeviceNumberTest, ARefusedStorageLeavesTheRecordsAsTheyWere) {
    const GUID own = TestId(2), fresh = TestId(9);
    RunAsSystemThread([&] {
        PutRecord(TestId(1), 1000, 254);  // another storage's identity
        PutRecord(TestId(2), 2000, 7);    // the unique id's own
        STORAGE_ID_CLAIM held;  // 7 in use by a storage not yet recorded
        BOOLEAN keeps;
        ASSERT_EQ(BusAllocateStorageId(bus_, &own, &held, &keeps), STATUS_SUCCESS);
        EXPECT_EQ(held.Number, 7u);
        for (ULONG i = 0; i < 300; i++) {
            STORAGE_ID_CLAIM claim;
            BOOLEAN keepsIdentity;
            ASSERT_EQ(BusAllocateStorageId(bus_, &own, &claim, &keepsIdentity), STATUS_SUCCESS) << i;
            EXPECT_FALSE(keepsIdentity);
            Release(claim.Number);
            ASSERT_EQ(BusAllocateStorageId(bus_, nullptr, &claim, &keepsIdentity), STATUS_SUCCESS) << i;
            Release(claim.Number);
        }
        EXPECT_EQ(ReadRecord(TestId(1)).Time, 1000u);
        EXPECT_EQ(RecordedNumber(TestId(1)), u"fe");
        EXPECT_EQ(ReadRecord(TestId(2)).Time, 2000u);
        EXPECT_EQ(RecordedNumber(TestId(2)), u"7");
        EXPECT_EQ(CountValues(), 2u);

        // Recorded, then refused: the unique id's own record and the one whose number it
        // took come back with their times.
        for (ULONG number = 1; number <= 254; number++) {
            if (number != 7 && number != 254) PutRecord(TestId(100 + number), 5000 + number, number);
        }
        STORAGE_ID_CLAIM claim;
        ALLOCATION allocation = Allocate(&own, &claim);
        ASSERT_EQ(allocation.Status, STATUS_SUCCESS);
        EXPECT_EQ(allocation.Number, 254u) << "the oldest record's number";
        EXPECT_EQ(ReadRecord(TestId(1)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RecordedNumber(TestId(2)), u"fe");
        BusRestoreStorageIdRecords(&claim);
        Release(claim.Number);
        EXPECT_EQ(ReadRecord(TestId(1)).Time, 1000u);
        EXPECT_EQ(RecordedNumber(TestId(1)), u"fe");
        EXPECT_EQ(ReadRecord(TestId(2)).Time, 2000u);
        EXPECT_EQ(RecordedNumber(TestId(2)), u"7");

        // A new unique id refused after its recording leaves no record of its own.
        ALLOCATION newcomer = Allocate(&fresh, &claim);
        ASSERT_EQ(newcomer.Status, STATUS_SUCCESS);
        EXPECT_EQ(newcomer.Number, 254u);
        BusRestoreStorageIdRecords(&claim);
        Release(claim.Number);
        EXPECT_EQ(ReadRecord(TestId(9)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(ReadRecord(TestId(1)).Time, 1000u);
        EXPECT_EQ(CountValues(), 254u);
        Release(held.Number);
    });
}

TEST_F(DeviceNumberTest, APlainStorageTakingARecordedNumberEndsTheRecord) {
    RunAsSystemThread([&] {
        PutRecord(TestId(1), Now(), 2);
        PutRecord(TestId(2), Now(), 200);
        for (ULONG number = 0; number < 3; number++) ExpectAllocated(nullptr, number, FALSE);
        EXPECT_EQ(ReadRecord(TestId(1)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RecordedNumber(TestId(2)), u"c8");
        ExpectAllocated(TestId(1), 254, TRUE);
        ExpectAllocated(TestId(2), 200, TRUE);
    });
}

TEST_F(DeviceNumberTest, WithRecordsHoldingEveryNumberTheOldestGivesItsNumberUp) {
    RunAsSystemThread([&] {
        // Number n last used at time 1000 + n, but 77 and then 78 at 500, and 100 at a time
        // whose top bit is set, which counts as before all others.
        for (ULONG number = 1; number <= 254; number++) {
            ULONGLONG time = 1000 + number;
            if (number == 77 || number == 78) time = 500;
            if (number == 100) time = 0xFFFFFFFF00000000ull;
            PutRecord(TestId(number), time, number);
        }
        ULONGLONG before = Now();
        ExpectAllocated(TestId(300), 100, TRUE);
        ExpectRecordWritten(TestId(300), 100, before);
        EXPECT_EQ(ReadRecord(TestId(100)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(CountValues(), 254u);

        // Of two records of the same time the first one found goes first.
        ExpectAllocated(TestId(301), 77, TRUE);
        ExpectAllocated(TestId(302), 78, TRUE);
        ExpectAllocated(TestId(303), 1, TRUE);
        EXPECT_EQ(ReadRecord(TestId(1)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(CountValues(), 254u);
    });
}

TEST_F(DeviceNumberTest, WhenAStorageHoldsTheOldestRecordsNumberAnyFreeNumberServes) {
    RunAsSystemThread([&] {
        for (ULONG number = 1; number <= 254; number++) PutRecord(TestId(number), 1000 + number, number);
        // A second record naming 5, older than every other, left by an earlier run.
        PutRecord(TestId(400), 10, 5);
        ExpectAllocated(TestId(5), 5, TRUE);

        ExpectAllocated(TestId(300), 254, TRUE);
        EXPECT_EQ(ReadRecord(TestId(254)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RecordedNumber(TestId(400)), u"5") << "its number was not given up";
    });
}

TEST_F(DeviceNumberTest, NumbersRunOutAfter254AndNumber255IsNeverHandedOut) {
    RunAsSystemThread([&] {
        for (ULONG number = 0; number <= 254; number++) ExpectAllocated(nullptr, number, FALSE);
        size_t logged = LoggedFailures().size();
        EXPECT_EQ(Allocate(nullptr).Status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Allocate(TestId(1)).Status, STATUS_INSUFFICIENT_RESOURCES);
        std::vector<LOGGED> failures = LoggedFailures();
        ASSERT_EQ(failures.size(), logged + 2);
        for (size_t i = logged; i < failures.size(); i++) {
            EXPECT_EQ(failures[i].SourceFile, "devnum.cpp");
            EXPECT_EQ(failures[i].Status, STATUS_INSUFFICIENT_RESOURCES);
        }
        EXPECT_EQ(ReadRecord(TestId(1)).Status, STATUS_OBJECT_NAME_NOT_FOUND);

        Release(255);
        EXPECT_EQ(Allocate(nullptr).Status, STATUS_INSUFFICIENT_RESOURCES) << "255 stays taken";
        Release(0);
        EXPECT_EQ(Allocate(TestId(1)).Status, STATUS_INSUFFICIENT_RESOURCES) << "0 is no unique id's number";
        ExpectAllocated(nullptr, 0, FALSE);
        Release(254);
        ExpectAllocated(TestId(1), 254, TRUE);
    });
}

TEST_F(DeviceNumberTest, RecordsOutliveADriverRestartAndAReboot) {
    RunAsSystemThread([&] {
        ExpectAllocated(TestId(1), 254, TRUE);
        ExpectAllocated(TestId(2), 253, TRUE);
        ExpectAllocated(nullptr, 0, FALSE);
    });
    RestartDriver();
    RunAsSystemThread([&] {
        ExpectAllocated(TestId(2), 253, TRUE);
        ExpectAllocated(nullptr, 0, FALSE);
        ExpectAllocated(TestId(3), 252, TRUE);
        ExpectAllocated(TestId(1), 254, TRUE);
    });
    RebootMachine();
    RunAsSystemThread([&] {
        EXPECT_EQ(RecordedNumber(TestId(1)), u"fe");
        EXPECT_EQ(RecordedNumber(TestId(2)), u"fd");
        EXPECT_EQ(RecordedNumber(TestId(3)), u"fc");
        ExpectAllocated(TestId(3), 252, TRUE);
        ExpectAllocated(TestId(4), 251, TRUE);
        ExpectAllocated(TestId(1), 254, TRUE);
    });
}

namespace {

// A value left under the unique id's name before the storage is created.
struct STORED_CASE {
    const char* Name;
    ULONG Type;
    std::u16string Data;
    ULONG Number;  // what the storage gets: the recorded number, or a new one when damaged
};

const std::u16string Time = u"01d2a5b6c7d8e9f0";

void PrintTo(const STORED_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

class StoredRecordTest : public DeviceNumberTest, public ::testing::WithParamInterface<STORED_CASE> {};

}  // namespace

TEST_P(StoredRecordTest, AGoodRecordGivesItsNumberAndADamagedOneIsReplaced) {
    const STORED_CASE& c = GetParam();
    RunAsSystemThread([&] {
        PutValue(TestId(1), c.Type, c.Data);
        ULONGLONG before = Now();
        ExpectAllocated(TestId(1), c.Number, TRUE);
        ExpectRecordWritten(TestId(1), c.Number, before);
        EXPECT_TRUE(LoggedFailures().empty()) << "damage is no failure";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Values, StoredRecordTest,
    ::testing::Values(STORED_CASE{"Good", REG_MULTI_SZ, MultiSz({Time, u"5"}), 5},
                      STORED_CASE{"UpperCaseAndLeadingZero", REG_MULTI_SZ, MultiSz({u"01D2A5B6C7D8E9F0", u"0A"}), 10},
                      STORED_CASE{"Number1", REG_MULTI_SZ, MultiSz({Time, u"1"}), 1},
                      STORED_CASE{"NumberFF", REG_MULTI_SZ, MultiSz({Time, u"ff"}), 254},
                      STORED_CASE{"NumberZero", REG_MULTI_SZ, MultiSz({Time, u"0"}), 254},
                      STORED_CASE{"NumberNotHex", REG_MULTI_SZ, MultiSz({Time, u"1g"}), 254},
                      STORED_CASE{"NumberTooLong", REG_MULTI_SZ, MultiSz({Time, u"00000000a"}), 254},
                      STORED_CASE{"Time15Digits", REG_MULTI_SZ, MultiSz({Time.substr(1), u"5"}), 254},
                      STORED_CASE{"Time17Digits", REG_MULTI_SZ, MultiSz({Time + u"0", u"5"}), 254},
                      STORED_CASE{"TimeNotHex", REG_MULTI_SZ, MultiSz({u"01d2a5b6c7d8e9fx", u"5"}), 254},
                      STORED_CASE{"NoNumber", REG_MULTI_SZ, MultiSz({Time}), 254},
                      STORED_CASE{"ThirdString", REG_MULTI_SZ, MultiSz({Time, u"5", u"5"}), 254},
                      STORED_CASE{"ListNotEnded", REG_MULTI_SZ, Time + u'\0' + u"5" + u'\0', 254},
                      STORED_CASE{"Empty", REG_MULTI_SZ, u"", 254},
                      STORED_CASE{"String", REG_SZ, MultiSz({Time, u"5"}), 254},
                      STORED_CASE{"TooLong", REG_MULTI_SZ, MultiSz({Time, u"5", std::u16string(20, u'0')}), 254}),
    [](const ::testing::TestParamInfo<STORED_CASE>& info) { return std::string(info.param.Name); });

namespace {

// A registry or pool routine that fails while a storage with a new unique id is created.
struct FAILURE_CASE {
    const char* Name;
    const char* Routine;
    ULONG Nth;
    NTSTATUS Status;
};

void PrintTo(const FAILURE_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

class RegistryFailureTest : public DeviceNumberTest, public ::testing::WithParamInterface<FAILURE_CASE> {};

}  // namespace

TEST_P(RegistryFailureTest, IsLoggedAndReturnedAndLeavesNoNumberTaken) {
    const FAILURE_CASE& c = GetParam();
    RunAsSystemThread([&] {
        PlatFaultInject(c.Routine, c.Nth, c.Status);
        ALLOCATION allocation = Allocate(TestId(1));
        PlatFaultClearAll();
        EXPECT_EQ(allocation.Status, c.Status);
        std::vector<LOGGED> failures = LoggedFailures();
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.back().SourceFile, "uniqueid.cpp");
        EXPECT_EQ(failures.back().Status, c.Status);
        EXPECT_EQ(ReadRecord(TestId(1)).Status, STATUS_OBJECT_NAME_NOT_FOUND) << "nothing half written";

        ExpectAllocated(TestId(1), 254, TRUE);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Routines, RegistryFailureTest,
    ::testing::Values(FAILURE_CASE{"NameWithoutPool", "ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES},
                      FAILURE_CASE{"StorLibKey", "ZwCreateKey", 1, STATUS_ACCESS_DENIED},
                      FAILURE_CASE{"RecordKey", "ZwCreateKey", 2, STATUS_ACCESS_DENIED},
                      FAILURE_CASE{"ReadingTheRecord", "ZwQueryValueKey", 1, STATUS_REGISTRY_CORRUPT},
                      FAILURE_CASE{"WalkWithoutPool", "ExAllocatePoolWithTag", 2, STATUS_INSUFFICIENT_RESOURCES},
                      FAILURE_CASE{"LookingForTheNumber", "ZwEnumerateValueKey", 1, STATUS_REGISTRY_CORRUPT},
                      FAILURE_CASE{"LookingBeforeTheWrite", "ZwEnumerateValueKey", 2, STATUS_REGISTRY_CORRUPT},
                      FAILURE_CASE{"WritingTheRecord", "ZwSetValueKey", 1, STATUS_REGISTRY_CORRUPT}),
    [](const ::testing::TestParamInfo<FAILURE_CASE>& info) { return std::string(info.param.Name); });

TEST_F(DeviceNumberTest, AFailedRefreshOrDeletionOfAKnownRecordLeavesItsNumberFree) {
    RunAsSystemThread([&] {
        PutRecord(TestId(1), 1000, 5);
        PlatFaultInject("ZwSetValueKey", 1, STATUS_REGISTRY_CORRUPT);
        EXPECT_EQ(Allocate(TestId(1)).Status, STATUS_REGISTRY_CORRUPT);
        PlatFaultClearAll();
        EXPECT_EQ(ReadRecord(TestId(1)).Time, 1000u) << "the record stays as it was";
        ExpectAllocated(TestId(1), 5, TRUE);
        Release(5);

        // With every number recorded, the oldest record's value cannot be deleted.
        for (ULONG number = 1; number <= 254; number++) {
            if (number != 5) PutRecord(TestId(1000 + number), 2000 + number, number);
        }
        PutRecord(TestId(1), 1000, 5);
        PlatFaultInject("ZwDeleteValueKey", 1, STATUS_REGISTRY_CORRUPT);
        EXPECT_EQ(Allocate(TestId(300)).Status, STATUS_REGISTRY_CORRUPT);
        PlatFaultClearAll();
        EXPECT_EQ(LoggedFailures().back().Status, STATUS_REGISTRY_CORRUPT);
        EXPECT_EQ(ReadRecord(TestId(300)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
        ExpectAllocated(TestId(1), 5, TRUE);
    });
}

TEST_F(DeviceNumberTest, ADamagedRecordIsDeletedEvenWhenItsReplacementCannotBeWritten) {
    RunAsSystemThread([&] {
        PutValue(TestId(1), REG_MULTI_SZ, MultiSz({Time, u"ff"}));
        PlatFaultInject("ZwSetValueKey", 1, STATUS_REGISTRY_CORRUPT);
        EXPECT_EQ(Allocate(TestId(1)).Status, STATUS_REGISTRY_CORRUPT);
        PlatFaultClearAll();
        EXPECT_EQ(ReadRecord(TestId(1)).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

// Two creations with unique ids at once, each looking at the registry while the other does.
TEST_F(DeviceNumberTest, TwoThreadsTakingNumbersAtOnceNeverShareOne) {
    constexpr ULONG PerThread = 100;
    struct TAKER {
        ULONG FirstId;
        std::vector<ALLOCATION> Allocations;
        std::vector<ALLOCATION> Previous;  // of the round before
    };
    TAKER takers[2] = {{1, {}, {}}, {1001, {}, {}}};
    RunAsSystemThread([&] {
        // First new unique ids; then each thread gives its numbers back and takes them
        // again, last first, while the other does the same.
        for (int round = 0; round < 2; round++) {
            KEVENT go;
            KeInitializeEvent(&go, NotificationEvent, FALSE);
            std::function<void()> bodies[2];
            PETHREAD threads[2];
            for (int t = 0; t < 2; t++) {
                TAKER* taker = &takers[t];
                taker->Previous.swap(taker->Allocations);
                taker->Allocations.assign(PerThread, ALLOCATION{});
                bodies[t] = [&, taker] {
                    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, NULL);
                    for (const ALLOCATION& allocation : taker->Previous) Release(allocation.Number);
                    for (ULONG i = PerThread; i > 0; i--) {
                        taker->Allocations[i - 1] = Allocate(TestId(taker->FirstId + i - 1));
                    }
                };
                threads[t] = StartSystemThread(&bodies[t]);
                ASSERT_NE(threads[t], nullptr);
            }
            KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
            for (PETHREAD thread : threads) {
                KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
                ObDereferenceObject(thread);
            }

            std::set<ULONG> numbers;
            for (TAKER& taker : takers) {
                for (ULONG i = 0; i < PerThread; i++) {
                    const ALLOCATION& allocation = taker.Allocations[i];
                    ASSERT_EQ(allocation.Status, STATUS_SUCCESS) << "round " << round;
                    EXPECT_TRUE(allocation.KeepsIdentity);
                    EXPECT_GE(allocation.Number, 1u);
                    EXPECT_LE(allocation.Number, 254u);
                    EXPECT_TRUE(numbers.insert(allocation.Number).second) << "number " << allocation.Number << " twice";
                    EXPECT_EQ(RecordedNumber(TestId(taker.FirstId + i)), Hex(allocation.Number));
                    if (round == 1) {
                        EXPECT_EQ(allocation.Number, taker.Previous[i].Number) << "its own number again";
                    }
                }
            }
            EXPECT_EQ(CountValues(), 2 * PerThread);
        }
    });
}
