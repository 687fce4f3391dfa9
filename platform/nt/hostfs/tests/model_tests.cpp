// A randomized check against an in-memory model: several threads, each with names of its own
// in directories they all share, create, write, read, truncate, rename and delete files with
// a fixed seed and a bounded number of steps; every read and the final listings agree with
// the model, so nothing is lost or mixed up between files.
#include "hostfstest.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace {

const int ModelThreads = 4;
const int ModelSteps = 150;
const char16_t* const ModelDirectories[] = {u"\\m0", u"\\m1", u"\\m0\\deep"};

std::u16string ModelName(int Thread, int Index, std::mt19937* Random) {
    std::u16string name = std::u16string(ModelDirectories[(*Random)() % 3]) + u"\\t" +
                          std::u16string(1, (char16_t)(u'0' + Thread)) + u"f" +
                          std::u16string(1, (char16_t)(u'a' + Index));
    return name;
}

// Another spelling of the same name: the file system matches names ignoring case.
std::u16string Respelled(std::u16string Name, std::mt19937* Random) {
    for (char16_t& c : Name) {
        if (c >= u'a' && c <= u'z' && (*Random)() % 2) c = (char16_t)(c - u'a' + u'A');
    }
    return Name;
}

// Names keep the spelling of their creation, so the model and the volume compare ignoring case.
std::u16string Upper(std::u16string Name) {
    for (char16_t& c : Name) {
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
    }
    return Name;
}

// Each difference on its own line: the names missing or extra, and the files whose data differ.
void ExpectSameFiles(const std::map<std::u16string, std::string>& Found,
                     const std::map<std::u16string, std::string>& Expected) {
    std::map<std::u16string, std::string> found, expected;
    for (const auto& [name, data] : Found) found[Upper(name)] = data;
    for (const auto& [name, data] : Expected) expected[Upper(name)] = data;
    for (const auto& [name, data] : expected) {
        auto other = found.find(name);
        if (other == found.end()) {
            ADD_FAILURE() << "lost: " << std::string(name.begin(), name.end());
        } else {
            EXPECT_TRUE(other->second == data) << "data differ: " << std::string(name.begin(), name.end());
        }
    }
    for (const auto& [name, data] : found) {
        if (!expected.count(name)) ADD_FAILURE() << "extra: " << std::string(name.begin(), name.end());
    }
}

}  // namespace

class HostFsModelTest : public HostFsTest {
protected:
    // One thread's steps; its model is the data of each of its names.
    void Steps(int Thread, std::map<std::u16string, std::string>* Model) {
        std::mt19937 random(1000 + Thread);
        for (int step = 0; step < ModelSteps; step++) {
            std::u16string name = ModelName(Thread, (int)(random() % 6), &random);
            SCOPED_TRACE("thread " + std::to_string(Thread) + " step " + std::to_string(step) + " " +
                         std::string(name.begin(), name.end()));
            auto known = Model->find(name);
            TEST_OPEN file(volume_);
            TEST_CREATE args;
            int op = (int)(random() % 6);
            args.Disposition = op == 0 ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
            ASSERT_EQ(file.Create(Respelled(name, &random), args), STATUS_SUCCESS);
            ASSERT_EQ(file.Information(), known == Model->end()      ? (ULONG_PTR)FILE_CREATED
                                          : op == 0                   ? (ULONG_PTR)FILE_OVERWRITTEN
                                                                      : (ULONG_PTR)FILE_OPENED);
            std::string& data = (*Model)[name];
            if (op == 0) data.clear();
            switch (op) {
            case 1: {  // write somewhere, possibly past the end
                size_t offset = random() % 300;
                std::string bytes(1 + random() % 200, (char)('A' + random() % 26));
                ASSERT_EQ(file.Write((LONGLONG)offset, bytes), STATUS_SUCCESS);
                if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
                data.replace(offset, bytes.size(), bytes);
                break;
            }
            case 2: {  // truncate or extend
                size_t size = random() % 400;
                ASSERT_EQ(file.SetEndOfFile((LONGLONG)size), STATUS_SUCCESS);
                data.resize(size, '\0');
                break;
            }
            case 3: {  // rename onto another name of this thread, replacing it
                std::u16string target = ModelName(Thread, (int)(random() % 6), &random);
                if (target == name) break;
                ASSERT_EQ(file.Rename(target, TRUE), STATUS_SUCCESS);
                std::string moved = data;
                Model->erase(name);
                (*Model)[target] = moved;
                break;
            }
            case 4:  // delete
                ASSERT_EQ(file.SetDelete(TRUE), STATUS_SUCCESS);
                Model->erase(name);
                break;
            default: {  // append
                std::string bytes(1 + random() % 50, (char)('a' + random() % 26));
                ASSERT_EQ(file.Write(-1, bytes), STATUS_SUCCESS);
                data += bytes;
                break;
            }
            }
            if (op == 3 || op == 4) continue;
            std::string read;
            NTSTATUS status = file.Read(0, 1024, &read);
            ASSERT_EQ(status, data.empty() ? STATUS_END_OF_FILE : STATUS_SUCCESS);
            ASSERT_EQ(read, data);
        }
    }

    // The names and data the volume holds for the thread's names.
    std::map<std::u16string, std::string> Volume() {
        std::map<std::u16string, std::string> found;
        for (const char16_t* directory : ModelDirectories) {
            TEST_OPEN dir(volume_);
            TEST_CREATE args;
            args.Disposition = FILE_OPEN;
            EXPECT_EQ(dir.Create(directory, args), STATUS_SUCCESS);
            std::vector<UCHAR> buffer;
            while (dir.List(FileDirectoryInformation, 512, NULL, 0, &buffer) == STATUS_SUCCESS) {
                for (const std::u16string& name : TestListedNames(FileDirectoryInformation, buffer)) {
                    if (name == u"." || name == u".." || name == u"deep") continue;
                    std::u16string path = std::u16string(directory) + u"\\" + name;
                    TEST_OPEN file(volume_);
                    EXPECT_EQ(file.Create(path, args), STATUS_SUCCESS);
                    std::string data;
                    file.Read(0, 1024, &data);
                    found[path] = data;
                }
            }
        }
        return found;
    }
};

TEST_F(HostFsModelTest, ThreadsAgreeWithTheModelAndNothingIsLost) {
    std::map<std::u16string, std::string> models[ModelThreads];
    Run([&] {
        for (const char16_t* directory : ModelDirectories) MakeDirectory(directory);
    });
    std::vector<std::function<void()>> bodies;
    for (int thread = 0; thread < ModelThreads; thread++) bodies.push_back([&, thread] { Steps(thread, &models[thread]); });
    Race(bodies);
    std::map<std::u16string, std::string> expected;
    for (const auto& model : models) expected.insert(model.begin(), model.end());
    EXPECT_GT(expected.size(), 10u) << "the steps leave files behind";
    Run([&] { ExpectSameFiles(Volume(), expected); });
    // And the same after a restart of the machine.
    RebootMachine();
    Run([&] { ExpectSameFiles(Volume(), expected); });
}
