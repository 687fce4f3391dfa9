// Mailslots as programs meet them: a server makes one with CreateMailslotW, clients of other
// processes open it with CreateFileW as its security lets them and write messages, the server
// reads them one at a time with NtReadFile, waits as long as its read time-out says, and
// learns its state with GetMailslotInfo. Waiting reads end with a message, their time-out, a cancellation or the
// server's closing, on real threads.
#include <machine_test.h>
#include <user_buffer.h>
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string SlotPath(const std::u16string& Name) { return u"\\\\.\\mailslot\\" + Name; }

HANDLE OpenClient(const std::u16string& Name) {
    return CreateFileW(SlotPath(Name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

NTSTATUS Send(HANDLE Client, const std::string& Message) {
    UserBuffer<UCHAR> data((const UCHAR*)Message.data(), Message.size() + 1);
    UserBuffer<IO_STATUS_BLOCK> io;
    NTSTATUS status = NtWriteFile(Client, NULL, NULL, NULL, io, data, (ULONG)Message.size(), NULL, NULL);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(io->Information, Message.size());
    }
    return status;
}

// One read of a synchronous handle into a buffer of Room bytes.
NTSTATUS Receive(HANDLE Server, ULONG Room, std::string* Message) {
    UserBuffer<UCHAR> data(Room + 1);
    UserBuffer<IO_STATUS_BLOCK> io;
    NTSTATUS status = NtReadFile(Server, NULL, NULL, NULL, io, data, Room, NULL, NULL);
    if (NT_SUCCESS(status)) Message->assign((const char*)data.get(), io->Information);
    return status;
}

struct SLOT_INFO {
    DWORD MaxSize, NextSize, Count, Timeout;
};

SLOT_INFO InfoOf(HANDLE Server) {
    SLOT_INFO info = {};
    EXPECT_TRUE(GetMailslotInfo(Server, &info.MaxSize, &info.NextSize, &info.Count, &info.Timeout));
    return info;
}

class MailslotTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 100, .StartServices = FALSE}; }

    // Runs Body in a program of its own and waits for it.
    void AsProgram(std::function<void()> Body) { PlatRunInProcess(CreateProcess(), Body); }
    // Starts Body in a program of its own; wait with Join.
    PETHREAD StartProgram(std::function<void()> Body) {
        PETHREAD thread = NULL;
        EXPECT_EQ(PlatStartThreadInProcess(CreateProcess(), Body, &thread), STATUS_SUCCESS);
        return thread;
    }
    static void Join(PETHREAD Thread) {
        KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Thread);
    }
};

// Messages come out whole, oldest first, one per read; a buffer too small for the next one
// leaves it in place.
TEST_F(MailslotTest, MessagesAreReadOneAtATimeInTheirOrder) {
    AsProgram([&] {
        HANDLE server = CreateMailslotW(SlotPath(u"order").c_str(), 64, 0, NULL);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        SLOT_INFO empty = InfoOf(server);
        EXPECT_EQ(empty.MaxSize, 64u);
        EXPECT_EQ(empty.NextSize, MAILSLOT_NO_MESSAGE);
        EXPECT_EQ(empty.Count, 0u);
        EXPECT_EQ(empty.Timeout, 0u);
        AsProgram([&] {
            HANDLE client = OpenClient(u"ORDER");  // names compare without case
            ASSERT_NE(client, INVALID_HANDLE_VALUE);
            for (const char* message : {"first", "", "third one"}) EXPECT_EQ(Send(client, message), STATUS_SUCCESS);
            EXPECT_EQ(Send(client, std::string(65, 'x')), STATUS_INVALID_PARAMETER) << "longer than the maximum";
            CloseHandle(client);
        });
        SLOT_INFO full = InfoOf(server);
        EXPECT_EQ(full.NextSize, 5u);
        EXPECT_EQ(full.Count, 3u);
        std::string message;
        EXPECT_EQ(Receive(server, 4, &message), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(InfoOf(server).Count, 3u) << "the message stays";
        struct {
            ULONG Room;
            const char* Expected;
        } reads[] = {{5, "first"}, {64, ""}, {9, "third one"}};
        for (const auto& read : reads) {
            ASSERT_EQ(Receive(server, read.Room, &message), STATUS_SUCCESS) << read.Expected;
            EXPECT_EQ(message, read.Expected);
        }
        EXPECT_EQ(Receive(server, 64, &message), STATUS_IO_TIMEOUT) << "a time-out of 0 does not wait";
        CloseHandle(server);
    });
}

// One server per name; each end does only its own part; the name goes with the server.
TEST_F(MailslotTest, NamesAndEnds) {
    AsProgram([&] {
        HANDLE server = CreateMailslotW(SlotPath(u"ends").c_str(), 0, 0, NULL);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        EXPECT_EQ(CreateMailslotW(SlotPath(u"Ends").c_str(), 0, 0, NULL), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        EXPECT_EQ(CreateMailslotW(u"\\\\.\\pipe\\ends", 0, 0, NULL), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
        EXPECT_EQ(OpenClient(u"missing"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        HANDLE client = OpenClient(u"ends");
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        std::string message;
        EXPECT_EQ(Receive(client, 16, &message), STATUS_ACCESS_DENIED) << "a client only writes";
        EXPECT_EQ(Send(server, "x"), STATUS_ACCESS_DENIED) << "a server only reads";
        DWORD count;
        EXPECT_FALSE(GetMailslotInfo(client, NULL, NULL, &count, NULL));
        CloseHandle(server);
        EXPECT_EQ(Send(client, "late"), STATUS_FILE_CLOSED) << "the server has gone";
        HANDLE again = CreateMailslotW(SlotPath(u"ends").c_str(), 0, 0, NULL);
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the name is free again";
        EXPECT_EQ(Send(client, "late"), STATUS_FILE_CLOSED) << "an old client does not reach the new server";
        CloseHandle(again);
        CloseHandle(client);
    });
}

// A read waits as long as the time-out says, on the machine's clock; SetMailslotInfo changes
// it for the next read; a wait for ever ends with the message a writer sends meanwhile.
TEST_F(MailslotTest, ReadsWaitForTheirTimeOut) {
    AsProgram([&] {
        HANDLE server = CreateMailslotW(SlotPath(u"wait").c_str(), 0, 2000, NULL);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        EXPECT_EQ(InfoOf(server).Timeout, 2000u);
        LARGE_INTEGER before, after;
        KeQuerySystemTime(&before);
        std::string message;
        EXPECT_EQ(Receive(server, 16, &message), STATUS_IO_TIMEOUT);
        KeQuerySystemTime(&after);
        EXPECT_GE(after.QuadPart - before.QuadPart, 2000LL * 10000) << "the machine's two seconds went by";

        ASSERT_TRUE(SetMailslotInfo(server, MAILSLOT_WAIT_FOREVER));
        EXPECT_EQ(InfoOf(server).Timeout, MAILSLOT_WAIT_FOREVER);
        PETHREAD writer = StartProgram([&] {
            HANDLE client = OpenClient(u"wait");
            ASSERT_NE(client, INVALID_HANDLE_VALUE);
            LARGE_INTEGER delay = {.QuadPart = -50LL * 10000};
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            EXPECT_EQ(Send(client, "woken"), STATUS_SUCCESS);
            CloseHandle(client);
        });
        EXPECT_EQ(Receive(server, 16, &message), STATUS_SUCCESS);
        EXPECT_EQ(message, "woken");
        Join(writer);
        ASSERT_TRUE(SetMailslotInfo(server, 0));
        EXPECT_EQ(Receive(server, 16, &message), STATUS_IO_TIMEOUT);
        CloseHandle(server);
    });
}

// On a handle without synchronous I/O a read waits pending; it ends cancelled by
// NtCancelIoFile or by the closing of the server's handle, and its time-out never fires later.
TEST_F(MailslotTest, WaitingReadsEndWithCancellationAndClosing) {
    AsProgram([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\Mailslot\\pending");
        UserBuffer<OBJECT_ATTRIBUTES> attributes;
        UserBuffer<UNICODE_STRING> counted(&name, 1);
        UserBuffer<WCHAR> text = UserString(u"\\Device\\Mailslot\\pending");
        counted->Buffer = text;
        InitializeObjectAttributes(attributes.get(), counted.get(), OBJ_CASE_INSENSITIVE, NULL, NULL);
        UserBuffer<HANDLE> server;
        UserBuffer<IO_STATUS_BLOCK> created;
        UserBuffer<LARGE_INTEGER> timeout;
        timeout->QuadPart = -1000LL * 10000;  // a machine second
        ASSERT_EQ(NtCreateMailslotFile(server, GENERIC_READ | SYNCHRONIZE, attributes, created, 0, 0, 0, timeout),
                  STATUS_SUCCESS);
        for (BOOLEAN byClose : {FALSE, TRUE}) {
            HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
            UserBuffer<UCHAR> data(16);
            UserBuffer<IO_STATUS_BLOCK> io;
            ASSERT_EQ(NtReadFile(*server, event, NULL, NULL, io, data, 16, NULL, NULL), STATUS_PENDING);
            if (byClose) {
                CloseHandle(*server);
            } else {
                UserBuffer<IO_STATUS_BLOCK> cancelled;
                EXPECT_EQ(NtCancelIoFile(*server, cancelled), STATUS_SUCCESS);
            }
            EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
            EXPECT_EQ(io->Status, STATUS_CANCELLED);
            CloseHandle(event);
        }
        // Past the reads' time-out: their timers found nothing left to end.
        Sleep(1500);
    });
}

// Writers of many programs race one reader: every message arrives once, whole.
TEST_F(MailslotTest, RacingWritersEachDeliverEveryMessage) {
    constexpr int writers = 4, messages = 50;
    AsProgram([&] {
        HANDLE server = CreateMailslotW(SlotPath(u"race").c_str(), 0, MAILSLOT_WAIT_FOREVER, NULL);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        std::vector<PETHREAD> threads;
        for (int w = 0; w < writers; w++) {
            threads.push_back(StartProgram([w] {
                HANDLE client = OpenClient(u"race");
                ASSERT_NE(client, INVALID_HANDLE_VALUE);
                for (int m = 0; m < messages; m++) {
                    EXPECT_EQ(Send(client, std::to_string(w) + ":" + std::to_string(m)), STATUS_SUCCESS);
                }
                CloseHandle(client);
            }));
        }
        std::set<std::string> received;
        for (int i = 0; i < writers * messages; i++) {
            std::string message;
            ASSERT_EQ(Receive(server, 32, &message), STATUS_SUCCESS);
            EXPECT_TRUE(received.insert(message).second) << message;
        }
        for (PETHREAD thread : threads) Join(thread);
        EXPECT_EQ(received.size(), (size_t)(writers * messages));
        EXPECT_EQ(InfoOf(server).Count, 0u);
        CloseHandle(server);
    });
}

}  // namespace

namespace {

// A descriptor in the program's own memory: every one may write (and read the attributes, as
// CreateFileW asks), or its DACL is empty.
UserBuffer<UCHAR> SlotDescriptor(BOOLEAN EveryoneWrites) {
    UCHAR aclBuffer[128];
    auto acl = (PACL)aclBuffer;
    RtlCreateAcl(acl, sizeof(aclBuffer), ACL_REVISION);
    if (EveryoneWrites) RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, SeWorldSid);
    SECURITY_DESCRIPTOR absolute;
    RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    RtlSetDaclSecurityDescriptor(&absolute, TRUE, acl, FALSE);
    ULONG length = 0;
    RtlAbsoluteToSelfRelativeSD(&absolute, NULL, &length);
    UserBuffer<UCHAR> relative(length);
    EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute, relative, &length), STATUS_SUCCESS);
    return relative;
}

}  // namespace

// A client's open is checked against the mailslot's descriptor: the one its server gave, or
// by default one that lets in only the creator, LocalSystem and the Administrators. Kernel
// code opens any mailslot.
TEST_F(MailslotTest, ClientsOpenOnlyWhatTheMailslotsSecurityLetsThemWrite) {
    enum { Default, EveryoneWrites, NobodyWrites };
    PLAT_PROCESS_OPTIONS user, administrator, system;
    administrator.Administrator = TRUE;
    system.LocalSystem = TRUE;
    struct {
        const char* Case;
        PLAT_PROCESS_OPTIONS Creator;
        int Descriptor;
        PLAT_PROCESS_OPTIONS Writer;
        BOOLEAN Opens;
    } cases[] = {
        {"a user's own other program", user, Default, user, TRUE},
        {"an administrator into a user's", user, Default, administrator, TRUE},
        {"LocalSystem into a user's", user, Default, system, TRUE},
        {"a user into LocalSystem's", system, Default, user, FALSE},
        {"a user into LocalSystem's that lets every one write", system, EveryoneWrites, user, TRUE},
        {"the user itself into its own with an empty DACL", user, NobodyWrites, user, FALSE},
    };
    for (const auto& c : cases) {
        HANDLE server = INVALID_HANDLE_VALUE;
        PEPROCESS creator = CreateProcess(c.Creator);
        PlatRunInProcess(creator, [&] {
            UserBuffer<UCHAR> descriptor = SlotDescriptor(c.Descriptor == EveryoneWrites);
            SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.get(), FALSE};
            server = CreateMailslotW(SlotPath(u"guarded").c_str(), 0, 0, c.Descriptor == Default ? NULL : &attributes);
        });
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << c.Case;
        PlatRunInProcess(CreateProcess(c.Writer), [&] {
            HANDLE client = OpenClient(u"guarded");
            EXPECT_EQ(client != INVALID_HANDLE_VALUE, c.Opens) << c.Case;
            if (client != INVALID_HANDLE_VALUE) {
                EXPECT_EQ(Send(client, "in"), STATUS_SUCCESS) << c.Case;
                CloseHandle(client);
            } else {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << c.Case;
            }
        });
        RunAsSystemThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\Mailslot\\guarded");
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE kernel;
            IO_STATUS_BLOCK io;
            EXPECT_EQ(ZwCreateFile(&kernel, GENERIC_WRITE, &attributes, &io, NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   FILE_OPEN, 0, NULL, 0),
                      STATUS_SUCCESS)
                << c.Case;
            ZwClose(kernel);
        });
        PlatRunInProcess(creator, [&] { CloseHandle(server); });
    }
}

namespace {

// The non-paged pool charged to a process now, as the process listing tells it.
SIZE_T NonPagedCharge(PEPROCESS Process) {
    ULONG needed = 0;
    ZwQuerySystemInformation(SystemProcessInformation, NULL, 0, &needed);
    std::vector<UCHAR> buffer(needed + 8192);
    EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), (ULONG)buffer.size(), &needed),
              STATUS_SUCCESS);
    for (auto info = (PSYSTEM_PROCESS_INFORMATION)buffer.data();;
         info = (PSYSTEM_PROCESS_INFORMATION)((PUCHAR)info + info->NextEntryOffset)) {
        if (info->UniqueProcessId == PsGetProcessId(Process)) return info->QuotaNonPagedPoolUsage;
        if (!info->NextEntryOffset) break;
    }
    ADD_FAILURE() << "the process is not listed";
    return 0;
}

// A server's mailslot with a quota of its own, made with the native service.
HANDLE CreateQuotaMailslot(const std::u16string& Name, ULONG Quota) {
    UserBuffer<WCHAR> text = UserString(u"\\??\\MAILSLOT\\" + Name);
    UserBuffer<UNICODE_STRING> name;
    RtlInitUnicodeString(name, text);
    UserBuffer<OBJECT_ATTRIBUTES> attributes;
    InitializeObjectAttributes(attributes.get(), name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    UserBuffer<HANDLE> handle;
    UserBuffer<IO_STATUS_BLOCK> io;
    UserBuffer<LARGE_INTEGER> timeout;
    timeout->QuadPart = 0;
    EXPECT_EQ(NtCreateMailslotFile(handle, GENERIC_READ | SYNCHRONIZE, attributes, io, FILE_SYNCHRONOUS_IO_NONALERT,
                                   Quota, 0, timeout),
              STATUS_SUCCESS);
    return *handle;
}

}  // namespace

// Waiting messages cost their mailslot within its quota and their writer beyond it, until
// they are read or go with the mailslot; a writer that has ended meanwhile is given back its
// charge all the same.
TEST_F(MailslotTest, MessagesBeyondTheQuotaAreChargedToTheirWriterWhileTheyWait) {
    PEPROCESS server = CreateProcess(), writer = CreateProcess();
    HANDLE slot = NULL, client = NULL;
    PlatRunInProcess(server, [&] { slot = CreateQuotaMailslot(u"quota", 64); });
    PlatRunInProcess(writer, [&] { client = OpenClient(u"quota"); });
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    SIZE_T base = NonPagedCharge(writer);
    const std::string forty(40, 'q');
    PlatRunInProcess(writer, [&] { EXPECT_EQ(Send(client, forty), STATUS_SUCCESS); });
    EXPECT_EQ(NonPagedCharge(writer), base) << "within the quota";
    PlatRunInProcess(writer, [&] { EXPECT_EQ(Send(client, forty), STATUS_SUCCESS); });
    EXPECT_EQ(NonPagedCharge(writer), base + 16) << "24 bytes left in the quota";
    PlatRunInProcess(writer, [&] { EXPECT_EQ(Send(client, forty), STATUS_SUCCESS); });
    EXPECT_EQ(NonPagedCharge(writer), base + 56);

    std::string message;
    PlatRunInProcess(server, [&] { EXPECT_EQ(Receive(slot, 64, &message), STATUS_SUCCESS); });
    EXPECT_EQ(NonPagedCharge(writer), base + 56) << "the first message was the mailslot's";
    PlatRunInProcess(server, [&] { EXPECT_EQ(Receive(slot, 64, &message), STATUS_SUCCESS); });
    EXPECT_EQ(NonPagedCharge(writer), base + 40);

    // The last message outlives its writer's handle; the mailslot's end gives its charge back.
    PlatRunInProcess(writer, [&] { CloseHandle(client); });
    EXPECT_EQ(NonPagedCharge(writer), base + 40);
    PlatRunInProcess(server, [&] {
        EXPECT_EQ(InfoOf(slot).Count, 1u);
        CloseHandle(slot);
    });
    EXPECT_EQ(NonPagedCharge(writer), base);

    // A writer that ends first leaves its charged message waiting, and it goes with the mailslot.
    PEPROCESS gone = CreateProcess();
    PlatRunInProcess(server, [&] { slot = CreateQuotaMailslot(u"quota", 0); });
    PlatRunInProcess(gone, [&] {
        HANDLE last = OpenClient(u"quota");
        EXPECT_EQ(Send(last, forty), STATUS_SUCCESS);
        CloseHandle(last);
    });
    PlatTerminateProcess(gone, STATUS_SUCCESS);
    PlatRunInProcess(server, [&] {
        ASSERT_EQ(Receive(slot, 64, &message), STATUS_SUCCESS);
        EXPECT_EQ(message, forty);
        CloseHandle(slot);
    });
}
