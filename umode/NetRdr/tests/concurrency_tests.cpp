// Several threads of a program at once: each connects its own letter to a share, reads the
// drive through it and cancels it again, while others enumerate the servers and a server's
// shares, each on its own enumeration. Every enumeration sees the whole listing, and every
// connection reaches the drive.
#include "provider_test.h"

#include <mutex>

namespace {

constexpr int Rounds = 6;

struct WORKER {
    NetworkProviderTest* Test;
    std::u16string Letter;  // empty: an enumerating thread
    std::mutex* Lock;
    std::vector<std::string>* Failures;
};

}  // namespace

class NetworkProviderRaceTest : public NetworkProviderTest {
public:
    static DWORD Work(LPVOID Parameter) {
        auto worker = (WORKER*)Parameter;
        auto fail = [&](const std::string& What) {
            std::lock_guard<std::mutex> guard(*worker->Lock);
            worker->Failures->push_back(NetNarrow(worker->Letter) + " " + What);
        };
        for (int round = 0; round < Rounds; round++) {
            if (worker->Letter.empty()) {
                LISTED servers = Enumerate(RESOURCE_GLOBALNET, u"", 300, 1);
                if (servers.Names != std::vector<std::u16string>{u"\\\\srv2", u"\\\\srv"}) fail("servers");
                LISTED shares = Enumerate(RESOURCE_GLOBALNET, u"\\\\srv\\", 250, 0xFFFFFFFF);
                if (shares.Names != std::vector<std::u16string>{u"\\\\srv\\pics", u"\\\\srv\\docs"}) fail("shares");
                continue;
            }
            DWORD error = Connect(worker->Letter, u"\\\\srv\\docs");
            if (error) {
                fail("connect " + std::to_string(error));
                continue;
            }
            if (ProgramReadFile(worker->Letter + u"\\a.txt") != "shared") fail("read");
            if (ConnectionOf(worker->Letter) != u"\\\\srv\\docs") fail("connection");
            error = WNetCancelConnection2W(worker->Letter.c_str(), 0, FALSE);
            if (error) fail("cancel " + std::to_string(error));
        }
        return 0;
    }
};

TEST_F(NetworkProviderRaceTest, ThreadsConnectAndEnumerateAtOnce) {
    RunClient([&] {
        ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"a.txt"), "shared"));
        std::mutex lock;
        std::vector<std::string> failures;
        std::vector<WORKER> workers;
        for (const char16_t* letter : {u"P:", u"Q:", u"R:", u"S:", u"", u"", u"", u""}) {
            workers.push_back({this, letter, &lock, &failures});
        }
        std::vector<HANDLE> threads;
        for (WORKER& worker : workers) {
            HANDLE thread = CreateThread(NULL, 0, Work, &worker, 0, NULL);
            ASSERT_TRUE(thread) << GetLastError();
            threads.push_back(thread);
        }
        EXPECT_EQ(WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
        for (const char16_t* letter : {u"P:", u"Q:", u"R:", u"S:"}) EXPECT_EQ(ConnectionOf(letter), u"(error 2250)");
    });
}
