// Control codes a program sends on a mounted volume that the driver passes to the serving
// process as kind 23 records: which codes the mount's flags let pass, the record's code,
// contexts and buffers as the serving thread sees them, its answer's status and length as
// the program gets them (a length beyond the output refused before anything is copied),
// the two private codes that always pass with their u32, a neither-method code's pointers
// probed as the caller's, and a request still waiting to be handed out when the program
// cancels it.
#include <platform/program.h>
#include <user_buffer.h>

#include <umcb.h>
#include <vexofsctl.h>

#include <condition_variable>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "create_test.h"

namespace {

constexpr ULONG PassUnknownCodes = 0x8000;
constexpr ULONG PassSystemCodes = 0x10000;
// A code of the system's own function numbers (FSCTL_GET_NTFS_VOLUME_DATA) and one beyond.
constexpr ULONG SystemCode = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x19, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG OwnCode = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0xA00, METHOD_BUFFERED, FILE_READ_ACCESS);
// A code the serving thread keeps while the test holds it.
constexpr ULONG HoldCode = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0xA01, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG ErrorInvalidFunction = 1;
constexpr ULONG ErrorMoreData = 234;

struct CODE_ANSWER {
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = ~(ULONG_PTR)0;
    std::string Output;
};

// NtFsControlFile from the program's own memory; the output starts as Output's bytes.
CODE_ANSWER SendCode(PEPROCESS Program, HANDLE Handle, ULONG Code, const std::string& Input, ULONG OutputLength,
                     const std::string& Output = "") {
    CODE_ANSWER answer;
    PROGRAM_CALL call(Program, [&] {
        UserBuffer<char> input(Input.size() + 1);
        UserBuffer<char> output(OutputLength + 1);
        UserBuffer<IO_STATUS_BLOCK> iosb;
        std::memcpy(input, Input.data(), Input.size());
        std::memset(output, 0, OutputLength + 1);
        std::memcpy(output, Output.data(), std::min<size_t>(Output.size(), OutputLength));
        iosb->Information = ~(ULONG_PTR)0;
        answer.Status = NtFsControlFile(Handle, NULL, NULL, NULL, iosb, Code, Input.empty() ? NULL : input.get(),
                                        (ULONG)Input.size(), OutputLength ? output.get() : NULL, OutputLength);
        answer.Information = iosb->Information;
        answer.Output.assign(output.get(), OutputLength);
        return answer.Status;
    });
    EXPECT_NE(call.Wait(60000), STATUS_TIMEOUT);
    return answer;
}

// A kind-23 record as the serving thread saw it.
struct FSCTL_SEEN {
    ULONG Code;
    ULONGLONG FileContext, HandleContext;
    std::string Input;
    ULONG OutputLength;
    std::string Output;  // the output parameter's bytes as handed out
};

// What the serving thread answers to a kind-23 record.
struct FSCTL_REPLY {
    ULONG Error = 0;
    std::string Output;      // written into the output parameter
    ULONG Returned = ~0u;    // the output's answered length; ~0: Output's length
};

class PassthroughTest : public CreateTest {
protected:
    ULONG MountFlags() const override { return PassUnknownCodes; }
    void SetUp() override {
        CreateTest::SetUp();
        if (HasFatalFailure()) return;
        Serve(u"\\file", {});
        std::lock_guard<std::mutex> guard(storage_->Lock);
        storage_->OnRequest = [this](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) -> BOOLEAN {
            if (Request.Kind != UMCB_REQ_FSCTL) return Answer(Serving, Request, Reply);
            UMCB_PARAMETER& output = Request.Parameters[1];
            std::unique_lock<std::mutex> hold(seenLock_);
            if ((ULONG)Request.FileContext == HoldCode) {
                held_ = TRUE;
                changed_.notify_all();
                changed_.wait(hold, [this] { return holding_ == FALSE; });
            }
            seen_.push_back({(ULONG)Request.FileContext, Request.HandleContext, Request.Specific.Ulonglong[0],
                             std::string((char*)Serving->ParameterData(0), Request.Parameters[0].Length),
                             output.Length, std::string((char*)Serving->ParameterData(1), output.Length)});
            std::memcpy(Serving->ParameterData(1), reply_.Output.data(), std::min<size_t>(reply_.Output.size(), output.Length));
            output.Length = reply_.Returned != ~0u ? reply_.Returned : (ULONG)reply_.Output.size();
            *Reply = reply_.Error;
            return TRUE;
        };
    }

    std::vector<FSCTL_SEEN> Seen() {
        std::lock_guard<std::mutex> hold(seenLock_);
        return seen_;
    }
    VOID Answer(const FSCTL_REPLY& Reply) {
        std::lock_guard<std::mutex> hold(seenLock_);
        reply_ = Reply;
        seen_.clear();
    }
    using CreateTest::Answer;
    void TearDown() override {
        Hold(FALSE);
        CreateTest::TearDown();
    }
    VOID Hold(BOOLEAN On) {
        std::lock_guard<std::mutex> hold(seenLock_);
        holding_ = On;
        changed_.notify_all();
    }
    // Host time, generously.
    BOOLEAN WaitUntilHeld() {
        std::unique_lock<std::mutex> hold(seenLock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [this] { return held_; });
    }

    HANDLE OpenFile() {
        OPEN_ANSWER open = Open(user_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, u"\\file");
        EXPECT_EQ(open.Status, STATUS_SUCCESS);
        return open.Handle;
    }
    HANDLE OpenVolumeHandle() {
        OPEN_ANSWER open = Open(user_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_EQ(open.Status, STATUS_SUCCESS);
        return open.Handle;
    }

private:
    std::mutex seenLock_;
    std::condition_variable changed_;
    std::vector<FSCTL_SEEN> seen_;
    FSCTL_REPLY reply_;
    BOOLEAN holding_ = FALSE;
    BOOLEAN held_ = FALSE;
};

class PassthroughFlagsTest : public PassthroughTest, public ::testing::WithParamInterface<ULONG> {
protected:
    ULONG MountFlags() const override { return GetParam(); }
};

}  // namespace

// Without flag 0x8000 no code passes; with it alone only function numbers above the system's;
// with 0x10000 as well the system's too. A code that does not pass is answered by the driver.
TEST_P(PassthroughFlagsTest, TheMountsFlagsSayWhichCodesPass) {
    const BOOLEAN passes = (GetParam() & PassUnknownCodes) != 0;
    const BOOLEAN systemPasses = passes && (GetParam() & PassSystemCodes);
    HANDLE volume = OpenVolumeHandle();
    Answer({});
    for (ULONG code : {SystemCode, OwnCode}) {
        SCOPED_TRACE(code);
        BOOLEAN reaches = code == OwnCode ? passes : systemPasses;
        Answer({});
        CODE_ANSWER answer = SendCode(user_, volume, code, "", 0);
        EXPECT_EQ(answer.Status, reaches ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Seen().size(), reaches ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, PassthroughFlagsTest,
                         ::testing::Values(0, PassUnknownCodes, PassUnknownCodes | PassSystemCodes, PassSystemCodes));

// The record names the code and, for a file, its contexts as the serving process gave them,
// sign-extended; a volume's comes without a file context. The serving process's answer
// becomes the program's: its status and the output's answered length.
TEST_F(PassthroughTest, TheRecordAndItsAnswerAreTheProgramsCode) {
    const struct {
        const char* Name;
        ULONG OutputLength;
        FSCTL_REPLY Reply;
        NTSTATUS Status;
        ULONG_PTR Information;
        std::string Output;
    } rows[] = {
        {"a shortened answer", 16, {0, std::string(10, 'a'), ~0u}, STATUS_SUCCESS, 10, std::string(10, 'a') + std::string(6, '\0')},
        {"a shortened overflow", 16, {ErrorMoreData, std::string(10, 'b'), ~0u}, STATUS_BUFFER_OVERFLOW, 10,
         std::string(10, 'b') + std::string(6, '\0')},
        {"no output", 0, {0, "", ~0u}, STATUS_SUCCESS, 0, ""},
        {"a code it does not know", 16, {ErrorInvalidFunction, "", 0}, STATUS_INVALID_DEVICE_REQUEST, 0,
         std::string(16, '\0')},
        // The answer may not grow the output: nothing is copied.
        {"a length beyond the output", 8, {0, std::string(8, 'c'), 9}, STATUS_INVALID_USER_BUFFER, 0,
         std::string(8, '\0')},
    };
    HANDLE file = OpenFile();
    HANDLE volume = OpenVolumeHandle();
    PCCB fileCcb = CcbOf(user_, file);
    PCCB volumeCcb = CcbOf(user_, volume);
    PFCB fcb = (PFCB)FileObjectOf(user_, file)->FsContext;
    for (const auto& row : rows) {
        for (HANDLE handle : {file, volume}) {
            SCOPED_TRACE(std::string(row.Name) + (handle == file ? " on the file" : " on the volume"));
            Answer(row.Reply);
            CODE_ANSWER answer = SendCode(user_, handle, OwnCode, "input", row.OutputLength);
            EXPECT_EQ(answer.Status, row.Status);
            if (!NT_ERROR(row.Status)) {
                EXPECT_EQ(answer.Information, row.Information);
            }
            EXPECT_EQ(answer.Output, row.Output);
            std::vector<FSCTL_SEEN> seen = Seen();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].Code, OwnCode);
            EXPECT_EQ(seen[0].Input, "input");
            EXPECT_EQ(seen[0].OutputLength, row.OutputLength);
            PCCB ccb = handle == file ? fileCcb : volumeCcb;
            EXPECT_EQ(seen[0].FileContext, handle == file ? (ULONGLONG)(LONGLONG)(LONG)fcb->FileContext : 0u);
            EXPECT_EQ(seen[0].HandleContext, (ULONGLONG)(LONGLONG)(LONG)ccb->HandleContext);
        }
    }
}

// Which way the output travels follows the code's method: an in-direct output reaches the
// serving process as the program wrote it and comes back unchanged; a neither-method output
// goes both ways.
TEST_F(PassthroughTest, TheOutputTravelsAsTheMethodSays) {
    const struct {
        const char* Name;
        ULONG Method;
        std::string Handed;  // the output's bytes the serving thread saw; empty: not the program's
        std::string After;   // the program's output afterwards
    } rows[] = {
        {"buffered", METHOD_BUFFERED, "", "answer"},
        {"out direct", METHOD_OUT_DIRECT, "", "answer"},
        {"in direct", METHOD_IN_DIRECT, "before", "before"},
        {"neither", METHOD_NEITHER, "before", "answer"},
    };
    HANDLE file = OpenFile();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Answer({0, "answer", ~0u});
        ULONG code = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0xA00, row.Method, FILE_READ_ACCESS);
        CODE_ANSWER answer = SendCode(user_, file, code, "in", 6, "before");
        EXPECT_EQ(answer.Status, STATUS_SUCCESS);
        EXPECT_EQ(answer.Information, 6u);
        EXPECT_EQ(answer.Output, row.After);
        std::vector<FSCTL_SEEN> seen = Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Input, "in");
        if (!row.Handed.empty()) {
            EXPECT_EQ(seen[0].Output, row.Handed);
        }
    }
}

// The two private codes pass whatever the mount's flags, with their u32 as the only input,
// no output and no file; only a volume handle with exactly four bytes may send them.
TEST_P(PassthroughFlagsTest, ThePrivateCodesPassWithTheirValue) {
    const ULONG value = 65536;
    const std::string four((const char*)&value, sizeof(value));
    HANDLE volume = OpenVolumeHandle();
    HANDLE file = OpenFile();
    PCCB volumeCcb = CcbOf(user_, volume);
    const struct {
        const char* Name;
        ULONG Code;
        HANDLE Handle;
        std::string Input;
        NTSTATUS Status;
    } rows[] = {
        {"A", FSCTL_VEXO_USER_FSCTL_A, volume, four, STATUS_SUCCESS},
        {"B", FSCTL_VEXO_USER_FSCTL_B, volume, four, STATUS_SUCCESS},
        {"eight bytes", FSCTL_VEXO_USER_FSCTL_A, volume, four + four, STATUS_INVALID_PARAMETER},
        {"no input", FSCTL_VEXO_USER_FSCTL_B, volume, "", STATUS_INVALID_PARAMETER},
        {"a file's handle", FSCTL_VEXO_USER_FSCTL_A, file, four, STATUS_INVALID_PARAMETER},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Answer({});
        CODE_ANSWER answer = SendCode(user_, row.Handle, row.Code, row.Input, 8);
        EXPECT_EQ(answer.Status, row.Status);
        std::vector<FSCTL_SEEN> seen = Seen();
        ASSERT_EQ(seen.size(), NT_SUCCESS(row.Status) ? 1u : 0u);
        if (seen.empty()) continue;
        EXPECT_EQ(answer.Information, 0u);
        EXPECT_EQ(seen[0].Code, row.Code);
        EXPECT_EQ(seen[0].Input, four);
        EXPECT_EQ(seen[0].OutputLength, 0u);
        EXPECT_EQ(seen[0].FileContext, 0u);
        EXPECT_EQ(seen[0].HandleContext, (ULONGLONG)(LONGLONG)(LONG)volumeCcb->HandleContext);
    }
}

// A request the serving thread has not taken yet ends with the program's cancel, which the
// serving process never hears of; the code it held meanwhile is answered as before.
TEST_F(PassthroughTest, ACancelEndsARequestNotYetHandedOut) {
    HANDLE volume = OpenVolumeHandle();
    HANDLE file = OpenFile();
    Answer({0, "held", ~0u});
    Hold(TRUE);
    CODE_ANSWER first, second;
    std::thread holding([&] { first = SendCode(user_, volume, HoldCode, "", 8); });
    if (!WaitUntilHeld()) ADD_FAILURE() << "the serving thread holds the first code";
    std::thread waiting([&] { second = SendCode(user_, file, OwnCode, "", 8); });
    // The second code is queued once the channel has it; cancelling earlier would end it
    // before it is sent, which the same cancel must also do.
    PROGRAM_CALL cancel(user_, [&] {
        UserBuffer<IO_STATUS_BLOCK> iosb;
        NTSTATUS status;
        while ((status = NtCancelIoFileEx(file, NULL, iosb)) == STATUS_NOT_FOUND) std::this_thread::yield();
        return status;
    });
    EXPECT_EQ(cancel.Wait(60000), STATUS_SUCCESS);
    waiting.join();
    EXPECT_EQ(second.Status, STATUS_CANCELLED);
    EXPECT_EQ(second.Output, std::string(8, '\0'));
    Hold(FALSE);
    holding.join();
    EXPECT_EQ(first.Status, STATUS_SUCCESS);
    EXPECT_EQ(first.Output, std::string("held") + std::string(4, '\0'));
    std::vector<FSCTL_SEEN> seen = Seen();
    ASSERT_EQ(seen.size(), 1u) << "the cancelled code was never handed out";
    EXPECT_EQ(seen[0].Code, HoldCode);
}

// A neither-method code's pointers are the caller's: an input or output the program does not
// own fails the request in its own context before the serving process hears of it.
TEST_F(PassthroughTest, ANeitherCodesPointersAreProbedAsTheCallers) {
    PVOID notTheProgramsOwn = (PVOID)(ULONG_PTR)0x1000;  // never mapped for a process
    const struct {
        const char* Name;
        BOOLEAN BadInput;
    } rows[] = {{"the input", TRUE}, {"the output", FALSE}};
    HANDLE file = OpenFile();
    const ULONG code = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0xA00, METHOD_NEITHER, FILE_READ_ACCESS);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Answer({0, "answer", ~0u});
        PROGRAM_CALL call(user_, [&] {
            UserBuffer<char> own(16);
            UserBuffer<IO_STATUS_BLOCK> iosb;
            PVOID input = row.BadInput ? (PVOID)notTheProgramsOwn : (PVOID)own.get();
            PVOID output = row.BadInput ? (PVOID)own.get() : (PVOID)notTheProgramsOwn;
            return NtFsControlFile(file, NULL, NULL, NULL, iosb, code, input, 8, output, 8);
        });
        EXPECT_EQ(call.Wait(60000), STATUS_ACCESS_VIOLATION);
        EXPECT_TRUE(Seen().empty());
    }
}
