// What serving a drive from Python costs: a program's 4 KiB reads (no buffering, so each one
// reaches the serving handlers) and attribute queries (GetFileAttributesExW) on the Python
// memory drive samples/memdrive.py, served by pytorv in the embedded interpreter, beside the
// same on the C++ memory drive served on a second storage as M: with the options pytorv mounts
// with (one worker, no data or metadata cache), and the same on C:, the bare reference. Each
// figure carries "x_c", its time per iteration over C:'s, and each Python figure "x_cpp", its
// time over the C++ drive's, all of one run; "idle_pct" is the machine's idle share meanwhile.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <ntos.h>
#include <platform/machine.h>
#include <platform/program.h>
#include <platform/verifier.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "benchdrive.h"
#include "benchloop.h"

namespace {

constexpr DWORD ReadBytes = 4 * 1024;
constexpr DWORD FileBytes = 64 * 1024;
constexpr ULONG DriveRequestTimeoutMs = 30000;
constexpr char16_t PythonProduct[] = u"Guid-torv6-E53409E7-61ED-4ACC-A833-7132AAC4EC06";

// The Python side: the sample's drive mounted on a storage of its own, its bench file put by
// the application itself.
const char PythonServe[] = R"(
import sys, threading
sys.path[:0] = [PYTORV_DIRECTORY, SAMPLES_DIRECTORY]
import memdrive
drive = memdrive.MemDrive()
mounted = threading.Event()
drive.vexo.setOnMount(mounted.set)
drive.vexo.init(u"", False)
if not mounted.wait(60):
    raise RuntimeError("the Python drive did not mount")
drive.put(u"\\bench.bin", "p" * FILE_BYTES)
)";

const char PythonUnserve[] = R"(
import time
drive.vexo.unmountMedia()
while not drive.vexo.isUnmounted():
    time.sleep(0.01)
)";

std::string Root;
PEPROCESS Program = NULL;
std::u16string PythonDriveRoot;  // \\?\{bus GUID}#1\: the bus's second storage, after M:'s

enum BENCH_PLACE { OnC, OnCpp, OnPython };

// The times of the C: and C++ rows by the work's name, for the ratios of the rows after them.
std::map<std::string, double> CNanoseconds, CppNanoseconds;

template <typename BODY>
VOID MeasureLoop(benchmark::State& State, const std::string& Work, BENCH_PLACE Place, BODY Body) {
    double nanoseconds = BenchTimeLoop(State, Body);
    if (!nanoseconds) return;
    if (Place == OnC) CNanoseconds[Work] = nanoseconds;
    if (Place == OnCpp) CppNanoseconds[Work] = nanoseconds;
    if (Place != OnC && CNanoseconds.count(Work)) State.counters["x_c"] = nanoseconds / CNanoseconds[Work];
    if (Place == OnPython && CppNanoseconds.count(Work)) State.counters["x_cpp"] = nanoseconds / CppNanoseconds[Work];
}

std::u16string BenchFile(BENCH_PLACE Place) {
    if (Place == OnC) return u"C:\\bench.bin";
    if (Place == OnCpp) return u"M:\\bench.bin";
    return PythonDriveRoot + u"bench.bin";
}

VOID Read4K(benchmark::State& State, BENCH_PLACE Place) {
    std::u16string path = BenchFile(Place);
    PlatRunInProcess(Program, [&] {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_NO_BUFFERING, NULL);
        // No buffering asks for a sector-aligned buffer: a page of the program's own.
        auto buffer = (char*)VirtualAlloc(NULL, ReadBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD offset = 0;
        MeasureLoop(State, "read_4k", Place, [&] {
            LARGE_INTEGER at;
            at.QuadPart = offset;
            offset = (offset + ReadBytes) % FileBytes;
            DWORD read = 0;
            return SetFilePointerEx(file, at, NULL, FILE_BEGIN) && ReadFile(file, buffer, ReadBytes, &read, NULL) &&
                   read == ReadBytes;
        });
        VirtualFree(buffer, 0, MEM_RELEASE);
        CloseHandle(file);
    });
    State.SetBytesProcessed((int64_t)State.iterations() * ReadBytes);
}

VOID Attributes(benchmark::State& State, BENCH_PLACE Place) {
    std::u16string path = BenchFile(Place);
    PlatRunInProcess(Program, [&] {
        WIN32_FILE_ATTRIBUTE_DATA data;
        MeasureLoop(State, "attributes", Place, [&] {
            return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow == FileBytes;
        });
    });
}

VOID BM_Read4KOnC(benchmark::State& State) { Read4K(State, OnC); }
VOID BM_Read4KOnCppDrive(benchmark::State& State) { Read4K(State, OnCpp); }
VOID BM_Read4KOnPythonDrive(benchmark::State& State) { Read4K(State, OnPython); }
VOID BM_AttributesOnC(benchmark::State& State) { Attributes(State, OnC); }
VOID BM_AttributesOnCppDrive(benchmark::State& State) { Attributes(State, OnCpp); }
VOID BM_AttributesOnPythonDrive(benchmark::State& State) { Attributes(State, OnPython); }

BENCHMARK(BM_Read4KOnC)->UseRealTime();
BENCHMARK(BM_Read4KOnCppDrive)->UseRealTime();
BENCHMARK(BM_Read4KOnPythonDrive)->UseRealTime();
BENCHMARK(BM_AttributesOnC)->UseRealTime();
BENCHMARK(BM_AttributesOnCppDrive)->UseRealTime();
BENCHMARK(BM_AttributesOnPythonDrive)->UseRealTime();

// The options pytorv's init mounts with.
VOID ConfigureLikePytorv(MemDriveFileSystem& Drive) {
    Drive.SetMaxWorkerThreadCount(1);
    Drive.SetCacheEnabled(FALSE);
    Drive.SetMetadataCacheEnabled(FALSE);
    Drive.SetMountFlagOption(FALSE);
}

// In the program (an administrator): the module's product recorded on the driver's service,
// as its installation would, and the Python drive's root from the driver's bus GUID.
BOOLEAN RecordPythonProduct() {
    BOOLEAN done = FALSE;
    PlatRunInProcess(Program, [&] {
        HKEY service, parameters;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\torv6", 0, KEY_SET_VALUE,
                          &service) != ERROR_SUCCESS) {
            return;
        }
        DWORD one = 1;
        done = RegSetValueExW(service, PythonProduct, 0, REG_DWORD, (const BYTE*)&one, sizeof(one)) == ERROR_SUCCESS;
        RegCloseKey(service);
        if (!done || RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\torv6\\Parameters", 0,
                                   KEY_QUERY_VALUE, &parameters) != ERROR_SUCCESS) {
            done = FALSE;
            return;
        }
        WCHAR guid[41] = {};
        DWORD type = 0, size = sizeof(guid) - sizeof(WCHAR);
        done = RegQueryValueExW(parameters, u"StorLibBusGuid", NULL, &type, (BYTE*)guid, &size) == ERROR_SUCCESS &&
               type == REG_SZ;
        RegCloseKey(parameters);
        PythonDriveRoot = std::u16string(u"\\\\?\\") + guid + u"#1\\";
    });
    return done;
}

VOID SetPythonConstant(PyObject* Globals, const char* Name, PyObject* Value) {
    PyDict_SetItemString(Globals, Name, Value);
    Py_XDECREF(Value);
}

// Runs Code in the interpreter's main module, with the bench's constants defined.
BOOLEAN RunPython(const char* Code) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    SetPythonConstant(globals, "PYTORV_DIRECTORY", PyString_FromString(PYTORV_DIRECTORY));
    SetPythonConstant(globals, "SAMPLES_DIRECTORY", PyString_FromString(SAMPLES_DIRECTORY));
    SetPythonConstant(globals, "FILE_BYTES", PyInt_FromLong(FileBytes));
    PyObject* result = PyRun_String(Code, Py_file_input, globals, globals);
    if (!result) PyErr_Print();
    Py_XDECREF(result);
    return result != NULL;
}

BOOLEAN PrepareFiles() {
    std::ofstream file(Root + "/C/bench.bin", std::ios::binary);
    file << std::string(FileBytes, 'c');
    return file.good();
}

// The C++ drive's bench file, written by the program.
BOOLEAN PrepareCppDriveFile() { return BenchWriteFile(Program, u"M:\\bench.bin", FileBytes, 'm'); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Root = BenchTemporaryRoot("pytorv-bench");
    MACHINE_BOOT_OPTIONS options;
    options.StartServices = FALSE;
    PLAT_PROCESS_OPTIONS program;
    program.Administrator = TRUE;
    if (Root.empty() || !NT_SUCCESS(MachineCreateRoot(Root, {})) || !PrepareFiles() ||
        !NT_SUCCESS(MachineBoot(Root, options)) || !NT_SUCCESS(PlatCreateProcess(program, &Program))) {
        fprintf(stderr, "pytorv_bench: no machine could be booted in %s\n", Root.c_str());
        if (!Root.empty()) std::filesystem::remove_all(Root);
        return 1;
    }
    BENCH_DRIVE cppDrive;
    cppDrive.Configure = ConfigureLikePytorv;
    BOOLEAN cppServed = ServeDrive(&cppDrive, DriveRequestTimeoutMs) && PrepareCppDriveFile();
    // The interpreter joins the machine booted here; its lock is released while the program
    // measures, so that the binding's workers take it.
    Py_Initialize();
    BOOLEAN pythonServed = cppServed && RecordPythonProduct() && RunPython(PythonServe);
    PyThreadState* interpreter = PyEval_SaveThread();
    int exitCode = 0;
    if (!cppServed || !pythonServed) {
        fprintf(stderr, "pytorv_bench: the drives could not be served (C++ drive: error %u)\n",
                (unsigned)cppDrive.Served.load());
        exitCode = 1;
    } else {
        // The figures are the file path's, not those of the verifier's records of every IRP.
        PlatVerifierStopTrackingIrps();
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    PyEval_RestoreThread(interpreter);
    if (pythonServed) RunPython(PythonUnserve);
    Py_Finalize();
    StopDrive(&cppDrive);
    PlatTerminateProcess(Program, STATUS_SUCCESS);
    ObDereferenceObject(Program);
    for (const std::string& finding : MachineShutdown()) fprintf(stderr, "pytorv_bench: %s\n", finding.c_str());
    std::filesystem::remove_all(Root);
    return exitCode;
}
