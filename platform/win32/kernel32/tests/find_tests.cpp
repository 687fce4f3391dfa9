// Listings through FindFirstFileW and FindNextFileW on C:: the DOS wildcards of a pattern as
// Windows reads them, a listing longer than one buffer resumed with nothing lost or repeated,
// the records of each entry, and the refusals.
#include "k32test.h"

#include <set>
#include <string>
#include <vector>

namespace {

// Checks name listings by building a known folder on C: and comparing what the find calls return
// with it. Before each test the fixture creates six files and one subfolder as the user, so a full
// listing holds nine names once "." and ".." are counted. The pattern and thread tests go through
// a shared helper that reduces a listing to a set of names and the error that ended it, while the
// others call the find functions directly. Creation fails on anything already there, so each test
// must start without C:\list.
class Win32FindTest : public Kernel32Test {
protected:
    void SetUp() override {
        Kernel32Test::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so its failure has
        // to be tested here before anything is created.
        if (HasFatalFailure()) return;
        RunAsUser([] {
            ASSERT_TRUE(CreateDirectoryW(u"C:\\list", NULL));
            ASSERT_TRUE(CreateDirectoryW(u"C:\\list\\folder", NULL));
            // The names vary in what the patterns test: no dot, one dot, two dots, upper case and
            // a one-letter extension.
            for (const char16_t* name : {u"alpha.txt", u"beta.txt", u"gamma.log", u"README", u"notes.tar.gz", u"b.c"}) {
                HANDLE file = CreateFileW((LPCWSTR)(std::u16string(u"C:\\list\\") + name).c_str(), GENERIC_WRITE, 0,
                                          NULL, CREATE_NEW, 0, NULL);
                ASSERT_NE(file, INVALID_HANDLE_VALUE);
                CloseHandle(file);
            }
        });
    }
};

// Returns the distinct names that match Pattern, and in Error the code of the call that ended the
// listing: the first call if nothing opened, otherwise the last FindNextFileW. A set drops order
// and repeats, so a name listed twice goes unnoticed here.
std::set<std::u16string> List(const char16_t* Pattern, DWORD* Error) {
    std::set<std::u16string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Pattern, &data);
    if (find == INVALID_HANDLE_VALUE) {
        *Error = GetLastError();
        return names;
    }
    // FindFirstFileW has already filled data with the first entry, so it is stored before the next
    // one is asked for.
    do {
        names.insert(data.cFileName);
    } while (FindNextFileW(find, &data));
    *Error = GetLastError();
    // The error is read before this call, which could replace the thread's last error.
    EXPECT_TRUE(FindClose(find));
    return names;
}

using Names = std::set<std::u16string>;

}  // namespace

// Matching ignores case, and "*.*" also takes README, which has no dot. In "*.gz" the star spans
// the earlier dot of notes.tar.gz. A folder that exists but has no match gives
// ERROR_FILE_NOT_FOUND, while a missing folder gives ERROR_PATH_NOT_FOUND.
TEST_F(Win32FindTest, PatternsMatchAsTheDosWildcardsDo) {
    struct CASE {
        const char16_t* Pattern;
        Names Expected;
        DWORD Error;  // after the last entry, or of the first call
    } cases[] = {
        {u"C:\\list\\*", {u".", u"..", u"alpha.txt", u"beta.txt", u"gamma.log", u"README", u"notes.tar.gz", u"b.c", u"folder"},
         ERROR_NO_MORE_FILES},
        {u"C:\\list\\*.*", {u".", u"..", u"alpha.txt", u"beta.txt", u"gamma.log", u"README", u"notes.tar.gz", u"b.c", u"folder"},
         ERROR_NO_MORE_FILES},
        {u"C:\\list\\*.txt", {u"alpha.txt", u"beta.txt"}, ERROR_NO_MORE_FILES},
        {u"C:\\list\\*.TXT", {u"alpha.txt", u"beta.txt"}, ERROR_NO_MORE_FILES},
        {u"C:\\list\\?eta.txt", {u"beta.txt"}, ERROR_NO_MORE_FILES},
        {u"C:\\list\\b.?", {u"b.c"}, ERROR_NO_MORE_FILES},
        {u"C:\\list\\*.gz", {u"notes.tar.gz"}, ERROR_NO_MORE_FILES},
        {u"C:\\list\\readme", {u"README"}, ERROR_NO_MORE_FILES},
        {u"C:\\list\\*.", {u".", u"..", u"README", u"folder"}, ERROR_NO_MORE_FILES},  // no extension
        {u"C:\\list\\*.doc", {}, ERROR_FILE_NOT_FOUND},
        {u"C:\\none\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"C:\\list\\", {}, ERROR_FILE_NOT_FOUND},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            DWORD error = 0;
            EXPECT_EQ(List(c.Pattern, &error), c.Expected) << std::string(c.Pattern, c.Pattern + 12);
            EXPECT_EQ(error, c.Error) << std::string(c.Pattern, c.Pattern + 12);
        }
    });
}

TEST_F(Win32FindTest, AListingLongerThanABufferResumesWithNothingLostOrRepeated) {
    RunAsUser([&] {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\many", NULL));
        // With the two dot entries the listing should hold 402 names.
        Names expected = {u".", u".."};
        for (int i = 0; i < 400; i++) {
            // The last two letters make each name unique: i % 26 picks the first and i / 26 the
            // second, so 27 ends in "bb" and 399 in "jp". Each name is 47 characters, or 94 bytes
            // in UTF-16, so the 400 names alone take 37,600 bytes.
            std::u16string name = u"file-with-a-rather-long-name-to-fill-buffers-" + std::u16string(1, u'a' + i % 26) +
                                  std::u16string(1, u'a' + i / 26);
            expected.insert(name);
            HANDLE file = CreateFileW((LPCWSTR)(u"C:\\many\\" + name).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0,
                                      NULL);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            CloseHandle(file);
        }
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(u"C:\\many\\*", &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        // A vector keeps repeats that a set would hide. The size check below catches an entry
        // given twice, and the set comparison catches one that is lost or foreign.
        std::vector<std::u16string> listed;
        do {
            listed.push_back(data.cFileName);
        } while (FindNextFileW(find, &data));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
        EXPECT_FALSE(FindNextFileW(find, &data));  // and stays at the end
        FindClose(find);
        EXPECT_EQ(listed.size(), expected.size());
        EXPECT_EQ(Names(listed.begin(), listed.end()), expected);
    });
}

TEST_F(Win32FindTest, EntriesCarryTheFilesRecordsAndTheExtendedFormsRefuseWhatTheyDoNotServe) {
    RunAsUser([&] {
        HANDLE file = CreateFileW(u"C:\\list\\sized", GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, NULL);
        DWORD written;
        ASSERT_TRUE(WriteFile(file, "12345", 5, &written, NULL));
        // The low half comes first in FILETIME. The halves differ, so swapping them would fail the
        // checks below.
        FILETIME write = {0x12345678, 0x01d50000};
        // The time is set after the write, since writing would itself update the last write time.
        // The NULLs leave the creation and access times alone.
        ASSERT_TRUE(SetFileTime(file, NULL, NULL, &write));
        CloseHandle(file);
        WIN32_FIND_DATAW data;
        // Both levels must fill the fields checked here alike; the basic level differs in leaving
        // out the short alternate name.
        for (FINDEX_INFO_LEVELS level : {FindExInfoStandard, FindExInfoBasic}) {
            HANDLE find = FindFirstFileExW(u"C:\\list\\sized", level, &data, FindExSearchNameMatch, NULL, 0);
            ASSERT_NE(find, INVALID_HANDLE_VALUE);
            EXPECT_EQ(std::u16string(data.cFileName), u"sized");
            EXPECT_EQ(data.nFileSizeLow, 5u);
            EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
            EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, write.dwHighDateTime);
            EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, write.dwLowDateTime);
            FindClose(find);
        }
        // Without a wildcard the pattern names the folder itself, so the entry returned is the
        // folder's own and not one from inside it.
        HANDLE find = FindFirstFileW(u"C:\\list\\folder", &data);
        EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        FindClose(find);
        // FindExInfoMaxInfoLevel only marks the end of the enumeration, so it must be refused even
        // though the pattern is one that matches.
        EXPECT_EQ(FindFirstFileExW(u"C:\\list\\*", FindExInfoMaxInfoLevel, &data, FindExSearchNameMatch, NULL, 0),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(FindFirstFileExW(u"C:\\list\\*", FindExInfoStandard, &data, FindExSearchLimitToDevices, NULL, 0),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// Six threads make 20 listings each of the same folder, 120 in all, so a search position shared
// between handles would show up as missing names or a wrong final error.
TEST_F(Win32FindTest, ThreadsListingAtOnceEachSeeTheWholeFolder) {
    RunAsUser([&] {
        std::vector<HANDLE> threads;
        // Static storage lets the thread's lambda use the counter without a capture, which it
        // needs to convert to a plain function pointer. The value outlives the test body, hence
        // the reset on each run.
        static std::atomic<int> complete;
        complete = 0;
        for (int i = 0; i < 6; i++) {
            threads.push_back(CreateThread(
                NULL, 0,
                [](LPVOID) -> DWORD {
                    for (int round = 0; round < 20; round++) {
                        DWORD error = 0;
                        // Nine is six files, one subfolder and the two dot entries. A thread that
                        // sees anything else leaves before the increment, so the final count falls
                        // short of six.
                        if (List(u"C:\\list\\*", &error).size() != 9 || error != ERROR_NO_MORE_FILES) return 1;
                    }
                    complete++;
                    return 0;
                },
                NULL, 0, NULL));
        }
        // Waiting for all the threads makes the counter final before it is compared.
        EXPECT_EQ(WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_EQ(complete, 6);
    });
}
