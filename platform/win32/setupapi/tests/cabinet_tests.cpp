// Cabinet iteration as an installer drives it: the notifications in Windows' order, each file
// written where the callback puts it (or skipped), the callback's errors ending the walk, and
// a cabinet with an entry name that would leave the target folder refused before anything is
// written. Cabinets are built here with libgcab.
#include <machine_test.h>
#include <setupapi.h>

#include "test_cabinet.h"

#include <filesystem>

namespace {

// Runs SetupIterateCabinetW over small cabinets and checks both the notifications and the files
// left on disk. Each test builds its cabinet under the machine's C folder, walks it with Callback
// and a WALK, then compares what WALK recorded and what HostFile reads back. The WALK is both
// script and log: its settings decide the callback's answers, and Seen keeps the notifications in
// order.
class CabinetTest : public MachineTest {
protected:
    // Writes the cabinet at C:\<file> and returns its Windows path.
    std::u16string BuildCabinet(const std::string& File, const std::vector<TEST_CABINET_ENTRY>& Entries) {
        EXPECT_TRUE(TestWriteCabinet(root_ + "/C/" + File, Entries));
        return u"C:\\" + std::u16string(File.begin(), File.end());
    }

    std::string HostFile(const std::string& Path) {
        std::string file = root_ + "/C/" + Path;
        return std::filesystem::exists(file) ? TestReadHostFile(file) : "<none>";
    }
};

// What the callback saw, and what it does: the folder it extracts into, the names it skips,
// the name it aborts at.
struct WALK {
    // Joined directly to the entry's name, so it must end in a backslash.
    std::u16string Folder;
    std::vector<std::u16string> Skip;
    std::u16string AbortAt;
    // Returned after each extracted file. Anything but NO_ERROR is expected to end the walk and
    // become its last error.
    UINT ExtractedAnswer = NO_ERROR;
    std::vector<std::string> Seen;
};

std::string Narrow(std::u16string_view Text) { return std::string(Text.begin(), Text.end()); }

UINT Callback(PVOID Context, UINT Notification, UINT_PTR Param1, UINT_PTR Param2) {
    WALK* walk = (WALK*)Context;
    if (Notification == SPFILENOTIFY_CABINETINFO) {
        PCABINET_INFO_W info = (PCABINET_INFO_W)Param1;
        walk->Seen.push_back("cabinet " + Narrow(info->CabinetPath) + "|" + Narrow(info->CabinetFile));
        return NO_ERROR;
    }
    if (Notification == SPFILENOTIFY_FILEINCABINET) {
        PFILE_IN_CABINET_INFO_W info = (PFILE_IN_CABINET_INFO_W)Param1;
        std::u16string name = info->NameInCabinet;
        walk->Seen.push_back("file " + Narrow(name) + " " + std::to_string(info->FileSize));
        // The error is set before FILEOP_ABORT is returned, because the abort test expects to find
        // this same code after the walk has failed.
        if (name == walk->AbortAt) {
            SetLastError(ERROR_CANCELLED);
            return FILEOP_ABORT;
        }
        for (const std::u16string& skip : walk->Skip) {
            if (skip == name) return FILEOP_SKIP;
        }
        std::u16string target = walk->Folder + name;
        // The target is handed back through the notification's own buffer, terminator included.
        memcpy(info->FullTargetName, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
        return FILEOP_DOIT;
    }
    if (Notification == SPFILENOTIFY_FILEEXTRACTED) {
        PFILEPATHS_W paths = (PFILEPATHS_W)Param1;
        walk->Seen.push_back("extracted " + Narrow(paths->Source) + " -> " + Narrow(paths->Target) + " " +
                             std::to_string(paths->Win32Error));
        return walk->ExtractedAnswer;
    }
    // Recorded as well as refused, so an unplanned notification shows up in the comparison of
    // Seen.
    walk->Seen.push_back("unexpected " + std::to_string(Notification));
    return ERROR_INVALID_FUNCTION;
}

TEST_F(CabinetTest, EachFileGoesWhereTheCallbackPutsIt) {
    std::filesystem::create_directories(root_ + "/C/Out/sub");
    // At 70000 bytes the second file exceeds the 32 KB a cabinet data block can hold, so its
    // content must be joined from several blocks.
    std::u16string cabinet =
        BuildCabinet("pkg.cab", {{"a.txt", "alpha"}, {"sub\\b.bin", std::string(70000, 'b')}, {"c.txt", "gamma"}});
    RunAsProgram({}, [&] {
        WALK walk{u"C:\\Out\\", {u"c.txt"}};
        ASSERT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Callback, &walk)) << GetLastError();
        // The skipped c.txt is announced but has no "extracted" line. The final 0 on the others is
        // the Win32 error of the write.
        EXPECT_EQ(walk.Seen, (std::vector<std::string>{
                                 "cabinet C:\\|pkg.cab",
                                 "file a.txt 5",
                                 "extracted a.txt -> C:\\Out\\a.txt 0",
                                 "file sub\\b.bin 70000",
                                 "extracted sub\\b.bin -> C:\\Out\\sub\\b.bin 0",
                                 "file c.txt 5",
                             }));
    });
    EXPECT_EQ(HostFile("Out/a.txt"), "alpha");
    EXPECT_EQ(HostFile("Out/sub/b.bin"), std::string(70000, 'b'));
    EXPECT_EQ(HostFile("Out/c.txt"), "<none>");
}

TEST_F(CabinetTest, AnEntryNameLeavingTheTargetFolderRefusesTheWholeCabinet) {
    std::filesystem::create_directories(root_ + "/C/Out");
    // These cover a parent step at the start and one after a subfolder, a drive prefix, a root
    // with either slash, and a stream name.
    const char* names[] = {"..\\evil.txt", "sub\\..\\..\\evil.txt", "C:evil.txt", "\\evil.txt", "/evil.txt",
                           "a.txt:stream"};
    for (const char* name : names) {
        // The harmless entry comes first, so a check made only on reaching the bad name would
        // already have written good.txt.
        std::u16string cabinet = BuildCabinet("bad.cab", {{"good.txt", "fine"}, {name, "evil"}});
        RunAsProgram({}, [&] {
            WALK walk{u"C:\\Out\\"};
            EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Callback, &walk)) << name;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_PATHNAME) << name;
            // Not even the cabinet notification may arrive: the names are judged before the first
            // callback.
            EXPECT_TRUE(walk.Seen.empty()) << name;
        });
        EXPECT_EQ(HostFile("Out/good.txt"), "<none>") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/C/evil.txt"));
}

TEST_F(CabinetTest, TheCallbacksErrorsAndTheWritesFailuresEndTheWalk) {
    std::filesystem::create_directories(root_ + "/C/Out");
    std::u16string cabinet = BuildCabinet("pkg.cab", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
    std::filesystem::copy_file(root_ + "/C/pkg.cab", root_ + "/C/notacab.txt");
    // Twenty bytes keep the start of a real cabinet but are fewer than its 36-byte fixed header,
    // so the file exists and still cannot be read as one.
    std::filesystem::resize_file(root_ + "/C/notacab.txt", 20);
    RunAsProgram({}, [&] {
        WALK aborting{u"C:\\Out\\", {}, u"b.txt"};
        EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Callback, &aborting));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANCELLED);
        // The walk stops at the file that was refused, with no notification after it.
        EXPECT_EQ(aborting.Seen.back(), "file b.txt 4");

        WALK missingFolder{u"C:\\Nowhere\\"};
        // The folder does not exist, so the write fails and the notification carries 3, which is
        // ERROR_PATH_NOT_FOUND. The callback answers with the same code, and that ends the walk at
        // the first file.
        missingFolder.ExtractedAnswer = ERROR_PATH_NOT_FOUND;
        EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Callback, &missingFolder));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(missingFolder.Seen.back(), "extracted a.txt -> C:\\Nowhere\\a.txt 3");

        WALK unused{u"C:\\Out\\"};
        EXPECT_FALSE(SetupIterateCabinetW(u"C:\\notacab.txt", 0, Callback, &unused));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);
        EXPECT_FALSE(SetupIterateCabinetW(u"C:\\missing.cab", 0, Callback, &unused));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // Neither file gets as far as a callback, so one WALK serves both calls.
        EXPECT_TRUE(unused.Seen.empty());
    });
    // An abort does not undo earlier work: a.txt was complete before b.txt was refused.
    EXPECT_EQ(HostFile("Out/a.txt"), "alpha");
    EXPECT_EQ(HostFile("Out/b.txt"), "<none>");
}

// Two programs' threads walk one cabinet at once, each into its own folder.
TEST_F(CabinetTest, WalksOfOneCabinetOnTwoThreadsKeepApart) {
    std::vector<TEST_CABINET_ENTRY> entries;
    std::vector<std::string> names;
    // All names are in place before the next loop takes a c_str(), since a growing vector could
    // move the strings and leave such pointers stale.
    for (int i = 0; i < 20; i++) names.push_back("f" + std::to_string(i) + ".txt");
    // Each file has its own length and letter, from 1000 times 'a' to 1019 times 't', so data
    // mixed between entries or walks would show.
    for (int i = 0; i < 20; i++) entries.push_back({names[i].c_str(), std::string(1000 + i, 'a' + i)});
    std::u16string cabinet = BuildCabinet("pkg.cab", entries);
    for (const char* folder : {"One", "Two"}) std::filesystem::create_directories(root_ + "/C/" + folder);
    RunAsProgram({}, [&] {
        // The threads share only the cabinet's path, which they just read. Each has its own WALK
        // and result.
        struct ARGS {
            const std::u16string* Cabinet;
            WALK Walk;
            BOOL Done;
        } one{&cabinet, {u"C:\\One\\"}, FALSE}, two{&cabinet, {u"C:\\Two\\"}, FALSE};
        auto run = [](LPVOID Parameter) -> DWORD {
            ARGS* args = (ARGS*)Parameter;
            args->Done = SetupIterateCabinetW(args->Cabinet->c_str(), 0, Callback, &args->Walk);
            return 0;
        };
        HANDLE threads[] = {CreateThread(NULL, 0, run, &one, 0, NULL), CreateThread(NULL, 0, run, &two, 0, NULL)};
        // The wait must come before this block ends, because both threads work on the locals one
        // and two.
        EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_TRUE(one.Done && two.Done);
    });
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(HostFile("One/" + names[i]), entries[i].Data);
        EXPECT_EQ(HostFile("Two/" + names[i]), entries[i].Data);
    }
}

}  // namespace
