// Where a request's parameters travel: packed at 8-byte steps in the serving thread's data
// buffer, in shared views when they do not fit (reused for a second, then unmapped), or as
// they are when they already lie in the serving process.
#include "channel_test.h"

#include <string.h>

#include <set>

namespace {

constexpr USHORT FromServer = UMCB_PARAMETER_FILLED_BY_SERVER;
constexpr USHORT ToServer = UMCB_PARAMETER_SUPPLIED_BY_DRIVER;

BOOLEAN InDataBuffer(SERVING_THREAD& Serving, ULONG Address) {
    return Address >= Serving.Block->DataBufferAddress &&
           Address < Serving.Block->DataBufferAddress + Serving.Block->DataBufferSize;
}

}  // namespace

TEST_F(ChannelTest, PacksSmallParametersAndMapsLargeOnesInViews) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_, 64);
    UCHAR pattern[100];
    for (ULONG i = 0; i < sizeof(pattern); i++) pattern[i] = (UCHAR)i;
    CHANNEL_HARNESS_REQUEST request;
    request.AddParameter(ToServer, 1, 5, "abcde");
    request.AddParameter(ToServer, 2, 16, "0123456789abcdef");
    request.AddParameter(FromServer, 3, 3);
    request.AddParameter(ToServer | FromServer, 4, sizeof(pattern), pattern);
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);

    const UMCB_PARAMETER* parameters = serving.Request().Parameters;
    ULONG base = serving.Block->DataBufferAddress;
    EXPECT_EQ(parameters[0].Address, base);
    EXPECT_EQ(parameters[1].Address, base + 8);
    EXPECT_EQ(parameters[2].Address, base + 24);
    EXPECT_FALSE(InDataBuffer(serving, parameters[3].Address)) << "too large for the rest of the buffer";
    EXPECT_LT(parameters[3].Address, 0x80000000u);
    EXPECT_EQ(memcmp(serving.ParameterData(1), "0123456789abcdef", 16), 0);
    EXPECT_EQ(memcmp(serving.ParameterData(3), pattern, sizeof(pattern)), 0);

    memcpy(serving.ParameterData(2), "xyz", 3);
    memset(serving.ParameterData(3), 0xEE, sizeof(pattern));
    serving.StartExchange();
    ASSERT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(request.Buffer(2), "xyz", 3), 0);
    EXPECT_EQ(request.Buffer(3)[99], 0xEE) << "the view's answer is copied back";
}

TEST_F(ChannelTest, TakesSixViewsForOneRequest) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_, 0);
    CHANNEL_HARNESS_REQUEST request;
    for (USHORT i = 0; i < UMCB_MAX_PARAMETERS; i++) request.AddParameter(FromServer, i, 5000);
    ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    std::set<ULONG> views;
    for (ULONG i = 0; i < UMCB_MAX_PARAMETERS; i++) {
        views.insert(serving.Request().Parameters[i].Address);
        memset(serving.ParameterData(i), 'a' + i, 5000);
    }
    EXPECT_EQ(views.size(), (size_t)UMCB_MAX_PARAMETERS);
    serving.StartExchange();
    ASSERT_EQ(request.Wait(), STATUS_SUCCESS);
    for (ULONG i = 0; i < UMCB_MAX_PARAMETERS; i++) EXPECT_EQ(request.Buffer(i)[4999], 'a' + i);
}

// A released view serves the next request of its size within a second; after that the
// reaper unmaps it from the serving process.
TEST_F(ChannelTest, ReusesViewsForASecondThenUnmapsThem) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_, 0);
    CHANNEL_HARNESS_REQUEST first, second, third;
    first.AddParameter(FromServer, 1, 8000);
    second.AddParameter(FromServer, 1, 6000);
    ASSERT_EQ(first.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    ULONG view = serving.Request().Parameters[0].Address;
    ASSERT_EQ(second.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(serving.Request().Parameters[0].Address, view) << "a smaller request takes the released view";
    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);

    ASSERT_EQ(third.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return !MmIsAddressValid(UmcbAddress(view)); })) << "reaped after its second";
    serving.StartExchange();
    EXPECT_EQ(third.Wait(), STATUS_SUCCESS);
}

// A view the serving process unmapped itself is never handed out again: the next request
// that needs one gets a view of its own.
TEST_F(ChannelTest, ForgetsAViewTheServingProcessUnmapped) {
    CreateChannel();
    SERVING_THREAD serving(server_, channelHandle_, 0);
    CHANNEL_HARNESS_REQUEST first, second;
    first.AddParameter(FromServer, 1, 8000);
    second.AddParameter(FromServer, 1, 8000);
    ASSERT_EQ(first.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    ULONG view = serving.Request().Parameters[0].Address;
    serving.StartExchange();
    ASSERT_EQ(first.Wait(), STATUS_SUCCESS);
    PlatRunInProcess(server_, [&] {
        EXPECT_EQ(NtUnmapViewOfSection(NtCurrentProcess(), UmcbAddress(view)), STATUS_SUCCESS);
    });
    ASSERT_EQ(second.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    EXPECT_NE(serving.Request().Parameters[0].Address, view);
    memset(serving.ParameterData(0), 'v', 8000);
    serving.StartExchange();
    ASSERT_EQ(second.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(second.Buffer(0)[7999], 'v');
}

// A buffer that already lies in the serving process goes as it is, unless the request is
// timed: a timed request may be given up while the serving process still writes.
TEST_F(ChannelTest, PassesTheServingProcesssOwnBuffersAsTheyAre) {
    CreateChannel(10000);
    SERVING_THREAD serving(server_, channelHandle_);
    PUCHAR own = nullptr;
    CHANNEL_HARNESS_REQUEST direct, timed;
    direct.Mode = UMCB_MODE_UNTIMED;
    timed.Mode = UMCB_MODE_TIMED;
    PlatRunInProcess(server_, [&] {
        own = (PUCHAR)UmcbAllocateUserMemory(PAGE_SIZE);
        direct.AddParameterAt(FromServer, 1, 16, own);
        timed.AddParameterAt(FromServer, 1, 16, own + 64);
        ASSERT_EQ(direct.Send(channel_), STATUS_PENDING);
        ASSERT_EQ(timed.Send(channel_), STATUS_PENDING);
    });
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(serving.ParameterData(0), own);
    memcpy(own, "written in place", 16);
    ASSERT_EQ(serving.Exchange(), STATUS_SUCCESS);
    EXPECT_EQ(direct.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(own, "written in place", 16), 0);

    EXPECT_TRUE(InDataBuffer(serving, serving.Request().Parameters[0].Address));
    memcpy(serving.ParameterData(0), "copied back here", 16);
    serving.StartExchange();
    EXPECT_EQ(timed.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(own + 64, "copied back here", 16), 0);
}
