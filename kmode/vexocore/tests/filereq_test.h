// The file requests' tests: a volume of the driver built by hand (VolumeTest) whose channel
// a serving process created through the channel harness, files and directories with their
// request queues and the serving process's contexts, and the senders called in request
// contexts of their own on system threads while serving threads of the process answer.
#pragma once

#include <filereq.h>

#include <memory>
#include <string>
#include <vector>

#include "channel_test.h"
#include "volume_test.h"

// The serving process's contexts of the tests' file and of its handle, and the handle context
// as a request record carries it (32 bits of the serving process, sign-extended).
constexpr ULONGLONG FileContext = 0x00102030;
constexpr ULONGLONG HandleContext = 0x90000004;
constexpr ULONGLONG WireHandle = 0xFFFFFFFF90000004ull;

// A sender running on a system thread, or on a thread of the process given, in the request
// context of a query on a file object.
class SENDER {
public:
    explicit SENDER(std::function<void()> Body, PEPROCESS Process = nullptr);
    ~SENDER();
    SENDER(const SENDER&) = delete;
    SENDER& operator=(const SENDER&) = delete;
    // Whether the sender has returned within the host milliseconds.
    BOOLEAN Wait(ULONG HostMs = 10000);

private:
    std::function<void()> Body_;
    PETHREAD Thread_ = nullptr;
};

class FileRequestTest : public VolumeTest {
protected:
    // 10 s of the machine in 100 ms
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 100, .StartServices = FALSE}; }
    void SetUp() override;
    void TearDown() override;

    // A file or directory record at Path (its missing parents made as directories), with the
    // serving process's context; the answer is its link.
    PLINK_OBJECT CreateFile(NODE_TYPE_CODE NodeType, const std::u16string& Path, ULONGLONG FileContext,
                            LONGLONG FileSize = 100);
    // A user open of the record through the link, with the serving process's handle context.
    PFILE_OBJECT Open(PFCB Fcb, PLINK_OBJECT Link, ULONGLONG HandleContext);
    static PCCB CcbOf(PFILE_OBJECT FileObject) { return (PCCB)FileObject->FsContext2; }

    // Body runs in the request context of an IRP_MJ_QUERY_INFORMATION on the file object
    // (Setup prepares the IRP first); a request the body leaves is completed, and a raised
    // status completes it. Sent records the completion.
    std::unique_ptr<SENDER> Send(SENT_IRP* Sent, PFILE_OBJECT FileObject,
                                 std::function<NTSTATUS(PIRP_CONTEXT, PIRP)> Body,
                                 std::function<void(PIRP)> Setup = nullptr, PEPROCESS Process = nullptr);
    // A sender whose request completes with the status its body returns.
    std::unique_ptr<SENDER> Send(NTSTATUS* Status, PFILE_OBJECT FileObject, std::function<NTSTATUS(PIRP_CONTEXT)> Body);

    // A further channel of another serving process; the fixture closes it.
    PUMCB_CHANNEL CreateChannel(ULONG DefaultTimeoutMs, PEPROCESS* Server, PHANDLE ChannelHandle);
    // The volume's channel becomes a further one whose requests time out after TimeoutMs, with
    // a serving thread attached and exchanging; none when either step failed.
    std::unique_ptr<SERVING_THREAD> ServeThroughChannelTimingOut(ULONG TimeoutMs);

    PEPROCESS server_ = nullptr;
    PUMCB_CHANNEL channel_ = nullptr;
    HANDLE channelHandle_ = NULL;
    PFCB root_ = nullptr;
    PLINK_OBJECT rootLink_ = nullptr;
    std::unique_ptr<SERVING_THREAD> serving_;

private:
    std::vector<std::pair<PUMCB_CHANNEL, PEPROCESS>> channels_;
};

// The UTF-16 text of a buffer of the serving process.
std::u16string Text(const UCHAR* Buffer, ULONG Length);
// S-1-5-32-Rid (Administrators 544, Users 545, Guests 546).
std::vector<UCHAR> BuiltinSid(ULONG Rid);
