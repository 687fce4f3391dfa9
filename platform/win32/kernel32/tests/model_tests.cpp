// A randomized check of C: through Win32 against an in-memory model: threads of one program
// create, write, read, truncate, rename and delete files of their own in one shared folder
// at the same time (fixed seeds, bounded steps), and at the end the folder holds exactly
// what the models say, byte for byte.
#include "k32test.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs random file operations on several threads at once and compares every result with a map from
// name to content. Each worker draws a name and an operation, makes the Win32 call, then updates
// its map or notes a fault. The names carry the worker's index, so no two threads touch the same
// file or the same map and the models need no lock. The test waits for all threads before it reads
// the maps, the faults and the folder.
constexpr int ModelThreads = 4;
constexpr int ModelSteps = 150;
constexpr int ModelNames = 5;

struct MODEL_WORKER {
    int Index;
    std::map<std::u16string, std::string> Files;  // name in the folder -> content
    // Faults are only collected on the worker's thread; the test reports them after the threads
    // have ended.
    std::vector<std::string> Faults;
};

std::u16string ModelPath(const std::u16string& Name) { return u"C:\\model\\" + Name; }

// Each UTF-16 unit is cut to one char, which is enough for the ASCII names made here.
std::string Narrow(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

// The error is what tells a missing file from an empty one, since both give an empty string.
std::string ModelRead(const std::u16string& Name, DWORD* Error) {
    std::string content = K32TestReadFile(ModelPath(Name), Error);
    return *Error ? "" : content;
}

// One step: the call made, then the model brought along, or a fault noted.
void ModelStep(MODEL_WORKER* Worker, std::mt19937& Random) {
    // Worker 2 with Which 3 gives "t2_d". Both numbers must stay single digits or letters, and the
    // index is what keeps the workers' files apart.
    auto name = [&](int Which) { return u"t" + std::u16string(1, u'0' + Worker->Index) + u"_" + std::u16string(1, u'a' + Which); };
    std::u16string file = name((int)(Random() % ModelNames));
    // Taken from the model before the call, as the later branches change the map.
    BOOLEAN exists = Worker->Files.count(file) != 0;
    // The last error is read when this runs, so it has to be called before another Win32 call
    // replaces the error of the one that failed.
    auto fault = [&](const char* What) {
        Worker->Faults.push_back(std::string(What) + " " + Narrow(file) + " error " + std::to_string(GetLastError()));
    };
    switch (Random() % 6) {
    case 0: {  // overwrite or create, then write at an offset
        HANDLE handle = CreateFileW((LPCWSTR)ModelPath(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                    OPEN_ALWAYS, 0, NULL);
        if (handle == INVALID_HANDLE_VALUE) return fault("open always");
        // OPEN_ALWAYS succeeds whether or not the file was there; only the last error tells which,
        // so it is checked before anything else is called.
        if ((GetLastError() == ERROR_ALREADY_EXISTS) != exists) fault("open always said");
        // The index operator adds an empty entry for a new name, which is how the model records
        // the creation.
        std::string& content = Worker->Files[file];
        // The offset may lie up to 49 bytes past the end, so that some writes leave a gap.
        size_t offset = Random() % (content.size() + 50);
        std::string data(1 + Random() % 3000, (char)('a' + Random() % 26));
        if (SetFilePointer(handle, (LONG)offset, NULL, FILE_BEGIN) != offset) fault("seek");
        // Written from the program's own heap: the string's bytes live in the host's.
        auto bytes = (PCHAR)HeapAlloc(GetProcessHeap(), 0, data.size());
        memcpy(bytes, data.data(), data.size());
        DWORD written = 0;
        if (!WriteFile(handle, bytes, (DWORD)data.size(), &written, NULL) || written != data.size()) fault("write");
        HeapFree(GetProcessHeap(), 0, bytes);
        // A gap must read as zeros. With 10 bytes of content, offset 30 and 5 bytes of data, the
        // model grows to 35, bytes 10 to 29 stay zero and 30 to 34 take the data.
        if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
        content.replace(offset, data.size(), data);
        CloseHandle(handle);
        return;
    }
    case 1: {  // read it all
        DWORD error;
        std::string content = ModelRead(file, &error);
        if (!exists && error != ERROR_FILE_NOT_FOUND) fault("read of a missing file");
        // The map is indexed only when the name exists; indexing a missing name would add it to
        // the model.
        if (exists && (error || content != Worker->Files[file])) fault("read");
        return;
    }
    case 2: {  // truncate or extend
        HANDLE handle = CreateFileW((LPCWSTR)ModelPath(file).c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (handle == INVALID_HANDLE_VALUE) {
            // The open may fail only where the model has no such file, and then only with
            // ERROR_FILE_NOT_FOUND.
            if (exists || GetLastError() != ERROR_FILE_NOT_FOUND) fault("open to truncate");
            return;
        }
        std::string& content = Worker->Files[file];
        // A file of 40 bytes gets a size from 0 to 139, so this both cuts and extends; the
        // extended part is zeros in the model.
        size_t size = Random() % (content.size() + 100);
        if (SetFilePointer(handle, (LONG)size, NULL, FILE_BEGIN) != size || !SetEndOfFile(handle)) fault("truncate");
        content.resize(size, '\0');
        CloseHandle(handle);
        return;
    }
    case 3: {  // rename onto another of its names, replacing it
        std::u16string target = name((int)(Random() % ModelNames));
        HANDLE handle = CreateFileW((LPCWSTR)ModelPath(file).c_str(), DELETE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (handle == INVALID_HANDLE_VALUE) {
            if (exists || GetLastError() != ERROR_FILE_NOT_FOUND) fault("open to rename");
            return;
        }
        // The structure already holds the first character of the name, so adding the whole name
        // leaves room to spare. The vector starts zeroed, which leaves RootDirectory NULL.
        std::vector<UCHAR> record(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(WCHAR));
        auto rename = (PFILE_RENAME_INFO)record.data();
        rename->ReplaceIfExists = TRUE;
        // The length is in bytes, not characters: the four characters of "t2_d" make 8.
        rename->FileNameLength = (DWORD)(target.size() * sizeof(WCHAR));
        memcpy(rename->FileName, target.data(), rename->FileNameLength);
        if (!SetFileInformationByHandle(handle, FileRenameInfo, rename, (DWORD)record.size())) {
            fault("rename");
        } else if (target != file) {
            // The target's old content is replaced, as ReplaceIfExists asks. When target and file
            // are the same name this is skipped, because the erase below would drop a file that is
            // still there.
            Worker->Files[target] = Worker->Files[file];
            Worker->Files.erase(file);
        }
        CloseHandle(handle);
        return;
    }
    case 4: {  // delete
        BOOL deleted = DeleteFileW((LPCWSTR)ModelPath(file).c_str());
        // The result is compared as a number with a flag of 0 or 1, so success has to be exactly
        // TRUE.
        if (deleted != exists || (!deleted && GetLastError() != ERROR_FILE_NOT_FOUND)) fault("delete");
        Worker->Files.erase(file);
        return;
    }
    default: {  // create new: only where there is none
        HANDLE handle = CreateFileW((LPCWSTR)ModelPath(file).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        // Faults both ways: a handle where the file already existed, or none where the name was
        // free.
        if ((handle != INVALID_HANDLE_VALUE) == exists) fault("create new");
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_EXISTS) fault("create new said");
            return;
        }
        Worker->Files[file] = "";
        CloseHandle(handle);
        return;
    }
    }
}

DWORD ModelWorker(LPVOID Parameter) {
    auto worker = (MODEL_WORKER*)Parameter;
    // Each worker has its own generator with a fixed seed, so while the calls do what the model
    // expects, its steps are the same on every run however the threads interleave.
    std::mt19937 random(20261227u + worker->Index);
    for (int step = 0; step < ModelSteps; step++) ModelStep(worker, random);
    return 0;
}

class Win32ModelTest : public Kernel32Test {};

}  // namespace

TEST_F(Win32ModelTest, ThreadsWorkingInOneFolderLeaveWhatTheirModelsSay) {
    RunAsUser([&] {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\model", NULL));
        // Sized once up front: the threads hold pointers to the elements, which a growing vector
        // would move.
        std::vector<MODEL_WORKER> workers(ModelThreads);
        std::vector<HANDLE> threads;
        for (int i = 0; i < ModelThreads; i++) {
            workers[i].Index = i;
            threads.push_back(CreateThread(NULL, 0, ModelWorker, &workers[i], 0, NULL));
            ASSERT_NE(threads.back(), (HANDLE)NULL);
        }
        // The maps and fault lists are read without a lock below, which is only right once every
        // worker has ended.
        ASSERT_EQ(WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        // A listing of a subfolder with "*" also returns these two entries.
        std::set<std::u16string> expected = {u".", u".."};
        for (const MODEL_WORKER& worker : workers) {
            for (const std::string& fault : worker.Faults) ADD_FAILURE() << "thread " << worker.Index << ": " << fault;
            for (const auto& [name, content] : worker.Files) {
                expected.insert(name);
                DWORD error;
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which
                // can run to thousands of bytes.
                EXPECT_TRUE(ModelRead(name, &error) == content) << Narrow(name) << " error " << error;
            }
        }
        std::set<std::u16string> listed;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(u"C:\\model\\*", &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        do {
            listed.insert(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        // Comparing whole sets catches a file that is missing as well as one that should be gone,
        // such as the old name of a rename.
        EXPECT_EQ(listed, expected);
    });
}
