// The cleanup and close tests: a volume of the driver built by hand and mounted on its real
// device's VPB, whose serving process answers every request on a thread of its own and
// records what it received; handles opened as an open routine leaves them (a file object
// on the volume with a kernel handle, its handle record made by the driver's creator, the
// counts raised), so that closing the handle and dropping the object's last reference
// bring IRP_MJ_CLEANUP and IRP_MJ_CLOSE through the I/O manager.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "filereq_test.h"

// One request as the serving process received it.
struct RECEIVED {
    UMCB_REQUEST_RECORD Record;
    UMCB_CLOSE_TIMES Times;  // kind 2's parameter, when it has one
    std::vector<UCHAR> Data;  // parameter 0 as the driver supplied it
};

// Answers every request of the channel with ReplyStatus, unless held.
class NOTICE_SERVER {
public:
    NOTICE_SERVER(PEPROCESS Process, HANDLE ChannelHandle);
    ~NOTICE_SERVER();
    NOTICE_SERVER(const NOTICE_SERVER&) = delete;
    NOTICE_SERVER& operator=(const NOTICE_SERVER&) = delete;

    // While held, a received request stays unanswered; Allow lets that many more go.
    VOID Hold(BOOLEAN On) { Allowance_ = On ? 0 : -1; }
    VOID Allow(LONG Count) { Allowance_ += Count; }
    std::atomic<ULONG> ReplyStatus{0};
    // The requests of this kind get this answer instead.
    std::atomic<USHORT> RefusedKind{0};
    std::atomic<ULONG> RefusalStatus{0};
    std::vector<RECEIVED> Received();
    // The requests of a kind received so far.
    ULONG Count(USHORT Kind);
    BOOLEAN WaitForCount(USHORT Kind, ULONG Count, ULONG HostMs = 10000);

private:
    VOID Main();

    SERVING_THREAD Thread_;
    std::atomic<LONG> Allowance_{-1};  // -1: every request is answered
    std::atomic<BOOLEAN> Stop_{FALSE};
    std::mutex Lock_;
    std::vector<RECEIVED> Received_;
    std::thread Loop_;
};

struct TEST_OPEN {
    PFILE_OBJECT FileObject = nullptr;
    HANDLE Handle = NULL;  // kernel handle
    PCCB Ccb = nullptr;
};

class CloseTest : public FileRequestTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // An open of Link's record (or of the volume, Link none) with the handle context; as an
    // answered open unless ServerOpened is FALSE. Access without write or delete makes a
    // read-only open.
    TEST_OPEN OpenHandle(PLINK_OBJECT Link, ULONGLONG HandleContext, ULONG CcbFlags = 0,
                         BOOLEAN ServerOpened = TRUE, ACCESS_MASK Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    // The handle's last handle goes (IRP_MJ_CLEANUP), then its object's last reference
    // (IRP_MJ_CLOSE), each from a system thread of its own.
    VOID CloseHandle(const TEST_OPEN& Open);
    VOID DropObject(const TEST_OPEN& Open);
    VOID CloseAndDrop(const TEST_OPEN& Open) {
        CloseHandle(Open);
        DropObject(Open);
    }
    // The last reference dropped by a thread of a program: its close may wait.
    VOID DropObjectAsProgram(const TEST_OPEN& Open);
    // The volume's resource, held by a system thread of its own until the call of the answer.
    std::function<void()> HoldVolume();

    std::unique_ptr<NOTICE_SERVER> server;
    PEPROCESS program_ = nullptr;
};
