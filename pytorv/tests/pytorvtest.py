"""The module's test fixture: every test file runs in an interpreter of its own, on a fresh
machine root that is removed afterwards, and reaches the module's handlers, the machine's
debug output and its fault injection through pytorvdrive.so. A root with the driver has the
client program fsclient.exe in its C:\\Tools, which tests run on the drive (Client)."""
import contextlib
import ctypes
import itertools
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time


PRODUCT = "E53409E7-61ED-4ACC-A833-7132AAC4EC06"
CLIENT = u"C:\\Tools\\fsclient.exe"


def make_root(parent, driver=False, product=True):
    """A new machine root; with driver, torv6.sys is its service torv6, with the module's
    product recorded on it unless product is False, and fsclient.exe is C:\\Tools\\fsclient.exe."""
    root = os.path.join(parent, "machine")
    tool = os.environ["PYTORV_NTMACHINE"]
    quiet = open(os.devnull, "w")
    subprocess.check_call([tool, root, "create"], stdout=quiet)
    if driver:
        subprocess.check_call([tool, root, "sc", "create", "torv6", "type=", "filesys", "start=", "system",
                               "binPath=", os.environ["PYTORV_DRIVER"]], stdout=quiet)
    if driver and product:
        subprocess.check_call([tool, root, "reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\torv6",
                               "/v", "Guid-torv6-" + PRODUCT, "/t", "REG_DWORD", "/d", "1"], stdout=quiet)
    if driver:
        install_program(CLIENT, root)
    return root


@contextlib.contextmanager
def fresh_root(driver=False, product=True):
    """A new machine root (as make_root makes it) for the with block, removed after it."""
    parent = tempfile.mkdtemp(prefix="pytorv-")
    try:
        yield make_root(parent, driver, product)
    finally:
        shutil.rmtree(parent)


def host_path(path, root=None):
    """The host's path of a path on the machine's C:."""
    assert path[:3].upper() == u"C:\\", path
    return os.path.join(root or os.environ["NTMACHINE_ROOT"], "C", *path[3:].split(u"\\"))


def install_program(path, root=None):
    """fsclient.exe copied to path on C: (its folders made); returns path."""
    target = host_path(path, root)
    if not os.path.isdir(os.path.dirname(target)):
        os.makedirs(os.path.dirname(target))
    shutil.copy(os.environ["PYTORV_FSCLIENT"], target)
    return path


def run_python(args, root, env_extra=None):
    """Runs a child interpreter on root; returns (exit status, stdout, stderr)."""
    env = dict(os.environ)
    env.pop("PYTORV_CHILD", None)
    if root is None:
        env.pop("NTMACHINE_ROOT", None)
    else:
        env["NTMACHINE_ROOT"] = root
    env.update(env_extra or {})
    child = subprocess.Popen([sys.executable, "-B"] + args, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out, err


def enter_machine(driver=False):
    """In the test runner's process: runs the calling file again in a child interpreter on a
    fresh root (with the driver and the product when driver is True), and exits with its
    status. In that child: returns."""
    if os.environ.get("PYTORV_CHILD"):
        return
    parent = tempfile.mkdtemp(prefix="pytorv-")
    try:
        root = make_root(parent, driver)
        env = dict(os.environ, NTMACHINE_ROOT=root, PYTORV_CHILD="1")
        status = subprocess.call([sys.executable, "-B", os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env)
    finally:
        shutil.rmtree(parent)
    sys.exit(status)


def utf16(text):
    """A NUL-terminated UTF-16 copy of text, as the system's names are."""
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


def from_utf16(raw):
    """UTF-16 bytes as unicode, a lone surrogate kept as a character (the codec refuses it)."""
    units = struct.unpack("<%dH" % (len(raw) // 2), raw)
    text, i = [], 0
    while i < len(units):
        unit = units[i]
        if 0xD800 <= unit < 0xDC00 and i + 1 < len(units) and 0xDC00 <= units[i + 1] < 0xE000:
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)
            i += 1
        text.append(unichr(unit))
        i += 1
    return u"".join(text)


class FileInformation(ctypes.Structure):
    _fields_ = [("CreationTime", ctypes.c_ulonglong), ("LastAccessTime", ctypes.c_ulonglong),
                ("LastWriteTime", ctypes.c_ulonglong), ("ChangeTime", ctypes.c_ulonglong),
                ("EndOfFile", ctypes.c_longlong), ("AllocationSize", ctypes.c_longlong),
                ("FileId", ctypes.c_longlong), ("FileAttributes", ctypes.c_uint), ("NumberOfLinks", ctypes.c_uint)]


DirectoryEntry = FileInformation  # the same fields, in the same order, without the link count


class File(object):
    """One file of the mount as the function layer keeps it; each call answers its Windows
    error code (0 for success)."""

    def __init__(self, drive):
        self.lib = drive.lib
        self.record = ctypes.c_void_p(self.lib.DriveNewFile())

    def free(self):
        self.lib.DriveFreeFile(self.record)

    def create(self, name, access=0x12019F, attributes=0x80, handle=0):
        return self.lib.DriveCreate(self.record, handle, utf16(name), ctypes.c_uint(access), ctypes.c_uint(attributes))

    def open(self, name, access=0x120089, attributes=0x80, handle=0):
        return self.lib.DriveOpen(self.record, handle, utf16(name), ctypes.c_uint(access), ctypes.c_uint(attributes))

    def close(self, handle=0, delete=False):
        return self.lib.DriveClose(self.record, handle, int(delete))

    def read(self, offset, length):
        buffer = ctypes.create_string_buffer(max(length, 1))
        count = ctypes.c_uint()
        error = self.lib.DriveRead(self.record, ctypes.c_longlong(offset), ctypes.c_uint(length), buffer,
                                   ctypes.byref(count))
        return error, buffer.raw[:min(count.value, length)]

    def write(self, offset, data):
        count = ctypes.c_uint()
        error = self.lib.DriveWrite(self.record, ctypes.c_longlong(offset), data, ctypes.c_uint(len(data)),
                                    ctypes.byref(count))
        return error, count.value

    def set_end_of_file(self, size, handle=0):
        return self.lib.DriveSetEndOfFile(self.record, handle, ctypes.c_longlong(size))

    def can_delete(self, handle=0):
        return self.lib.DriveCanDelete(self.record, handle)

    def rename(self, new_name, handle=0):
        return self.lib.DriveRename(self.record, handle, utf16(new_name))

    def is_directory_empty(self):
        return self.lib.DriveIsDirectoryEmpty(self.record)

    def list(self, mask=u"*", restart=False, handle=0):
        """The next entry: (error, name, entry)."""
        name = ctypes.create_string_buffer(261 * 2)
        length = ctypes.c_uint()
        entry = DirectoryEntry()
        error = self.lib.DriveList(self.record, handle, utf16(mask), ctypes.c_uint(2 if restart else 0), name,
                                   ctypes.byref(length), ctypes.byref(entry))
        return error, from_utf16(name.raw[:length.value]), entry


class Drive(object):
    """The function layer of a mount over the handlers init installed."""

    def __init__(self):
        self.lib = ctypes.CDLL(os.environ["PYTORV_DRIVE"])
        self.lib.DriveNewFile.restype = ctypes.c_void_p
        self.lib.DriveDebugOutput.restype = ctypes.c_size_t
        self.lib.DriveHeapBlocks.restype = ctypes.c_size_t
        self.lib.DriveCreateEvent.restype = ctypes.c_void_p
        handle = ctypes.c_void_p
        self.lib.DriveWaitProgram.argtypes = [handle, ctypes.c_uint, ctypes.POINTER(ctypes.c_uint)]
        self.lib.DriveWaitEvent.argtypes = [handle, ctypes.c_uint]
        self.lib.DriveSetEvent.argtypes = self.lib.DriveCloseHandle.argtypes = [handle]

    def mount(self):
        return self.lib.DriveMount()

    def unmount(self):
        self.lib.DriveUnmount()

    def file(self):
        return File(self)

    def file_info(self, name):
        information = FileInformation()
        return self.lib.DriveFileInfo(utf16(name), ctypes.byref(information)), information

    def volume_label(self):
        label = ctypes.create_string_buffer(34 * 2)
        length = ctypes.c_uint()
        error = self.lib.DriveVolumeLabel(label, ctypes.byref(length))
        return error, from_utf16(label.raw[:length.value])

    def volume_id(self):
        volume_id = ctypes.c_uint()
        error = self.lib.DriveVolumeId(ctypes.byref(volume_id))
        return error, volume_id.value

    def volume_size(self):
        total, free = ctypes.c_longlong(), ctypes.c_longlong()
        error = self.lib.DriveVolumeSize(ctypes.byref(total), ctypes.byref(free))
        return error, total.value, free.value

    def debug_output(self):
        size = self.lib.DriveDebugOutput(None, ctypes.c_size_t(0))
        buffer = ctypes.create_string_buffer(size + 1)
        self.lib.DriveDebugOutput(buffer, ctypes.c_size_t(size + 1))
        return buffer.value

    def storage_root(self, storage=0):
        """The global name of a storage's volume root, \\\\?\\{bus GUID}#id\\."""
        guid = ctypes.create_string_buffer(41 * 2)
        error = self.lib.DriveBusGuid(guid)
        if error:
            raise OSError(error, "the driver's StorLibBusGuid")
        return u"\\\\?\\%s#%d\\" % (from_utf16(guid.raw).split(u"\0")[0], storage)

    def event(self, name):
        """A named event a client opens by its name (signal and await calls)."""
        return Event(self, name)

    def start_program(self, command_line):
        """A program started by CreateProcessW: its process handle."""
        process = ctypes.c_void_p()
        error = self.lib.DriveStartProgram(utf16(command_line), ctypes.byref(process))
        if error:
            raise OSError(error, "CreateProcessW " + command_line.encode("utf-8"))
        return process

    def wait_program(self, process, seconds):
        """The program's exit code, or None when it still runs after seconds."""
        code = ctypes.c_uint()
        error = self.lib.DriveWaitProgram(process, ctypes.c_uint(int(seconds * 1000)), ctypes.byref(code))
        if error == 258:
            return None
        if error:
            raise OSError(error, "waiting for a program")
        return code.value

    def close_handle(self, handle):
        self.lib.DriveCloseHandle(handle)

    def heap_blocks(self):
        """The live blocks of the process heap, where the module keeps its records."""
        return self.lib.DriveHeapBlocks()

    def inject_fault(self, routine, nth, status):
        self.lib.DriveInjectFault(routine, ctypes.c_uint(nth), ctypes.c_uint(status))

    def clear_faults(self):
        self.lib.DriveClearFaults()

    def before_next_handle(self, action):
        """Runs action on this thread before it next makes a handle (as CreateThread does before
        its thread may run); keep the returned callback until then."""
        callback = ctypes.CFUNCTYPE(None)(action)
        self.lib.DriveBeforeNextHandle(callback)
        return callback


class Event(object):
    """A named manual-reset event of the machine."""

    def __init__(self, drive, name):
        self.drive = drive
        error = ctypes.c_uint()
        self.handle = ctypes.c_void_p(drive.lib.DriveCreateEvent(utf16(name), ctypes.byref(error)))
        if not self.handle:
            raise OSError(error.value, "CreateEventW")

    def set(self):
        self.drive.lib.DriveSetEvent(self.handle)

    def wait(self, seconds):
        return self.drive.lib.DriveWaitEvent(self.handle, ctypes.c_uint(int(seconds * 1000))) == 0

    def close(self):
        self.drive.close_handle(self.handle)


class Client(object):
    """fsclient.exe (at program, C:\\Tools\\fsclient.exe by default) run on the machine with a
    script of calls, one a line (see fsclient.cpp); its result lines, one per call, are read
    back from C:\\Tools. Its script and output files are removed when it is waited for."""

    serial = itertools.count()

    def __init__(self, drive, calls, program=CLIENT):
        self.drive = drive
        number = next(Client.serial)
        script, output = u"C:\\Tools\\script-%d.txt" % number, u"C:\\Tools\\output-%d.txt" % number
        self.script, self.output = host_path(script), host_path(output)
        with open(self.script, "wb") as opened:
            opened.write(u"\n".join(calls).encode("utf-8"))
        self.process = drive.start_program(u'"%s" %s @%s' % (program, output, script))

    def lines(self):
        """The result lines written so far."""
        if not os.path.exists(self.output):
            return []
        with open(self.output, "rb") as output:
            return output.read().decode("utf-8").splitlines()

    def wait(self, seconds=120):
        """(exit code, result lines); the exit code is None when it still ran after seconds."""
        status = self.drive.wait_program(self.process, seconds)
        if status is None:
            return None, self.lines()
        self.drive.close_handle(self.process)
        lines = self.lines()
        for path in (self.script, self.output):
            if os.path.exists(path):
                os.remove(path)
        return status, lines


def run_client(drive, calls, program=CLIENT, seconds=120):
    """The result lines of fsclient.exe (at program) run to its end on calls."""
    status, lines = Client(drive, calls, program).wait(seconds)
    if status != 0:
        raise AssertionError("fsclient.exe exit status %r after %r" % (status, lines))
    return lines


def wait_until(predicate, seconds=30):
    deadline = time.time() + seconds
    while not predicate():
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    return True
