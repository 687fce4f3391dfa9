// Named pipes through the native services programs call: a server makes a pipe with
// NtCreateNamedPipeFile (only one instance of a byte-stream pipe whose operations wait is
// served; the other kinds are refused as not implemented), one client opens it by name and
// connects, bytes flow both ways, the server's close takes the name, and a client of another
// user is let in only as the pipe's security says.
#include <machine_test.h>
#include <user_buffer.h>
#include <windows.h>
#include <winternl.h>

#include <string>

namespace {

// Plays both ends of a pipe from program processes and compares the raw status of every call.
// CreateServer and OpenClient give the handles that Send and Receive then use, and set the handle
// to NULL when the call fails. They share the one name below, so a second creation collides with
// the first while its server handle is open.
constexpr char16_t PipeName[] = u"\\Device\\NamedPipe\\npfs.test";

struct PIPE_KIND {
    ULONG Type, ReadMode, Completion, Instances, Disposition;
};
// The refused cases further down write 0 for the type, read mode and completion mode, which equals
// the three constants used here.
constexpr PIPE_KIND Served = {FILE_PIPE_BYTE_STREAM_TYPE, FILE_PIPE_BYTE_STREAM_MODE, FILE_PIPE_QUEUE_OPERATION, 1,
                              FILE_CREATE};

// The records of one native call, in the program's memory.
struct NATIVE_OPEN {
    HANDLE Handle;
    IO_STATUS_BLOCK IoStatus;
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
};

NTSTATUS CreateServer(const PIPE_KIND& Kind, HANDLE* Server) {
    UserBuffer<WCHAR> name = UserString(PipeName);
    UserBuffer<NATIVE_OPEN> open;
    RtlInitUnicodeString(&open->Name, name);
    InitializeObjectAttributes(&open->Attributes, &open->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    // Both quotas are passed as 0, which NpfsQuota turns into 0x1000 (4096) bytes each way, so the
    // few bytes a test sends are queued and the write completes without a reader.
    NTSTATUS status = NtCreateNamedPipeFile(&open->Handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &open->Attributes,
                                            &open->IoStatus, FILE_SHARE_READ | FILE_SHARE_WRITE, Kind.Disposition,
                                            FILE_SYNCHRONOUS_IO_NONALERT, Kind.Type, Kind.ReadMode, Kind.Completion,
                                            Kind.Instances, 0, 0, NULL);
    *Server = NT_SUCCESS(status) ? open->Handle : NULL;
    return status;
}

NTSTATUS OpenClient(HANDLE* Client) {
    UserBuffer<WCHAR> name = UserString(PipeName);
    UserBuffer<NATIVE_OPEN> open;
    RtlInitUnicodeString(&open->Name, name);
    InitializeObjectAttributes(&open->Attributes, &open->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    NTSTATUS status = NtOpenFile(&open->Handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &open->Attributes,
                                 &open->IoStatus, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT);
    *Client = NT_SUCCESS(status) ? open->Handle : NULL;
    return status;
}

// Text must not be empty if the pipe's state is being tested: NpfsWrite completes a zero-length
// write with success before it looks at either end.
NTSTATUS Send(HANDLE Pipe, const std::string& Text) {
    UserBuffer<char> data(Text.data(), Text.size());
    UserBuffer<IO_STATUS_BLOCK> io;
    return NtWriteFile(Pipe, NULL, NULL, NULL, io, data, (ULONG)Text.size(), NULL, NULL);
}

// Text keeps its old value when the read fails. The handles are opened for synchronous I/O, so a
// read that has to wait blocks the calling thread instead of returning STATUS_PENDING.
NTSTATUS Receive(HANDLE Pipe, std::string* Text) {
    UserBuffer<char> data(100);
    UserBuffer<IO_STATUS_BLOCK> io;
    NTSTATUS status = NtReadFile(Pipe, NULL, NULL, NULL, io, data, 100, NULL, NULL);
    // A read ends with what is queued, not with a full buffer: after "up" Information is 2, and
    // only those 2 of the 100 bytes are valid.
    if (NT_SUCCESS(status)) Text->assign(data.get(), io->Information);
    return status;
}

class NamedPipeTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 100, .StartServices = FALSE}; }
};

TEST_F(NamedPipeTest, OnlyOneInstanceOfAByteStreamPipeThatWaitsIsServed) {
    // Each refused case differs from Served in one field, so its status can come only from that
    // field. Zero instances is tested before the comparison with 1, hence STATUS_INVALID_PARAMETER
    // there but STATUS_NOT_IMPLEMENTED for two.
    struct CASE {
        const char* Case;
        PIPE_KIND Kind;
        NTSTATUS Status;
    } cases[] = {
        {"the served kind", Served, STATUS_SUCCESS},
        {"message type", {FILE_PIPE_MESSAGE_TYPE, 0, 0, 1, FILE_CREATE}, STATUS_NOT_IMPLEMENTED},
        {"message reads", {0, FILE_PIPE_MESSAGE_MODE, 0, 1, FILE_CREATE}, STATUS_NOT_IMPLEMENTED},
        {"operations that complete at once", {0, 0, FILE_PIPE_COMPLETE_OPERATION, 1, FILE_CREATE},
         STATUS_NOT_IMPLEMENTED},
        {"two instances", {0, 0, 0, 2, FILE_CREATE}, STATUS_NOT_IMPLEMENTED},
        {"no instance", {0, 0, 0, 0, FILE_CREATE}, STATUS_INVALID_PARAMETER},
        {"an open of an existing pipe", {0, 0, 0, 1, FILE_OPEN}, STATUS_INVALID_PARAMETER},
    };
    RunAsProgram({}, [&] {
        for (const CASE& c : cases) {
            HANDLE server;
            EXPECT_EQ(CreateServer(c.Kind, &server), c.Status) << c.Case;
            // The handle must go before the next round, or a later served kind would find the name
            // taken.
            if (server) NtClose(server);
        }
    });
}

TEST_F(NamedPipeTest, OneClientConnectsAndBytesFlowBothWaysUntilTheServerTakesTheNameAway) {
    RunAsProgram({}, [&] {
        HANDLE server, client, second;
        ASSERT_EQ(CreateServer(Served, &server), STATUS_SUCCESS);
        std::string text;
        // With no client yet the driver answers at once; if this read waited, the test's only
        // thread would never reach the open below.
        EXPECT_EQ(Receive(server, &text), STATUS_PIPE_LISTENING);
        EXPECT_EQ(Send(server, "early"), STATUS_PIPE_LISTENING);
        EXPECT_EQ(CreateServer(Served, &second), STATUS_INSTANCE_NOT_AVAILABLE);
        ASSERT_EQ(OpenClient(&client), STATUS_SUCCESS);
        EXPECT_EQ(OpenClient(&second), STATUS_PIPE_BUSY);
        // The two directions have separate queues, so "up" and "down" can both be outstanding and
        // neither end reads back its own bytes.
        EXPECT_EQ(Send(client, "up"), STATUS_SUCCESS);
        EXPECT_EQ(Send(server, "down"), STATUS_SUCCESS);
        EXPECT_EQ(Receive(server, &text), STATUS_SUCCESS);
        EXPECT_EQ(text, "up");
        EXPECT_EQ(Receive(client, &text), STATUS_SUCCESS);
        EXPECT_EQ(text, "down");
        // These 3 bytes fit the quota, so the write is already complete and its record has no
        // waiting request. NpfsBreakEnd therefore leaves them for the client when the server
        // closes.
        EXPECT_EQ(Send(server, "bye"), STATUS_SUCCESS);
        NtClose(server);
        // The name left the table with the server's handle, although the pipe itself lives on
        // through the client's reference.
        EXPECT_EQ(OpenClient(&second), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(Receive(client, &text), STATUS_SUCCESS);
        EXPECT_EQ(text, "bye");
        // The queue is now empty and its writing end closed, so the read fails instead of waiting.
        EXPECT_EQ(Receive(client, &text), STATUS_PIPE_BROKEN);
        EXPECT_EQ(Send(client, "late"), STATUS_PIPE_CLOSING);
        NtClose(client);
    });
}

// The pipe's default security lets in its creator, LocalSystem and the Administrators.
TEST_F(NamedPipeTest, AClientOfAnotherUserIsLetInOnlyAsThePipesSecuritySays) {
    PLAT_PROCESS_OPTIONS user, system;
    system.LocalSystem = TRUE;
    HANDLE server = NULL;
    PEPROCESS creator = CreateProcess(system);
    // An ASSERT inside the lambda leaves only the lambda, so server starts as NULL for the case
    // where creation fails.
    PlatRunInProcess(creator, [&] { ASSERT_EQ(CreateServer(Served, &server), STATUS_SUCCESS); });
    PlatRunInProcess(CreateProcess(user), [&] {
        HANDLE client;
        // Access is checked before NpfsConnect marks the client as connected, so this refusal
        // doesn't use up the single connection; otherwise the next open would get
        // STATUS_PIPE_BUSY.
        EXPECT_EQ(OpenClient(&client), STATUS_ACCESS_DENIED);
    });
    PlatRunInProcess(CreateProcess(system), [&] {
        HANDLE client;
        ASSERT_EQ(OpenClient(&client), STATUS_SUCCESS);
        NtClose(client);
    });
    // A handle is valid only in the process that opened it, so the close runs in the creator
    // again.
    PlatRunInProcess(creator, [&] { NtClose(server); });
}

}  // namespace
