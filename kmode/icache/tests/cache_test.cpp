/*
 * Provides the in-memory disk and the fixture on which the cache tests run. SetUp boots the
 * machine, creates the disk and starts the cache with two callbacks, which find the disk through a
 * static pointer because their parameters carry no fixture. Write-backs land in the disk's page
 * map, and tests read them there without going through the cache. One mutex guards the disk's
 * pages, records, failure and hold settings, so a test can change them while other threads write.
 */
#include "cache_test.h"

#include <cstring>

TEST_DISK* CacheTest::Disk = nullptr;

NTSTATUS TEST_DISK::Write(PFILE_CACHE File, PVOID Buffer, ULONGLONG Offset, ULONG Length) {
    std::unique_lock<std::mutex> lock(mutex_);
    held_++;
    // Passes when nothing is held or when the hold names another offset. A hold on offset 0 stops
    // only writes that start at 0.
    released_.wait(lock, [&] { return !hold_ || (holdOffset_ != ~0ULL && holdOffset_ != Offset); });
    held_--;
    // Recorded after the hold and before the failure check, so a held write is not listed yet
    // while a failed one is.
    writes_.push_back({File, Offset, Length, Buffer});
    if (!NT_SUCCESS(failure_) && (failingOffset_ == ~0ULL || failingOffset_ == Offset)) return failure_;
    for (ULONG done = 0; done < Length;) {
        ULONGLONG at = Offset + done;
        // Splits the range at page borders: a write of one block's length that starts half a block
        // in becomes two halves on neighbouring pages.
        ULONG inPage = (ULONG)(at % CACHE_BLOCK_SIZE), part = std::min(Length - done, CACHE_BLOCK_SIZE - inPage);
        std::vector<UCHAR>& page = pages_[{File, at / CACHE_BLOCK_SIZE}];
        // Zero-fills a page on its first write and changes nothing on later ones.
        page.resize(CACHE_BLOCK_SIZE);
        memcpy(page.data() + inPage, (PUCHAR)Buffer + done, part);
        done += part;
    }
    return STATUS_SUCCESS;
}

VOID TEST_DISK::Read(PFILE_CACHE File, ULONGLONG Offset, PUCHAR Buffer, ULONG Length) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG done = 0; done < Length;) {
        ULONGLONG at = Offset + done;
        ULONG inPage = (ULONG)(at % CACHE_BLOCK_SIZE), part = std::min(Length - done, CACHE_BLOCK_SIZE - inPage);
        // Uses find, since indexing the map would create an empty page for a range never written.
        auto found = pages_.find({File, at / CACHE_BLOCK_SIZE});
        if (found == pages_.end()) {
            memset(Buffer + done, 0, part);
        } else {
            memcpy(Buffer + done, found->second.data() + inPage, part);
        }
        done += part;
    }
}

std::vector<DISK_WRITE> TEST_DISK::Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

VOID TEST_DISK::FailWrites(NTSTATUS Status, ULONGLONG Offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = Status;
    failingOffset_ = Offset;
}

VOID TEST_DISK::NoteRead(ULONGLONG Offset, ULONG Length) {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back({Offset, Length});
}

std::vector<std::pair<ULONGLONG, ULONG>> TEST_DISK::Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

VOID TEST_DISK::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.clear();
    writes_.clear();
}

VOID TEST_DISK::HoldWrites(BOOLEAN Hold, ULONGLONG Offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = Hold;
    holdOffset_ = Offset;
    // Wakes every held writer, as each must check its own offset against the new setting.
    released_.notify_all();
}

size_t TEST_DISK::WritesHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

// Like the file system's trampolines, the disk refuses a caller that may not wait.
static NTSTATUS TestReadBack(PFILE_CACHE File, PVOID, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, BOOLEAN Wait,
                             PETHREAD) {
    if (!Wait) return STATUS_UNSUCCESSFUL;
    // Noted here and not in Read, so the list holds the cache's read-backs but not the tests' own
    // looks at the disk.
    CacheTest::Disk->NoteRead((ULONGLONG)Offset->QuadPart, Length);
    CacheTest::Disk->Read(File, (ULONGLONG)Offset->QuadPart, (PUCHAR)Buffer, Length);
    return STATUS_SUCCESS;
}

static NTSTATUS TestWriteBack(PFILE_CACHE File, PVOID Handle, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length,
                              BOOLEAN Wait, PETHREAD) {
    EXPECT_EQ(Handle, nullptr);
    EXPECT_TRUE(Wait);
    return CacheTest::Disk->Write(File, Buffer, (ULONGLONG)Offset->QuadPart, Length);
}

MACHINE_BOOT_OPTIONS CacheTest::BootOptions() const {
    MACHINE_BOOT_OPTIONS options;
    options.ClockScale = ClockScale();
    return options;
}

void CacheTest::SetUp() {
    MachineTest::SetUp();
    disk_ = std::make_unique<TEST_DISK>();
    Disk = disk_.get();
    ASSERT_EQ(UmCacheInitialize(TestReadBack, TestWriteBack), STATUS_SUCCESS);
    // Reached only when initialization succeeded, because the assertion above returns from SetUp;
    // StopCache then has nothing to stop after a failure.
    started_ = TRUE;
}

// May be called twice: a test can stop the cache early, and TearDown calls this again.
VOID CacheTest::StopCache() {
    if (!started_) return;
    UmCacheStop();
    started_ = FALSE;
}

void CacheTest::TearDown() {
    // The cache stops while its volumes, files and disk still exist, and only then are the volumes
    // unregistered.
    StopCache();
    for (auto& volume : volumes_) UmCacheUnregisterVolumeCache(volume.get());
    MachineTest::TearDown();
    Disk = nullptr;
}

PVOLUME_CACHE CacheTest::NewVolume(BOOLEAN KernelMemoryMode) {
    auto volume = std::make_unique<VOLUME_CACHE>();
    volume->NodeTypeCode = VEXO_NTC_VOLUME_CACHE;
    volume->NodeByteSize = sizeof(VOLUME_CACHE);
    volume->KernelMemoryMode = KernelMemoryMode;
    UmCacheRegisterVolumeCache(volume.get());
    // The vector owns the volume through a pointer, so the address given to the cache stays the
    // same when the vector grows.
    volumes_.push_back(std::move(volume));
    return volumes_.back().get();
}

PFILE_CACHE CacheTest::NewFile(PVOLUME_CACHE Volume, ULONGLONG FileSize) {
    auto lock = std::make_unique<CACHE_LOCK>();
    ExInitializeFastMutex(&lock->Mutex);
    auto file = std::make_unique<FILE_CACHE>();
    file->NodeTypeCode = VEXO_NTC_FILE_CACHE;
    file->NodeByteSize = sizeof(FILE_CACHE);
    file->VolumeCache = Volume;
    file->Lock = lock.get();
    file->FileSize = FileSize;
    UmCacheInitializeBlockTable(file.get());
    // The file keeps only a raw pointer to its lock, so the fixture owns both until it is
    // destroyed.
    locks_.push_back(std::move(lock));
    files_.push_back(std::move(file));
    return files_.back().get();
}

VOID CacheTest::Fill(PCACHE_BLOCK Block) {
    LARGE_INTEGER offset;
    offset.QuadPart = (LONGLONG)(Block->BlockNumber * CACHE_BLOCK_SIZE);
    EXPECT_EQ(CacheGlobal.ReadBack(Block->FileCache, NULL, Block->Data, &offset, CACHE_BLOCK_SIZE, TRUE, NULL),
              STATUS_SUCCESS);
    // The flag is cleared only after the data has been read, since other askers may use the block
    // from then on.
    BOOLEAN acquired = CacheAcquireLock(Block->FileCache->Lock);
    InterlockedAnd(&Block->Flags, ~CACHE_BLOCK_FILLING);
    CacheReleaseLock(Block->FileCache->Lock, acquired);
}

// The caller owns one reference to the returned block and has to release it. A block that was
// already valid is returned without another disk read.
PCACHE_BLOCK CacheTest::Get(PFILE_CACHE File, ULONGLONG BlockNumber) {
    PCACHE_BLOCK block = NULL;
    EXPECT_EQ(UmCacheGetBlock(File, BlockNumber, TRUE, FALSE, &block), STATUS_SUCCESS);
    if (!block) return NULL;
    if (CacheBlockHas(block, CACHE_BLOCK_FILLING)) Fill(block);
    return block;
}

BOOLEAN CacheTest::Put(PCACHE_BLOCK Block, UCHAR Value) {
    BOOLEAN acquired = CacheAcquireLock(Block->FileCache->Lock);
    // The check, the write and the dirty mark share one hold of the file's lock, so no other
    // holder of it comes between them. On FALSE the caller can release the block and get it again.
    BOOLEAN writable = !CacheBlockHas(Block, CACHE_BLOCK_TO_BE_FREED);
    if (writable) {
        memset(Block->Data, Value, CACHE_BLOCK_SIZE);
        UmCacheMarkDirty(Block);
    }
    CacheReleaseLock(Block->FileCache->Lock, acquired);
    return writable;
}

std::vector<UCHAR> CacheTest::OnDisk(PFILE_CACHE File, ULONGLONG Offset, ULONG Length) {
    std::vector<UCHAR> bytes(Length);
    Disk->Read(File, Offset, bytes.data(), Length);
    return bytes;
}

BOOLEAN CacheTest::Cached(PFILE_CACHE File, ULONGLONG BlockNumber) {
    PCACHE_BLOCK block = NULL;
    // Lookup only, so asking does not create the block. The reference a hit takes is given back at
    // once.
    if (UmCacheGetBlock(File, BlockNumber, TRUE, TRUE, &block) != STATUS_SUCCESS) return FALSE;
    UmCacheReleaseBlock(block);
    return TRUE;
}
