// The volume's private codes as the programs on the memory drive M: meet them: the serving
// process sends them with NtFsControlFile on its handle of \\.\M: while other programs open
// files. Its process rules decide a second program's opens as the lists change, and nobody
// but the serving process changes them; the open-file snapshot is walked while programs open
// and close files on their own threads; a purge writes a file's cached data while its handle
// stays open; the cache options, the identification, a refused user-buffer cache and the
// backing directory; and every wrong length or value is refused before anything changes.
#include <platform/program.h>
#include <user_buffer.h>

#include <vexofsctl.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "memdrive_test.h"
#include "program_io.h"

namespace {

typedef std::vector<UCHAR> BYTES;

// The access bits the rule check asks of an open: reading, and writing more than data.
constexpr ULONG RULE_READ = 0x2;
constexpr ULONG RULE_WRITE = 0x4;

// What NtFsControlFile answered, and the output it left.
struct ANSWER {
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    BYTES Output;
};

// Call on a program's thread: the input and output are the program's own memory.
ANSWER Send(HANDLE Volume, ULONG Code, const BYTES& Input, ULONG OutputLength = 0) {
    UserBuffer<UCHAR> input(Input.empty() ? 1 : Input.size());
    UserBuffer<UCHAR> output(OutputLength ? OutputLength : 1);
    UserBuffer<IO_STATUS_BLOCK> iosb;
    if (!Input.empty()) std::memcpy(input, Input.data(), Input.size());
    ANSWER answer;
    answer.Status = NtFsControlFile(Volume, NULL, NULL, NULL, iosb, Code, Input.empty() ? NULL : (PVOID)input,
                                    (ULONG)Input.size(), OutputLength ? (PVOID)output : NULL, OutputLength);
    answer.Information = iosb->Information;
    answer.Output.assign(output.get(), output.get() + OutputLength);
    return answer;
}

NTSTATUS SendStatus(HANDLE Volume, ULONG Code, const BYTES& Input, ULONG OutputLength = 0) {
    return Send(Volume, Code, Input, OutputLength).Status;
}

template <typename T>
BYTES Bytes(const T& Value) {
    BYTES bytes(sizeof(T));
    std::memcpy(bytes.data(), &Value, sizeof(T));
    return bytes;
}

BYTES Value(ULONG V) { return Bytes(V); }
BYTES Index16(USHORT Index) { return Bytes(Index); }
BYTES IdRule(ULONG Flags, ULONG ProcessId) { return Bytes(VEXO_PROCESS_ID_RULE{Flags, ProcessId}); }

// A name rule record; Claimed, when given, is the length the record says its name has.
BYTES NameRule(ULONG Flags, const std::u16string& Name, ULONG Claimed = MAXULONG) {
    ULONG bytes = (ULONG)(Name.size() * sizeof(WCHAR));
    BYTES record(8 + bytes);
    ULONG header[2] = {Flags, Claimed == MAXULONG ? bytes : Claimed};
    std::memcpy(record.data(), header, 8);
    std::memcpy(record.data() + 8, Name.data(), bytes);
    return record;
}

ULONG Word(const BYTES& Output, size_t At) {
    ULONG word;
    std::memcpy(&word, Output.data() + At, sizeof(word));
    return word;
}

std::u16string Text(const BYTES& Output, size_t At, size_t Bytes) {
    std::u16string text(Bytes / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), Output.data() + At, Bytes);
    return text;
}

HANDLE OpenVolume() {
    return CreateFileW(u"\\\\.\\M:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

BOOLEAN Opens(const std::u16string& Path, DWORD Access) {
    HANDLE file = ProgramOpen(Path, Access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(file);
    return TRUE;
}

class PrivateCodeDriveTest : public MemDriveTest {
protected:
    void SetUp() override {
        MemDriveTest::SetUp();
        if (HasFatalFailure()) return;
        RunInServer([&] {
            ASSERT_TRUE(ProgramMakeFile(u"M:\\a.txt", "alpha")) << GetLastError();
            volume_ = OpenVolume();
            ASSERT_NE(volume_, INVALID_HANDLE_VALUE) << GetLastError();
        });
    }

    void TearDown() override {
        if (volume_ != INVALID_HANDLE_VALUE) RunInServer([&] { CloseHandle(volume_); });
        MemDriveTest::TearDown();
    }

    // Sent by the serving process on its volume handle.
    ANSWER Serve(ULONG Code, const BYTES& Input, ULONG OutputLength = 0) {
        ANSWER answer;
        RunInServer([&] { answer = Send(volume_, Code, Input, OutputLength); });
        return answer;
    }

    NTSTATUS ServeStatus(ULONG Code, const BYTES& Input, ULONG OutputLength = 0) {
        return Serve(Code, Input, OutputLength).Status;
    }

    HANDLE volume_ = INVALID_HANDLE_VALUE;
};

// The client's opens of a.txt for reading and for writing, after each change of the lists.
TEST_F(PrivateCodeDriveTest, ASecondProgramsOpensFollowTheListsAsTheyChange) {
    std::atomic<ULONG> clientId{0};
    // The client runs as one program that waits between its tries for the next change.
    std::promise<void> ready;
    std::vector<std::promise<void>> changed(6);
    std::vector<std::promise<std::pair<bool, bool>>> tried(6);
    std::thread client([&] {
        RunProgram([&] {
            clientId = GetCurrentProcessId();
            ready.set_value();
            for (size_t step = 0; step < changed.size(); step++) {
                changed[step].get_future().wait();
                tried[step].set_value({Opens(u"M:\\a.txt", GENERIC_READ) != FALSE,
                                       Opens(u"M:\\a.txt", GENERIC_READ | GENERIC_WRITE) != FALSE});
            }
        });
    });
    ready.get_future().wait();
    const BYTES readOnly = NameRule(RULE_READ, u"client.exe");
    struct STEP {
        const char* What;
        ULONG Code;
        BYTES Input;
        bool Reads;
        bool Writes;
    } steps[] = {
        {"rules on, empty lists", FSCTL_VEXO_SET_SERVING_PROCESS, Value(VEXO_SERVING_PROCESS_RULES_ON), false, false},
        {"granted reading by name", FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, readOnly, true, false},
        {"granted all by id", FSCTL_VEXO_ADD_GRANTED_PROCESS_ID, IdRule(0xFFFFFFFE, clientId), true, true},
        {"denied writing by id", FSCTL_VEXO_ADD_DENIED_PROCESS_ID, IdRule(RULE_WRITE, clientId), true,
         false},
        {"the denial gone", FSCTL_VEXO_REMOVE_DENIED_PROCESS_ID, IdRule(0, clientId), true, true},
        {"rules off", FSCTL_VEXO_SET_SERVING_PROCESS, Value(0), true, true},
    };
    for (size_t step = 0; step < std::size(steps); step++) {
        EXPECT_EQ(ServeStatus(steps[step].Code, steps[step].Input), STATUS_SUCCESS) << steps[step].What;
        changed[step].set_value();
        std::pair<bool, bool> opened = tried[step].get_future().get();
        EXPECT_EQ(opened.first, steps[step].Reads) << steps[step].What;
        EXPECT_EQ(opened.second, steps[step].Writes) << steps[step].What;
    }
    client.join();
    // Switched off, the lists went with the rules: their codes no longer apply.
    ANSWER query = Serve(FSCTL_VEXO_QUERY_PROCESS_RESTRICTIONS, {}, sizeof(ULONG));
    EXPECT_EQ(query.Status, STATUS_SUCCESS);
    EXPECT_EQ(Word(query.Output, 0), 0u);
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, {}, sizeof(ULONG)), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_SET_SERVING_PROCESS, Value(VEXO_SERVING_PROCESS_RULES_ON)), STATUS_SUCCESS);
    ANSWER count = Serve(FSCTL_VEXO_COUNT_GRANTED_PROCESS_NAMES, {}, sizeof(ULONG));
    EXPECT_EQ(count.Status, STATUS_SUCCESS);
    EXPECT_EQ(Word(count.Output, 0), 0u) << "switching the rules off emptied the lists";
}

// While the serving process switches the rules and changes the lists on one thread and reads
// them on others, programs keep opening a file: each open is let in or refused whole, a reader
// never sees more entries than were ever added, and once the rules are off every open goes.
TEST_F(PrivateCodeDriveTest, RuleChangesRaceOpensAndReaders) {
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> openers;
    for (int p = 0; p < 3; p++) {
        openers.emplace_back([&] {
            RunProgram([&] {
                while (!stop) {
                    HANDLE file = ProgramOpen(u"M:\\a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              OPEN_EXISTING);
                    if (file != INVALID_HANDLE_VALUE) {
                        CloseHandle(file);
                    } else if (GetLastError() != ERROR_ACCESS_DENIED) {
                        odd++;
                    }
                }
            });
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++) {
        readers.emplace_back([&] {
            RunInServer([&] {
                HANDLE volume = OpenVolume();
                while (!stop) {
                    ANSWER count = Send(volume, FSCTL_VEXO_COUNT_GRANTED_PROCESS_NAMES, {}, sizeof(ULONG));
                    if (count.Status == STATUS_SUCCESS ? Word(count.Output, 0) > 1
                                                       : count.Status != STATUS_INVALID_DEVICE_STATE)
                        odd++;
                    ANSWER name = Send(volume, FSCTL_VEXO_GET_GRANTED_PROCESS_NAME, Value(0), 64);
                    if (name.Status == STATUS_SUCCESS &&
                        Text(name.Output, 8, Word(name.Output, 4)) != u"client.exe")
                        odd++;
                }
                CloseHandle(volume);
            });
        });
    }
    for (int round = 0; round < 40; round++) {
        EXPECT_EQ(ServeStatus(FSCTL_VEXO_SET_SERVING_PROCESS, Value(VEXO_SERVING_PROCESS_RULES_ON)), STATUS_SUCCESS);
        EXPECT_EQ(ServeStatus(FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(RULE_READ, u"client.exe")),
                  STATUS_SUCCESS);
        EXPECT_EQ(ServeStatus(FSCTL_VEXO_REMOVE_GRANTED_PROCESS_NAME, NameRule(0, u"client.exe")), STATUS_SUCCESS);
        if (round % 2) {
            EXPECT_EQ(ServeStatus(FSCTL_VEXO_SET_SERVING_PROCESS, Value(0)), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_SET_SERVING_PROCESS, Value(0)), STATUS_SUCCESS);
    RunProgram([] { EXPECT_TRUE(Opens(u"M:\\a.txt", GENERIC_READ | GENERIC_WRITE)) << GetLastError(); });
    stop = true;
    for (std::thread& opener : openers) opener.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(odd, 0);
}

// Each list answers its own entries, with the mask and the child bit as they were added.
TEST_F(PrivateCodeDriveTest, TheListsReadBackWhatWasAdded) {
    ASSERT_EQ(ServeStatus(FSCTL_VEXO_SET_SERVING_PROCESS, Value(VEXO_SERVING_PROCESS_RULES_ON)), STATUS_SUCCESS);
    ULONG serverId = (ULONG)(ULONG_PTR)PsGetProcessId(server_);
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(0x6, u"granted.exe")), STATUS_SUCCESS);
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_ADD_DENIED_PROCESS_NAME, NameRule(0x5, u"denied.exe")), STATUS_SUCCESS);
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_ADD_DENIED_PROCESS_ID, IdRule(0x4, serverId)), STATUS_SUCCESS);
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_ADD_DENIED_PROCESS_ID, IdRule(0x6, serverId)), STATUS_SUCCESS)
        << "a second add replaces the entry";

    ANSWER denied = Serve(FSCTL_VEXO_GET_DENIED_PROCESS_NAME, Value(0), 64);
    ASSERT_EQ(denied.Status, STATUS_SUCCESS);
    EXPECT_EQ(denied.Information, 8u + 20u);
    EXPECT_EQ(Word(denied.Output, 0), 0x5u);
    EXPECT_EQ(Word(denied.Output, 4), 20u);
    EXPECT_EQ(Text(denied.Output, 8, 20), u"denied.exe") << "the denied list's entry, not the granted one's";
    ANSWER granted = Serve(FSCTL_VEXO_GET_GRANTED_PROCESS_NAME, Value(0), 64);
    ASSERT_EQ(granted.Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(granted.Output, 8, Word(granted.Output, 4)), u"granted.exe");

    ANSWER id = Serve(FSCTL_VEXO_GET_DENIED_PROCESS_ID, Index16(0), 8);
    ASSERT_EQ(id.Status, STATUS_SUCCESS);
    EXPECT_EQ(id.Information, 8u);
    EXPECT_EQ(Word(id.Output, 0), 0x6u);
    EXPECT_EQ(Word(id.Output, 4), serverId);

    struct COUNT {
        ULONG Code;
        ULONG Expected;
    } counts[] = {
        {FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, 0},
        {FSCTL_VEXO_COUNT_GRANTED_PROCESS_NAMES, 1},
        {FSCTL_VEXO_COUNT_DENIED_PROCESS_IDS, 1},
        {FSCTL_VEXO_COUNT_DENIED_PROCESS_NAMES, 1},
    };
    for (const COUNT& c : counts) {
        ANSWER answer = Serve(c.Code, {}, sizeof(ULONG));
        EXPECT_EQ(answer.Status, STATUS_SUCCESS) << std::hex << c.Code;
        EXPECT_EQ(Word(answer.Output, 0), c.Expected) << std::hex << c.Code;
    }

    struct MISS {
        ULONG Code;
        BYTES Input;
        ULONG OutputLength;
        NTSTATUS Status;
    } misses[] = {
        {FSCTL_VEXO_GET_DENIED_PROCESS_ID, Index16(1), 8, STATUS_NO_MORE_ENTRIES},
        {FSCTL_VEXO_GET_GRANTED_PROCESS_NAME, Value(1), 64, STATUS_NO_MORE_ENTRIES},
        {FSCTL_VEXO_GET_GRANTED_PROCESS_NAME, Value(0), 16, STATUS_BUFFER_TOO_SMALL},
        {FSCTL_VEXO_REMOVE_GRANTED_PROCESS_NAME, NameRule(0, u"other.exe"), 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {FSCTL_VEXO_REMOVE_GRANTED_PROCESS_ID, IdRule(0, serverId), 0, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const MISS& m : misses) {
        EXPECT_EQ(ServeStatus(m.Code, m.Input, m.OutputLength), m.Status) << std::hex << m.Code;
    }
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_REMOVE_DENIED_PROCESS_NAME, NameRule(0, u"DENIED.EXE")), STATUS_SUCCESS)
        << "names compare without case";
    ANSWER after = Serve(FSCTL_VEXO_COUNT_DENIED_PROCESS_NAMES, {}, sizeof(ULONG));
    EXPECT_EQ(Word(after.Output, 0), 0u);
}

// A program other than the serving one, administrator or not, changes nothing while the rules
// are on: the list codes and the switch refuse it. The query is anyone's.
TEST_F(PrivateCodeDriveTest, NobodyButTheServingProcessChangesTheRules) {
    auto tryAll = [&](std::vector<NTSTATUS>* Statuses) {
        HANDLE volume = OpenVolume();
        ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
        ULONG self = GetCurrentProcessId();
        Statuses->push_back(SendStatus(volume, FSCTL_VEXO_ADD_GRANTED_PROCESS_ID, IdRule(0xFFFFFFFE, self)));
        Statuses->push_back(SendStatus(volume, FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(6, u"client.exe")));
        Statuses->push_back(SendStatus(volume, FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, {}, sizeof(ULONG)));
        Statuses->push_back(SendStatus(volume, FSCTL_VEXO_SET_SERVING_PROCESS, Value(VEXO_SERVING_PROCESS_RULES_ON)));
        Statuses->push_back(SendStatus(volume, FSCTL_VEXO_SET_SERVING_PROCESS, Value(0)));
        ANSWER query = Send(volume, FSCTL_VEXO_QUERY_PROCESS_RESTRICTIONS, {}, sizeof(ULONG));
        Statuses->push_back(query.Status);
        Statuses->push_back(Word(query.Output, 0) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        CloseHandle(volume);
    };
    const std::vector<NTSTATUS> refused = {STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
                                           STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, STATUS_SUCCESS,
                                           STATUS_SUCCESS};

    std::vector<NTSTATUS> statuses;
    ASSERT_EQ(ServeStatus(FSCTL_VEXO_SET_SERVING_PROCESS, Value(VEXO_SERVING_PROCESS_RULES_ON)), STATUS_SUCCESS);
    // Granted its opens, the volume's among them.
    ASSERT_EQ(ServeStatus(FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(RULE_READ | RULE_WRITE, u"client.exe")),
              STATUS_SUCCESS);
    for (BOOLEAN administrator : {FALSE, TRUE}) {
        PLAT_PROCESS_OPTIONS options = administrator ? AdministratorOptions() : PLAT_PROCESS_OPTIONS{};
        options.ImageName = u"client.exe";
        statuses.clear();
        RunAsProgram(options, [&] { tryAll(&statuses); });
        EXPECT_EQ(statuses, refused) << "administrator " << (int)administrator;
    }
    EXPECT_EQ(Word(Serve(FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, {}, sizeof(ULONG)).Output, 0), 0u);
    EXPECT_EQ(Word(Serve(FSCTL_VEXO_COUNT_GRANTED_PROCESS_NAMES, {}, sizeof(ULONG)).Output, 0), 1u);
    RunProgram([] { EXPECT_FALSE(Opens(u"M:\\a.txt", GENERIC_READ)) << "the rules are still on"; }, u"other.exe");
}

// Every length and value the codes do not take, refused before the volume changes.
TEST_F(PrivateCodeDriveTest, WrongLengthsAndValuesAreRefused) {
    ASSERT_EQ(ServeStatus(FSCTL_VEXO_SET_SERVING_PROCESS, Value(VEXO_SERVING_PROCESS_RULES_ON)), STATUS_SUCCESS);
    BYTES name = NameRule(6, u"x.exe");
    BYTES longer = name;
    longer.push_back(0);
    longer.push_back(0);
    struct CASE {
        const char* What;
        ULONG Code;
        BYTES Input;
        ULONG OutputLength;
    } cases[] = {
        {"a name of no characters", FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(6, u""), 0},
        {"a name of one character", FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(6, u"x", 2), 0},
        {"an odd name length", FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(6, u"x.exe", 9), 0},
        {"more input than the name", FSCTL_VEXO_ADD_DENIED_PROCESS_NAME, longer, 0},
        {"a name longer than its input", FSCTL_VEXO_ADD_GRANTED_PROCESS_NAME, NameRule(6, u"x.exe", 12), 0},
        {"a name length that wraps", FSCTL_VEXO_REMOVE_GRANTED_PROCESS_NAME, NameRule(6, u"x.exe", 0xFFFFFFFC), 0},
        {"a short id rule", FSCTL_VEXO_ADD_GRANTED_PROCESS_ID, BYTES(7), 0},
        {"an id rule with output", FSCTL_VEXO_ADD_DENIED_PROCESS_ID, IdRule(0, 4), 4},
        {"an id index in 4 bytes", FSCTL_VEXO_GET_GRANTED_PROCESS_ID, Value(0), 8},
        {"an id reply of 12 bytes", FSCTL_VEXO_GET_DENIED_PROCESS_ID, Index16(0), 12},
        {"a name index in 2 bytes", FSCTL_VEXO_GET_GRANTED_PROCESS_NAME, Index16(0), 64},
        {"a name reply under 8 bytes", FSCTL_VEXO_GET_DENIED_PROCESS_NAME, Value(0), 7},
        {"a count of 8 bytes", FSCTL_VEXO_COUNT_DENIED_PROCESS_NAMES, {}, 8},
        {"a count with input", FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, Value(0), 4},
        {"serving flags of 8 bytes", FSCTL_VEXO_SET_SERVING_PROCESS, BYTES(8), 0},
        {"a query of 2 bytes", FSCTL_VEXO_QUERY_PROCESS_RESTRICTIONS, {}, 2},
        {"cache option 0", FSCTL_VEXO_SET_CACHE_OPTION, Value(0), 0},
        {"cache option 3", FSCTL_VEXO_QUERY_CACHE_OPTION, Value(3), 4},
        {"a cache option query without output", FSCTL_VEXO_QUERY_CACHE_OPTION, Value(1), 0},
        {"an identification of 37 bytes", FSCTL_VEXO_GET_DRIVER_ID, {}, 37},
        {"a summary of 8 bytes", FSCTL_VEXO_GET_OPEN_FILES_SUMMARY, {}, 8},
        {"capacities in 2 bytes", FSCTL_VEXO_GET_NEXT_OPEN_FILE, Index16(0), 64},
        {"a backing directory in 12 bytes", FSCTL_VEXO_ATTACH_BACKING_DIRECTORY, BYTES(12), 0},
        {"a user cache address in 8 bytes", FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, BYTES(8), 0},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(ServeStatus(c.Code, c.Input, c.OutputLength), STATUS_INVALID_PARAMETER) << c.What;
    }
    for (ULONG code : {(ULONG)FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, (ULONG)FSCTL_VEXO_COUNT_GRANTED_PROCESS_NAMES,
                       (ULONG)FSCTL_VEXO_COUNT_DENIED_PROCESS_IDS, (ULONG)FSCTL_VEXO_COUNT_DENIED_PROCESS_NAMES}) {
        EXPECT_EQ(Word(Serve(code, {}, sizeof(ULONG)).Output, 0), 0u) << std::hex << code << " nothing was added";
    }
    // A code of a file's handle is refused too, but the identification is any handle's.
    RunInServer([&] {
        HANDLE file = ProgramOpen(u"M:\\a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(SendStatus(file, FSCTL_VEXO_COUNT_GRANTED_PROCESS_IDS, {}, 4), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SendStatus(file, FSCTL_VEXO_SNAPSHOT_OPEN_FILES, {}), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SendStatus(file, FSCTL_VEXO_GET_DRIVER_ID, {}, VEXO_DRIVER_ID_LENGTH), STATUS_SUCCESS);
        CloseHandle(file);
    });
}

// The options read back as set; the identification is one fixed GUID text; a descriptor the
// serving process's memory does not hold is refused, and asking changes nothing.
TEST_F(PrivateCodeDriveTest, CacheOptionsIdentificationAndARefusedUserBufferCache) {
    struct STEP {
        ULONG Code;
        ULONG Option;
        BOOLEAN One;
        BOOLEAN Two;
    } steps[] = {
        {FSCTL_VEXO_SET_CACHE_OPTION, 2, FALSE, TRUE},
        {FSCTL_VEXO_SET_CACHE_OPTION, 1, TRUE, TRUE},
        {FSCTL_VEXO_CLEAR_CACHE_OPTION, 2, TRUE, FALSE},
        {FSCTL_VEXO_CLEAR_CACHE_OPTION, 2, TRUE, FALSE},
        {FSCTL_VEXO_CLEAR_CACHE_OPTION, 1, FALSE, FALSE},
    };
    for (const STEP& step : steps) {
        EXPECT_EQ(ServeStatus(step.Code, Value(step.Option)), STATUS_SUCCESS);
        EXPECT_EQ(Word(Serve(FSCTL_VEXO_QUERY_CACHE_OPTION, Value(1), 4).Output, 0), (ULONG)step.One);
        EXPECT_EQ(Word(Serve(FSCTL_VEXO_QUERY_CACHE_OPTION, Value(2), 4).Output, 0), (ULONG)step.Two);
    }

    ANSWER first = Serve(FSCTL_VEXO_GET_DRIVER_ID, {}, 64);
    ASSERT_EQ(first.Status, STATUS_SUCCESS);
    ASSERT_EQ(first.Information, (ULONG_PTR)VEXO_DRIVER_ID_LENGTH);
    std::string id(first.Output.begin(), first.Output.begin() + VEXO_DRIVER_ID_LENGTH);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    for (size_t dash : {9u, 14u, 19u, 24u}) EXPECT_EQ(id[dash], '-') << id;
    EXPECT_EQ(first.Output[VEXO_DRIVER_ID_LENGTH], 0) << "nothing written past the text";
    ANSWER again = Serve(FSCTL_VEXO_GET_DRIVER_ID, {}, VEXO_DRIVER_ID_LENGTH);
    EXPECT_EQ(std::string(again.Output.begin(), again.Output.end()), id);

    ULONG before = Word(Serve(FSCTL_VEXO_QUERY_CACHE_STATE, {}, 4).Output, 0);
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, Bytes((ULONG)0x10000)), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Word(Serve(FSCTL_VEXO_QUERY_CACHE_STATE, {}, 4).Output, 0), before);
}

// One open of the snapshot: its process, whether its handle is closed, its path and image name.
struct OPEN_FILE {
    ULONG ProcessId;
    ULONG HandleClosed;
    std::u16string Path;
    std::u16string ImageName;
};

// The snapshot's opens one after the other, as the serving process reads them; FALSE at a
// failure other than the end.
BOOLEAN WalkSnapshot(HANDLE Volume, std::vector<OPEN_FILE>* Opens) {
    VEXO_OPEN_FILE_CAPACITIES capacities = {512, 512};
    for (;;) {
        ANSWER next = Send(Volume, FSCTL_VEXO_GET_NEXT_OPEN_FILE, Bytes(capacities), 16 + 512 + 512);
        if (next.Status == STATUS_END_OF_FILE) return TRUE;
        if (next.Status != STATUS_SUCCESS) return FALSE;
        ULONG pathSize = Word(next.Output, 8), nameSize = Word(next.Output, 12);
        if (next.Information != 16 + ((pathSize + 7) & ~7u) + ((nameSize + 7) & ~7u)) return FALSE;
        OPEN_FILE open = {Word(next.Output, 0), Word(next.Output, 4), Text(next.Output, 16, pathSize - 2),
                          Text(next.Output, 16 + ((pathSize + 7) & ~7u), nameSize - 2)};
        Opens->push_back(open);
    }
}

BOOLEAN EndsWith(const std::u16string& Text, const std::u16string& End) {
    return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// Programs open and close files on their own threads while the serving process takes and
// walks snapshots: each snapshot agrees with its summary, starts with the volume's opens, and
// always holds the files a holder keeps open, under their paths and the holder's image name.
TEST_F(PrivateCodeDriveTest, TheSnapshotIsWalkedWhileProgramsOpenAndCloseFiles) {
    ASSERT_EQ(ServeStatus(FSCTL_VEXO_GET_OPEN_FILES_SUMMARY, {}, 12), STATUS_INVALID_DEVICE_STATE)
        << "no snapshot yet";
    std::promise<ULONG> holderReady;
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    std::thread holder([&] {
        RunProgram([&] {
            HANDLE kept = ProgramOpen(u"M:\\kept.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
            HANDLE again = ProgramOpen(u"M:\\kept.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
            EXPECT_NE(kept, INVALID_HANDLE_VALUE);
            EXPECT_NE(again, INVALID_HANDLE_VALUE);
            holderReady.set_value(GetCurrentProcessId());
            finished.wait();
            CloseHandle(again);
            CloseHandle(kept);
        }, u"holder.exe");
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int p = 0; p < 3; p++) {
        churners.emplace_back([&, p] {
            RunProgram([&, p] {
                std::u16string path = u"M:\\churn" + std::u16string(1, (char16_t)(u'0' + p));
                while (!stop) {
                    HANDLE file = ProgramOpen(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
                    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                    CloseHandle(file);
                }
            }, u"churner.exe");
        });
    }
    ULONG holderId = holderReady.get_future().get();
    ULONG serverId = (ULONG)(ULONG_PTR)PsGetProcessId(server_);

    for (int round = 0; round < 8; round++) {
        RunInServer([&] {
            HANDLE volume = OpenVolume();
            ASSERT_NE(volume, INVALID_HANDLE_VALUE);
            ASSERT_EQ(SendStatus(volume, FSCTL_VEXO_SNAPSHOT_OPEN_FILES, {}), STATUS_SUCCESS);
            EXPECT_EQ(SendStatus(volume, FSCTL_VEXO_SNAPSHOT_OPEN_FILES, {}), STATUS_INVALID_DEVICE_STATE)
                << "one snapshot per handle";
            ANSWER summary = Send(volume, FSCTL_VEXO_GET_OPEN_FILES_SUMMARY, {}, 12);
            ASSERT_EQ(summary.Status, STATUS_SUCCESS);
            ASSERT_EQ(summary.Information, 12u);
            std::vector<OPEN_FILE> opens;
            ASSERT_TRUE(WalkSnapshot(volume, &opens));
            EXPECT_EQ(SendStatus(volume, FSCTL_VEXO_GET_NEXT_OPEN_FILE, Bytes(VEXO_OPEN_FILE_CAPACITIES{512, 512}),
                                 16 + 1024),
                      STATUS_END_OF_FILE)
                << "the end stays the end";
            CloseHandle(volume);

            EXPECT_EQ(opens.size(), Word(summary.Output, 8)) << "every open is handed out once";
            ULONG stillOpen = 0, kept = 0, volumeOpens = 0;
            for (const OPEN_FILE& open : opens) {
                if (!open.HandleClosed) stillOpen++;
                if (open.Path.empty()) volumeOpens++;
                if (open.Path == u"\\kept.txt") {
                    kept++;
                    EXPECT_EQ(open.ProcessId, holderId);
                    EXPECT_TRUE(EndsWith(open.ImageName, u"holder.exe")) << MemDriveNarrow(open.ImageName);
                    EXPECT_EQ(open.HandleClosed, 0u);
                }
            }
            EXPECT_EQ(stillOpen, Word(summary.Output, 4));
            EXPECT_EQ(kept, 2u);
            ASSERT_FALSE(opens.empty());
            EXPECT_TRUE(opens.front().Path.empty()) << "the volume's opens come first";
            EXPECT_GE(volumeOpens, 2u) << "the serving process's two volume handles";
            EXPECT_EQ(opens.front().ProcessId, serverId);
        });
    }
    stop = true;
    for (std::thread& churner : churners) churner.join();
    done.set_value();
    holder.join();
}

// Capacities too small for the path or the name leave only the sizes, and the same open comes
// again once they are large enough.
TEST_F(PrivateCodeDriveTest, AnOpenThatDoesNotFitIsHandedOutAgain) {
    std::promise<void> opened;
    std::promise<void> walked;
    std::thread holder([&] {
        RunProgram([&] {
            HANDLE file = ProgramOpen(u"M:\\a.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
            EXPECT_NE(file, INVALID_HANDLE_VALUE);
            opened.set_value();
            walked.get_future().wait();
            CloseHandle(file);
        }, u"holder.exe");
    });
    opened.get_future().wait();
    RunInServer([&] {
        ASSERT_EQ(SendStatus(volume_, FSCTL_VEXO_SNAPSHOT_OPEN_FILES, {}), STATUS_SUCCESS);
        // The volume's own open first: an empty path, the serving image's name.
        VEXO_OPEN_FILE_CAPACITIES ample = {512, 512};
        ANSWER first = Send(volume_, FSCTL_VEXO_GET_NEXT_OPEN_FILE, Bytes(ample), 16 + 1024);
        ASSERT_EQ(first.Status, STATUS_SUCCESS);
        EXPECT_EQ(Word(first.Output, 8), 2u);

        struct CASE {
            USHORT ImageNameCapacity;
            USHORT PathCapacity;
        } tooSmall[] = {{512, 12}, {20, 512}, {0, 0}};
        for (const CASE& c : tooSmall) {
            VEXO_OPEN_FILE_CAPACITIES capacities = {c.ImageNameCapacity, c.PathCapacity};
            ANSWER next = Send(volume_, FSCTL_VEXO_GET_NEXT_OPEN_FILE, Bytes(capacities), 16 + 1024);
            EXPECT_EQ(next.Status, STATUS_BUFFER_OVERFLOW) << c.ImageNameCapacity << " " << c.PathCapacity;
            EXPECT_EQ(next.Information, 16u);
            EXPECT_EQ(Word(next.Output, 8), sizeof(u"\\a.txt"));
            EXPECT_GT(Word(next.Output, 12), 20u);
        }
        ANSWER fits = Send(volume_, FSCTL_VEXO_GET_NEXT_OPEN_FILE, Bytes(ample), 16 + 1024);
        ASSERT_EQ(fits.Status, STATUS_SUCCESS);
        EXPECT_EQ(Text(fits.Output, 16, Word(fits.Output, 8) - 2), u"\\a.txt");
        // The fixture's own open that made the file may still be held by the cache, its handle
        // closed: the holder's is the one open of the file with a handle.
        std::vector<OPEN_FILE> rest;
        ASSERT_TRUE(WalkSnapshot(volume_, &rest));
        ULONG withHandle = Word(fits.Output, 4) == 0;
        for (const OPEN_FILE& open : rest) {
            EXPECT_EQ(open.Path, u"\\a.txt");
            withHandle += open.HandleClosed == 0;
        }
        EXPECT_EQ(withHandle, 1u);
        // A new handle takes a snapshot of its own, from the start.
        HANDLE other = OpenVolume();
        ASSERT_EQ(SendStatus(other, FSCTL_VEXO_SNAPSHOT_OPEN_FILES, {}), STATUS_SUCCESS);
        EXPECT_EQ(Send(other, FSCTL_VEXO_GET_NEXT_OPEN_FILE, Bytes(ample), 16 + 1024).Status, STATUS_SUCCESS);
        CloseHandle(other);
    });
    walked.set_value();
    holder.join();
}

class PrivateCodeCachedDriveTest : public PrivateCodeDriveTest {
protected:
    MEMDRIVE_CACHING Caching() const override { return MemDriveUsesWindowsCache; }
};

// A purge with a file open through the Windows cache: the data written through the handle
// reaches the serving process at the purge, and the handle reads it back afterwards.
TEST_F(PrivateCodeCachedDriveTest, APurgeWritesTheDataOfFilesStillOpen) {
    std::promise<void> written;
    std::promise<void> purged;
    std::string data = ProgramPattern(20000, 7);
    std::thread program([&] {
        RunProgram([&] {
            HANDLE file = ProgramOpen(u"M:\\open.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_TRUE(ProgramWrite(file, data));
            written.set_value();
            purged.get_future().wait();
            SetFilePointer(file, 0, NULL, FILE_BEGIN);
            EXPECT_TRUE(ProgramReadToEnd(file) == data);
            CloseHandle(file);
        });
    });
    written.get_future().wait();
    EXPECT_EQ(ServeStatus(FSCTL_VEXO_PURGE_VOLUME, BYTES(3)), STATUS_SUCCESS) << "any input";
    EXPECT_GE(CountOf("OnWriteFile", u"\\open.bin"), 1u) << "the cached data went to the serving process";
    size_t reads = CountOf("OnReadFile", u"\\open.bin");
    purged.set_value();
    program.join();
    EXPECT_GT(CountOf("OnReadFile", u"\\open.bin"), reads) << "the cache kept nothing: the read went to the drive";
}

// The backing directory takes the access the sender's handle has: a handle that only lists
// the directory attaches it read-only, never writable; a second attach and a detach without
// one are refused. Attached, its files are the drive's to a program; detached with a purge,
// they are gone from it.
TEST_F(PrivateCodeDriveTest, TheBackingDirectoryIsAttachedWithTheHandlesAccessOnly) {
    RunInServer([&] {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\backing", NULL)) << GetLastError();
        ASSERT_TRUE(ProgramMakeFile(u"C:\\backing\\real.txt", "backed")) << GetLastError();
        HANDLE listing = CreateFileW(u"C:\\backing", FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, NULL);
        ASSERT_NE(listing, INVALID_HANDLE_VALUE) << GetLastError();
        VEXO_BACKING_DIRECTORY writable = {(ULONG)(ULONG_PTR)listing, 0, 0, 0};
        VEXO_BACKING_DIRECTORY readOnly = {(ULONG)(ULONG_PTR)listing, 0, VEXO_BACKING_DIRECTORY_READ_ONLY, 0};
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_DETACH_BACKING_DIRECTORY, Value(0)), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_ATTACH_BACKING_DIRECTORY, Bytes(writable)), STATUS_ACCESS_DENIED);
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_ATTACH_BACKING_DIRECTORY,
                             Bytes(VEXO_BACKING_DIRECTORY{0x7FFC, 0, 1, 0})),
                  STATUS_INVALID_HANDLE);
        CloseHandle(listing);
        HANDLE reading = CreateFileW(u"C:\\backing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        ASSERT_NE(reading, INVALID_HANDLE_VALUE) << GetLastError();
        readOnly.Handle = (ULONG)(ULONG_PTR)reading;
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_ATTACH_BACKING_DIRECTORY, Bytes(readOnly)), STATUS_SUCCESS);
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_ATTACH_BACKING_DIRECTORY, Bytes(readOnly)),
                  STATUS_INVALID_DEVICE_STATE);
        CloseHandle(reading);
    });
    RunProgram([] { EXPECT_EQ(ProgramReadFile(u"M:\\real.txt"), "backed"); });
    RunInServer([&] {
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_DETACH_BACKING_DIRECTORY, Value(1)), STATUS_SUCCESS);
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_DETACH_BACKING_DIRECTORY, Value(1)), STATUS_INVALID_DEVICE_STATE);
    });
    RunProgram([] { EXPECT_EQ(ProgramReadFile(u"M:\\real.txt"), "(error 2)") << "the purge took its record"; });
    RunInServer([&] {
        // Attached again, the volume's deletion at the unmount lets it go.
        VEXO_BACKING_DIRECTORY readOnly = {0, 0, VEXO_BACKING_DIRECTORY_READ_ONLY, 0};
        HANDLE reading = CreateFileW(u"C:\\backing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, NULL);
        readOnly.Handle = (ULONG)(ULONG_PTR)reading;
        EXPECT_EQ(SendStatus(volume_, FSCTL_VEXO_ATTACH_BACKING_DIRECTORY, Bytes(readOnly)), STATUS_SUCCESS);
        CloseHandle(reading);
    });
}

}  // namespace
