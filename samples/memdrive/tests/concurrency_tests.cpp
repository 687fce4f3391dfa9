// Many programs' threads on M: at once while another process serves the drive, on both mounts.
#include "memdrive_test.h"
#include "program_io.h"

#include <thread>
#include <vector>

namespace {

class MemDriveConcurrencyTest : public MemDriveBothMountsTest {};

// Threads started by a program, each running Body with its number, all joined.
void RunThreads(int Count, std::function<void(int)> Body) {
    struct START {
        std::function<void(int)>* Body;
        int Number;
    };
    std::vector<START> starts(Count);
    std::vector<HANDLE> threads;
    for (int i = 0; i < Count; i++) {
        starts[i] = {&Body, i};
        threads.push_back(CreateThread(
            NULL, 0,
            [](LPVOID Parameter) -> DWORD {
                START* start = (START*)Parameter;
                (*start->Body)(start->Number);
                return 0;
            },
            &starts[i], 0, NULL));
        ASSERT_NE(threads.back(), (HANDLE)NULL);
    }
    EXPECT_EQ(WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
}

// Several programs at once, each with threads writing files of their own in uneven pieces
// and disjoint ranges of one file they share, then reading everything back; each file's
// opens are closed for the serving process in the end.
TEST_P(MemDriveConcurrencyTest, ManyProgramsThreadsWriteAtOnce) {
    constexpr int Programs = 3;
    constexpr int Threads = 4;
    constexpr size_t FileSize = 3 * 65536 + 77;
    constexpr DWORD Range = 20000;
    std::vector<std::thread> programs;
    for (int p = 0; p < Programs; p++) {
        programs.emplace_back([&, p] {
            std::u16string shared = u"M:\\shared" + std::u16string(1, (char16_t)(u'0' + p));
            RunProgram([&] {
                HANDLE sharedFile = ProgramOpen(shared, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                CREATE_NEW);
                ASSERT_NE(sharedFile, INVALID_HANDLE_VALUE) << GetLastError();
                RunThreads(Threads, [&](int t) {
                    unsigned seed = p * Threads + t;
                    std::u16string own = u"M:\\own" + std::u16string(1, (char16_t)(u'a' + seed));
                    std::string data = ProgramPattern(FileSize, seed);
                    HANDLE file = ProgramOpen(own, GENERIC_WRITE, 0, CREATE_NEW);
                    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                    for (size_t at = 0; at < data.size(); at += 4099) {
                        ASSERT_TRUE(ProgramWrite(file, data.substr(at, 4099))) << GetLastError();
                    }
                    EXPECT_TRUE(CloseHandle(file));

                    UserBuffer<char> range(ProgramPattern(Range, seed + 100).data(), Range);
                    UserBuffer<DWORD> written;
                    UserBuffer<OVERLAPPED> at;
                    at->Offset = t * Range;
                    EXPECT_TRUE(WriteFile(sharedFile, range, Range, written, at)) << GetLastError();
                    EXPECT_EQ(*written, Range);

                    EXPECT_TRUE(ProgramReadFile(own) == data) << MemDriveNarrow(own);
                });
                EXPECT_TRUE(CloseHandle(sharedFile));
                std::string back = ProgramReadFile(shared);
                ASSERT_EQ(back.size(), (size_t)Threads * Range);
                for (int t = 0; t < Threads; t++) {
                    EXPECT_TRUE(back.substr(t * Range, Range) == ProgramPattern(Range, p * Threads + t + 100)) << t;
                }
            }, u"writer.exe");
        });
    }
    for (std::thread& program : programs) program.join();
    // Every file the serving process was told of opening it hears of closing (closes may come
    // late).
    EXPECT_TRUE(Eventually([this] {
        return (BOOLEAN)(CountOf("OnCloseFile") == CountOf("OnCreateFile") + CountOf("OnOpenFile"));
    })) << CountOf("OnCloseFile") << " closes of " << CountOf("OnCreateFile") << " + " << CountOf("OnOpenFile");
}

INSTANTIATE_TEST_SUITE_P(BothMounts, MemDriveConcurrencyTest, MEMDRIVE_BOTH_MOUNTS);

}  // namespace
