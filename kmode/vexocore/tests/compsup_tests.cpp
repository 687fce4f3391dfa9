// The error callbacks the channel senders hand the channel, and the completion of an IRP the
// core forwarded elsewhere.
#include "volume_test.h"

namespace {

class CompletionTest : public VolumeTest {
protected:
    // A request context of a read on a file of the volume, and that read's IRP.
    PIRP_CONTEXT CreateContext(SENT_IRP* Sent, PKEVENT CompletionEvent) {
        PIRP irp = BuildIrp(Sent, volume_, IRP_MJ_READ, CreateFileObject(CreateFcb()));
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        if (CompletionEvent != NULL) {
            KeInitializeEvent(CompletionEvent, NotificationEvent, FALSE);
            irpContext->CompletionEvent = CompletionEvent;
        }
        return irpContext;
    }
};

}  // namespace

TEST_F(CompletionTest, ErrorCallbacksCompleteTheCarrierTheContextOrTheRequest) {
    RunAsSystemThread([&] {
        // The common one: the carrier fails and the context goes.
        SENT_IRP request, carrier;
        KEVENT freed;
        PIRP_CONTEXT irpContext = CreateContext(&request, &freed);
        PIRP carrierIrp = BuildIrp(&carrier, volume_, IRP_MJ_READ, NULL);
        FsRequestError(carrierIrp, irpContext, 0, STATUS_RETRY);
        EXPECT_EQ(WaitFor(&carrier), STATUS_RETRY);
        EXPECT_EQ(KeReadStateEvent(&freed), 1);
        FsCompleteRequest(NULL, request.Irp, STATUS_SUCCESS);
        WaitFor(&request);

        // Only the context: the carrier keeps its failure for its sender.
        irpContext = CreateContext(&request, &freed);
        carrierIrp = BuildIrp(&carrier, volume_, IRP_MJ_READ, NULL);
        carrierIrp->IoStatus.Information = 5;
        FsRequestErrorCompleteContext(carrierIrp, irpContext, 0, STATUS_ACCESS_DENIED);
        EXPECT_EQ(KeReadStateEvent(&freed), 1);
        EXPECT_EQ(carrierIrp->IoStatus.Status, STATUS_ACCESS_DENIED);
        EXPECT_EQ(carrierIrp->IoStatus.Information, 0u);
        FsCompleteRequest(NULL, carrierIrp, carrierIrp->IoStatus.Status);
        WaitFor(&carrier);
        FsCompleteRequest(NULL, request.Irp, STATUS_SUCCESS);
        WaitFor(&request);

        // The request's own IRP.
        irpContext = CreateContext(&request, &freed);
        carrierIrp = BuildIrp(&carrier, volume_, IRP_MJ_READ, NULL);
        FsRequestErrorCompleteIrp(carrierIrp, irpContext, 0, STATUS_DISK_FULL);
        EXPECT_EQ(WaitFor(&request), STATUS_DISK_FULL);
        EXPECT_EQ(KeReadStateEvent(&freed), 1);
        FsCompleteRequest(NULL, carrierIrp, STATUS_SUCCESS);
        WaitFor(&carrier);

        // Only a signal: the waiter completes everything itself.
        irpContext = CreateContext(&request, &freed);
        carrierIrp = BuildIrp(&carrier, volume_, IRP_MJ_READ, NULL);
        FsRequestErrorSignal(carrierIrp, irpContext, 0, STATUS_CANCELLED);
        EXPECT_EQ(KeReadStateEvent(&freed), 1);
        EXPECT_EQ(carrierIrp->IoStatus.Status, STATUS_CANCELLED);
        FsCompleteRequest(irpContext, request.Irp, STATUS_CANCELLED);
        WaitFor(&request);
        FsCompleteRequest(NULL, carrierIrp, STATUS_CANCELLED);
        WaitFor(&carrier);
    });
}

TEST_F(CompletionTest, AForwardedIrpHandsItsResultToTheRequest) {
    RunAsSystemThread([&] {
        for (BOOLEAN waiter : {TRUE, FALSE}) {
            SENT_IRP request;
            KEVENT freed;
            PIRP_CONTEXT irpContext = CreateContext(&request, waiter ? &freed : NULL);
            PIRP forwarded = IoAllocateIrp(1, FALSE);
            IoSetCompletionRoutine(forwarded, FsForwardedIrpCompletion, irpContext, TRUE, TRUE, TRUE);
            IoSetNextIrpStackLocation(forwarded);
            forwarded->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
            forwarded->IoStatus.Information = 77;
            IoCompleteRequest(forwarded, IO_NO_INCREMENT);
            if (waiter) {
                // The waiter takes it from here.
                EXPECT_EQ(KeReadStateEvent(&freed), 1);
                EXPECT_EQ(KeReadStateEvent(&request.Done), 0);
                FsCompleteRequest(irpContext, request.Irp, request.Irp->IoStatus.Status);
            }
            EXPECT_EQ(WaitFor(&request), STATUS_BUFFER_OVERFLOW);
            EXPECT_EQ(request.IoStatus.Information, 77u);
        }
    });
}
