// The ntmachine tool's refusals, as a user meets them: the real binary on temporary roots,
// each wrong input with its exit code (2 for a wrong command line, 1 for a failed command)
// and the message that says what was wrong; and two creates racing on one root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "run_tool.h"

namespace {

class NtmachineToolTest : public ::testing::Test {
protected:
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the chosen name over the X's, so
    // the pattern has to be a modifiable string and is the folder's path afterwards.
    void SetUp() override {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ntmachine-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure here rather than throwing, so a leftover
        // folder does not fail the test.
        std::error_code error;
        std::filesystem::remove_all(work_, error);
    }

    // Runs the tool, with "ROOT" in the arguments standing for Root.
    int Tool(const std::string& Root, std::vector<std::string> Arguments, std::string* Output) {
        for (std::string& argument : Arguments) {
            if (argument == "ROOT") argument = Root;
        }
        return RunTool(Arguments, Output);
    }

    // The test's own temporary folder; each root is a path inside it.
    std::string work_;
};

// The order matters: the setup below tests Kind >= Machine to decide whether to create a machine
// first. NoFolder leaves the path absent and EmptyFolder makes a bare directory, so a kind that
// needs a machine belongs after these two.
enum ROOT_KIND { NoFolder, EmptyFolder, Machine, DamagedHive, MissingDriver };

// Data stays text all the way to the command line, so it is the tool's own parsing that accepts or
// refuses it.
std::vector<std::string> AddValue(const char* Type, const char* Data) {
    return {"ROOT", "reg", "add", "HKLM\\SOFTWARE\\N", "/v", "V", "/t", Type, "/d", Data};
}

// Each row is run on a root of its own and must give both the exit code and the message. The
// number rows sit on both sides of a limit: 4294967295 is the largest REG_DWORD and is accepted,
// while 0x1FFFFFFFF needs 33 bits and is refused.
TEST_F(NtmachineToolTest, RefusalsSayWhatIsWrongAndExitNonZero) {
    // The registry allows 255 characters in a key name and 16383 in a value name, so both strings
    // are one too long. The command line itself is well formed, which is why those rows expect
    // exit code 1 and not 2.
    const std::string longKey = "HKLM\\SOFTWARE\\" + std::string(256, 'k');
    const std::string longValue(16384, 'v');
    // Message is a part of the expected output, not the whole of it, and "ROOT" in it stands for
    // the row's real path just as it does in Arguments.
    const struct {
        const char* What;
        ROOT_KIND Kind;
        std::vector<std::string> Arguments;
        int Exit;
        std::string Message;
    } cases[] = {
        {"no root", Machine, {}, 2, "ntmachine: no machine root given"},
        {"an empty root", Machine, {"", "create"}, 2, "ntmachine: the machine root is an empty name"},
        {"an empty root to boot", Machine, {"", "boot"}, 2, "ntmachine: the machine root is an empty name"},
        {"no command", Machine, {"ROOT"}, 2, "ntmachine: no command given"},
        {"an unknown command", Machine, {"ROOT", "frobnicate"}, 2, "ntmachine: unknown command frobnicate\nusage:"},
        {"a root that does not exist",
         NoFolder,
         {"ROOT", "boot"},
         1,
         "there is no machine at ROOT; `ntmachine ROOT create` makes one"},
        {"a folder that is no root",
         EmptyFolder,
         {"ROOT", "reg", "query", "HKLM"},
         1,
         "ROOT is not a machine root (it has no machine.conf); `ntmachine ROOT create` makes one"},
        {"create on a machine", Machine, {"ROOT", "create"}, 1, "ntmachine: create: ROOT holds a machine already"},
        {"create with an unknown architecture",
         NoFolder,
         {"ROOT", "create", "--arch", "arm"},
         2,
         "ntmachine: create: arm is not a value of --arch"},
        {"create with an unknown option",
         NoFolder,
         {"ROOT", "create", "--colour", "red"},
         2,
         "ntmachine: create: unknown option --colour"},
        {"a damaged hive",
         DamagedHive,
         {"ROOT", "boot"},
         1,
         "ntmachine: the registry hive ROOT/registry.hive cannot be loaded: 0xC000014C STATUS_REGISTRY_CORRUPT"},
        {"a damaged hive is kept",
         DamagedHive,
         {"ROOT", "boot"},
         1,
         "the damaged registry hive is kept as ROOT/registry.hive.damaged-"},
        {"a driver image that is missing",
         MissingDriver,
         {"ROOT", "boot"},
         1,
         "failed  0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND  image \\SystemRoot\\System32\\drivers\\missing.sys"},
        {"a boot with a failed start",
         MissingDriver,
         {"ROOT", "boot"},
         1,
         "ntmachine: boot: 1 service failed to start"},
        {"a REG_DWORD above 32 bits", Machine, AddValue("REG_DWORD", "0x1FFFFFFFF"), 2,
         "ntmachine: reg add: 0x1FFFFFFFF is not REG_DWORD data (a number from 0 to 4294967295"},
        {"a REG_DWORD above 64 bits", Machine, AddValue("REG_DWORD", "99999999999999999999999"), 2,
         "99999999999999999999999 is not REG_DWORD data"},
        {"a negative REG_DWORD", Machine, AddValue("REG_DWORD", "-1"), 2, "-1 is not REG_DWORD data"},
        {"a REG_DWORD with a tail", Machine, AddValue("REG_DWORD", "12abc"), 2, "12abc is not REG_DWORD data"},
        {"a REG_QWORD above 64 bits", Machine, AddValue("REG_QWORD", "18446744073709551616"), 2,
         "18446744073709551616 is not REG_QWORD data"},
        {"the largest REG_DWORD", Machine, AddValue("REG_DWORD", "4294967295"), 0,
         "The operation completed successfully."},
        {"the largest REG_QWORD", Machine, AddValue("REG_QWORD", "0xFFFFFFFFFFFFFFFF"), 0,
         "The operation completed successfully."},
        {"odd REG_BINARY", Machine, AddValue("REG_BINARY", "0A1"), 2,
         "0A1 is not REG_BINARY data (pairs of hexadecimal digits)"},
        {"a key name of 256 characters",
         Machine,
         {"ROOT", "reg", "add", longKey},
         1,
         "0xC000000D STATUS_INVALID_PARAMETER"},
        {"a value name of 16384 characters",
         Machine,
         {"ROOT", "reg", "add", "HKLM\\SOFTWARE\\N", "/v", longValue, "/d", "x"},
         1,
         "0xC000000D STATUS_INVALID_PARAMETER"},
        {"a key of another root",
         Machine,
         {"ROOT", "reg", "query", "HKCU\\Software"},
         2,
         "ntmachine: reg: HKCU\\Software does not start with HKLM, HKU or \\Registry"},
        {"an unknown reg option",
         Machine,
         {"ROOT", "reg", "add", "HKLM\\SOFTWARE\\N", "/x"},
         2,
         "ntmachine: reg add: unknown option /x"},
        {"an unknown value type",
         Machine,
         {"ROOT", "reg", "add", "HKLM\\SOFTWARE\\N", "/v", "V", "/t", "REG_FLOAT"},
         2,
         "ntmachine: reg add: unknown value type REG_FLOAT"},
        {"a directory that cannot be listed",
         Machine,
         {"ROOT", "obj", "\\Nothing"},
         1,
         "ntmachine: cannot list \\Nothing: 0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND"},
        {"a log that does not exist",
         Machine,
         {"ROOT", "evt", "Security"},
         1,
         "ntmachine: evt: the machine has no log Security"},
        {"evt without a log", Machine, {"ROOT", "evt"}, 2, "ntmachine: evt needs a log name"},
        {"sc create without binPath",
         Machine,
         {"ROOT", "sc", "create", "x", "type=", "kernel"},
         2,
         "ntmachine: sc create: binPath= is missing"},
        {"sc create with a bad start",
         Machine,
         {"ROOT", "sc", "create", "x", "start=", "soon", "binPath=", "x.sys"},
         2,
         "ntmachine: sc create: start= soon is not boot, system, auto, demand or disabled"},
        {"an unknown sc command", Machine, {"ROOT", "sc", "pause", "x"}, 2, "ntmachine: sc: unknown command pause"},
        {"fsctl without a code",
         Machine,
         {"ROOT", "fsctl", "\\Device\\Null"},
         2,
         "ntmachine: fsctl needs a device and a control code"},
    };
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.What);
        // The index gives every row a new path (root0, root1 and so on), so nothing a former row
        // wrote can affect the next one.
        std::string root = work_ + "/root" + std::to_string(index++);
        std::string output;
        if (row.Kind != NoFolder) {
            ASSERT_TRUE(std::filesystem::create_directory(root));
        }
        // The folder exists by now, so create also has to accept a root that is an empty
        // directory.
        if (row.Kind >= Machine) {
            ASSERT_EQ(Tool(root, {"ROOT", "create"}, &output), 0) << output;
        }
        // Written after create, which leaves a valid machine in every respect but its hive.
        if (row.Kind == DamagedHive) std::ofstream(root + "/registry.hive", std::ios::binary) << "not a hive";
        if (row.Kind == MissingDriver) {
            // Registering an image that does not exist succeeds; it is the boot that finds out.
            // The start type is system, so the boot does try the driver.
            ASSERT_EQ(Tool(root,
                           {"ROOT", "sc", "create", "missing", "type=", "kernel", "start=", "system",
                            "binPath=", "\\SystemRoot\\System32\\drivers\\missing.sys"},
                           &output),
                      0)
                << output;
        }
        // Output from the setup commands must not be able to satisfy the search for the message.
        output.clear();
        EXPECT_EQ(Tool(root, row.Arguments, &output), row.Exit) << output;
        std::string message = row.Message;
        // The search resumes behind the inserted path, so a "ROOT" that happens to be part of the
        // path itself is not replaced again, which could otherwise go on without end.
        for (size_t at = 0; (at = message.find("ROOT", at)) != std::string::npos; at += root.size()) {
            message.replace(at, 4, root);
        }
        EXPECT_NE(output.find(message), std::string::npos) << "no \"" << message << "\" in:\n" << output;
    }
    // An empty root wrote nothing where the tool runs.
    EXPECT_FALSE(std::filesystem::exists("machine.conf"));
}

// What the service control manager wrote about the missing driver is in the System log.
TEST_F(NtmachineToolTest, AFailedStartIsInTheSystemLog) {
    std::string root = work_ + "/machine", output;
    ASSERT_EQ(Tool(root, {"ROOT", "create"}, &output), 0) << output;
    // The image is given as a bare file name here, and the automatic start makes the boot try it.
    ASSERT_EQ(
        Tool(root, {"ROOT", "sc", "create", "missing", "type=", "kernel", "start=", "auto", "binPath=", "missing.sys"},
             &output),
        0)
        << output;
    // The exit code 1 stands for the failed start; the log is still there for the next command,
    // which is a new run of the tool.
    EXPECT_EQ(Tool(root, {"ROOT", "boot"}, &output), 1);
    output.clear();
    ASSERT_EQ(Tool(root, {"ROOT", "evt", "System"}, &output), 0) << output;
    EXPECT_NE(output.find("source=Service Control Manager  event=0xC0001B58  type=1"), std::string::npos) << output;
    // The strings follow in order: the service's name, then %%2, the Win32 error for a file that
    // is not found.
    EXPECT_NE(output.find("string: missing\n    string: %%2\n"), std::string::npos) << output;
}

// Of two processes creating one root, one lays it out and the other finds it there.
TEST_F(NtmachineToolTest, OfTwoRacingCreatesOneWinsAndTheOtherFindsTheRoot) {
    // Which process gets there first varies from run to run, so the race is repeated, each round
    // on a root that does not exist yet.
    for (int round = 0; round < 10; round++) {
        std::string root = work_ + "/race" + std::to_string(round);
        // Each thread writes only the elements at its own index, and they are read after both
        // joins, so no lock is needed.
        int exits[2];
        std::string outputs[2];
        // The two architectures differ so that the finished configuration shows which process
        // wrote it.
        const char* architectures[2] = {"x86", "x64"};
        std::thread racers[2];
        for (int i = 0; i < 2; i++) {
            // The index is captured by value because the loop changes it while the thread may
            // still be starting.
            racers[i] = std::thread([&, i] {
                exits[i] = Tool(root, {"ROOT", "create", "--arch", architectures[i]}, &outputs[i]);
            });
        }
        for (std::thread& racer : racers) racer.join();
        // One success and one exit code 1 add up to 1; two successes give 0 and two failures give
        // 2.
        ASSERT_EQ(exits[0] + exits[1], 1) << outputs[0] << outputs[1];
        // With exits {0, 1} the loser is 1, and architectures[1 - 1] is x86, the winner's.
        int loser = exits[0] ? 0 : 1;
        EXPECT_NE(outputs[loser].find("holds a machine already"), std::string::npos) << outputs[loser];
        std::ifstream config(root + "/machine.conf");
        std::string text((std::istreambuf_iterator<char>(config)), {});
        // The root must carry the winner's architecture, which shows that the loser did not write
        // over the configuration.
        EXPECT_NE(text.find(std::string("architecture=") + architectures[1 - loser]), std::string::npos) << text;
    }
}

}  // namespace
