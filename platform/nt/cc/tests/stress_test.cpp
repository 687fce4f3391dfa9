// Threads reading, writing, purging and resizing overlapping ranges of one cached file through
// file objects of their own, under the lazy writer and read-ahead, checked against a model of
// the file's bytes; at the end the file system holds exactly the model and the cache holds no
// pool.
#include "cctestfs.h"

#include <random>
#include <shared_mutex>
#include <thread>

namespace {

constexpr LONGLONG CcStressSpan = 12 * PAGE_SIZE;

// The bytes every reader must see. Readers share the model; writers, resizers and purgers
// change the file and the model together, alone.
struct CCSTRESS_MODEL {
    std::shared_mutex Lock;
    std::vector<UCHAR> Bytes;
};

}  // namespace

TEST_F(CcTest, ThreadsOnOverlappingRangesUnderTheLazyWriterKeepTheFilesBytes) {
    CCSTRESS_MODEL model;
    model.Bytes = CcTestPattern(8 * PAGE_SIZE, 21);
    CCTEST_FCB* fcb = MakeFile(u"stress", model.Bytes);
    constexpr int threads = 6, operations = 2000;
    // Long enough in machine time for several lazy-writer scans, however fast the host.
    ULONGLONG end = KeQueryInterruptTime() + 4 * 10000000ULL;
    std::vector<std::thread> workers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 random(1000 + t);
            HANDLE handle = Open(u"stress", t % 2 ? FILE_SEQUENTIAL_ONLY : 0);
            LONGLONG next = 0;
            for (int i = 0; i < operations || KeQueryInterruptTime() < end; i++) {
                // Purges and resizes stay off the middle of the file, so that some dirty pages
                // live long enough for the lazy writer.
                int kind = (int)(random() % 100);
                LONGLONG offset = (LONGLONG)(random() % CcStressSpan);
                ULONG length = 1 + (ULONG)(random() % (3 * PAGE_SIZE));
                if (kind < 50) {
                    if (kind < 10) offset = next;  // a read where the last one ended
                    next = offset + length;
                    std::shared_lock<std::shared_mutex> shared(model.Lock);
                    std::vector<UCHAR> got;
                    NTSTATUS status = Read(handle, offset, length, &got);
                    LONGLONG size = (LONGLONG)model.Bytes.size();
                    if (offset >= size) {
                        if (status != STATUS_END_OF_FILE) mismatches++;
                        continue;
                    }
                    size_t count = (size_t)std::min<LONGLONG>(length, size - offset);
                    std::vector<UCHAR> expected(model.Bytes.begin() + offset, model.Bytes.begin() + offset + count);
                    if (status != STATUS_SUCCESS || got != expected) mismatches++;
                    continue;
                }
                std::unique_lock<std::shared_mutex> alone(model.Lock);
                if (kind < 90) {
                    std::vector<UCHAR> data = CcTestPattern(length, (UCHAR)(t * 31 + i));
                    ASSERT_EQ(Write(handle, offset, data), STATUS_SUCCESS);
                    if ((LONGLONG)model.Bytes.size() < offset + length) model.Bytes.resize(offset + length);
                    std::copy(data.begin(), data.end(), model.Bytes.begin() + offset);
                } else if (kind < 93) {
                    LONGLONG size = CcStressSpan * 3 / 4 + offset / 4;
                    ASSERT_EQ(SetEndOfFile(handle, size), STATUS_SUCCESS);
                    model.Bytes.resize(size);
                } else {
                    offset %= 2 * PAGE_SIZE;
                    length = 1 + length % PAGE_SIZE;
                    // As a file system purges: what is dirty there is written first.
                    LARGE_INTEGER at;
                    at.QuadPart = offset;
                    IO_STATUS_BLOCK ioStatus;
                    CcFlushCache(&fcb->SectionObjects, &at, length, &ioStatus);
                    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
                    EXPECT_TRUE(CcPurgeCacheSection(&fcb->SectionObjects, &at, length, FALSE));
                }
            }
            ZwClose(handle);
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(mismatches, 0);
    BOOLEAN lazyWrites = FALSE, readAhead = FALSE;
    for (const CCTEST_REQUEST& request : Requests(IRP_MJ_WRITE, TRUE)) lazyWrites |= request.InLazyWrite;
    for (const CCTEST_REQUEST& request : Requests(IRP_MJ_READ, TRUE)) readAhead |= request.InReadAhead;
    EXPECT_TRUE(lazyWrites) << "the lazy writer took part";
    EXPECT_TRUE(readAhead) << "read-ahead took part";
    // The last cleanup left the dirty data to the lazy writer, which ends the map once it is
    // written.
    ASSERT_TRUE(Eventually([&] { return fcb->SectionObjects.SharedCacheMap == NULL; }, 60000));
    EXPECT_EQ(Disk(fcb), model.Bytes);
    EXPECT_FALSE(CcIsThereDirtyData(NULL));
}
