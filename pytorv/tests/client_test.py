"""The event handlers as programs meet them: a drive mounted by init and served by the
application's Python callbacks, and fsclient.exe making Win32 calls on it through the driver.
Each row of a table is a callback's reply and the program's result lines, with the calls the
callbacks saw."""
import threading
import time
import unittest

import pytorvtest

pytorvtest.enter_machine(driver=True)

import pytorv  # noqa: E402

EPOCH = 116444736000000000
SECOND = 10 ** 7
# The driver names a program by its image's path.
PROGRAM = u"C:\\Tools\\fsclient.exe"
READ_ACCESS, WRITE_ACCESS, DELETE_ACCESS = 0x120089, 0x120196, 0x110080
STATUS_NO_MEMORY = 0xC0000017


def raises(*args):
    raise ValueError("the application failed")


def exact(key, position, length):
    return ("a\0" * length)[:length]


def with_length(change):
    """A read reply whose length is the length asked plus change."""
    return lambda key, position, length: "r" * (length + change)


class DriveTestCase(unittest.TestCase):
    """One mount for the file: the callbacks are replaced row by row, and every call they
    see is recorded."""

    longMessage = True
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.vexo = pytorv.Vexo()
        cls.mounted = threading.Event()
        cls.vexo.setOnMount(cls.mounted.set)
        cls.vexo.init(u"", False)
        assert cls.mounted.wait(60), "the drive mounts"
        cls.drive = pytorvtest.Drive()
        cls.root = cls.drive.storage_root()

    @classmethod
    def tearDownClass(cls):
        cls.vexo.unmountMedia()
        assert pytorvtest.wait_until(cls.vexo.isUnmounted)

    def setUp(self):
        self.calls = []
        self.files = {u"\\f.txt": {"name": u"f.txt", "size": 8}, u"\\d": {"name": u"d", "is_folder": True}}
        self.entries = [{"name": u"a.txt", "size": 5}, {"name": u"b", "is_folder": True}]
        self.defaults = {
            "setGetFileInfo": lambda process, name: self.files.get(name, {}),
            "setEnumerateDirectory": lambda directory, mask, index: (
                self.entries[index] if index < len(self.entries) else {}),
            "setCreateFile": {"success": True, "fkey": 7},
            "setOpenFile": 3,
            "setCloseFile": None,
            "setReadFile": exact,
            "setWriteFile": lambda key, position, data, length: {"bytesWritten": length},
            "setEndOfFile": None,
            "setCanFileBeDeleted": 1,
            "setDeleteFile": True,
            "setRenameOrMoveFile": True,
        }

    def tearDown(self):
        self.drive.clear_faults()

    def record(self, setter, reply):
        def callback(*args):
            self.calls.append((setter[3:],) + args)
            return reply(*args) if callable(reply) else reply
        return callback

    def install(self, replies):
        for setter, reply in replies.items():
            getattr(self.vexo, setter)(self.record(setter, reply))

    def settle(self):
        """Waits until the callbacks have had no call for a while: the driver closes files
        after their programs are gone, and a late close belongs to no later row."""
        seen = -1
        while seen != len(self.calls):
            seen = len(self.calls)
            time.sleep(0.3)

    def run_row(self, replies, calls, program=pytorvtest.CLIENT):
        """The client's lines for calls (R\\ standing for the drive's root) with the callbacks
        of replies, the others as setUp made them."""
        self.settle()
        self.calls = []
        self.install(dict(self.defaults, **replies))
        return pytorvtest.run_client(self.drive, [call.replace(u"R\\", self.root) for call in calls], program)

    def seen(self, *names):
        return [call for call in self.calls if call[0] in names]

    def assert_seen(self, names, expected, row):
        """The calls of those callbacks, waited for: closes may come after the program."""
        pytorvtest.wait_until(lambda: self.seen(*names) == expected, 30)
        self.assertEqual(self.seen(*names), expected, row)

    def check_table(self, rows):
        """Rows of (replies, calls, result lines, callbacks, their calls or None)."""
        for replies, calls, results, names, expected in rows:
            row = (replies, calls)
            self.assertEqual(self.run_row(replies, calls), results, row)
            if expected is not None:
                self.assert_seen(names, expected, row)


class OpenTest(DriveTestCase):
    def test_creates(self):
        self.check_table([
            ({"setCreateFile": {"success": False}}, [u"create R\\c1.txt"], ["5"], ("CreateFile",),
             [("CreateFile", PROGRAM, u"\\c1.txt", False, False)]),
            ({"setCreateFile": raises}, [u"create R\\c2.txt"], ["5"], (), None),
            ({}, [u"create #1 R\\c3.txt", u"write #1 0 abc", u"close #1"], ["0", "0 3", "0"],
             ("WriteFile", "CloseFile"), [("WriteFile", 7, 0, "abc", 3), ("CloseFile", 7)]),
            ({}, [u"mkdir R\\c4"], ["0"], ("CreateFile",), [("CreateFile", PROGRAM, u"\\c4", True, False)]),
            ({}, [u"create R\\c5.txt hidden"], ["0"], ("CreateFile",),
             [("CreateFile", PROGRAM, u"\\c5.txt", False, True)]),
        ])

    def test_opens(self):
        self.check_table([
            ({"setOpenFile": -1}, [u"read R\\f.txt 0 8"], ["2"], (), None),
            ({"setOpenFile": 0}, [u"read R\\f.txt 0 8"], ["5"], (), None),
            ({"setOpenFile": raises}, [u"read R\\f.txt 0 8"], ["5"], (), None),
            ({}, [u"open R\\f.txt read", u"open R\\f.txt write", u"open R\\f.txt delete"], ["0", "0", "0"],
             ("OpenFile",), [("OpenFile", u"\\f.txt", False, READ_ACCESS), ("OpenFile", u"\\f.txt", True, WRITE_ACCESS),
                             ("OpenFile", u"\\f.txt", True, DELETE_ACCESS)]),
            # A directory's open asks nothing; its close is told key 0.
            ({}, [u"open #1 R\\d read backup", u"close #1"], ["0", "0"], ("OpenFile", "CloseFile"),
             [("CloseFile", 0)]),
            # Two handles of one file: one open, one close.
            ({}, [u"open #1 R\\f.txt read", u"open #2 R\\f.txt read", u"close #1", u"close #2"], ["0"] * 4,
             ("OpenFile", "CloseFile"), [("OpenFile", u"\\f.txt", False, READ_ACCESS), ("CloseFile", 3)]),
        ])

    def test_the_originator_is_named_by_the_driver_else_by_its_process(self):
        # The driver's name of a program deeper than 259 characters does not fit the binding's
        # buffer; Windows is then asked for the base name of the process's main module.
        deep = pytorvtest.install_program(u"C:\\Tools\\%s\\fsclient.exe" % (u"p" * 250))
        rows = [(pytorvtest.CLIENT, [], PROGRAM), (deep, [], u"fsclient.exe"), (deep, ["OpenProcess"], u"")]
        for number, (program, faults, name) in enumerate(rows):
            for routine in faults:
                self.drive.inject_fault(routine, 0, STATUS_NO_MEMORY)
            self.assertEqual(self.run_row({}, [u"attrs R\\o%d.txt" % number], program), ["2"], faults)
            self.drive.clear_faults()
            self.assertEqual(self.seen("GetFileInfo"), [("GetFileInfo", name, u"\\o%d.txt" % number)], program)
        self.assertIn("GetOriginatorProcessName fail 234 %d" % ((len(deep) + 1) * 2), self.drive.debug_output())


class ScriptTest(DriveTestCase):
    def test_names_reach_the_drive_as_the_script_wrote_them_and_a_bad_call_ends_it(self):
        name = u"\\Gr\xfc\xdfe \u65e5\u672c \U0001F600.txt"
        self.files[name] = {"name": name[1:], "size": 2}
        self.assertEqual(self.run_row({}, [u'attrs "R%s"' % name]), ["0 0x80 2 0 0 0"])
        self.assertEqual(self.seen("GetFileInfo"), [("GetFileInfo", PROGRAM, name)])
        size = u"size %sf.txt" % self.root
        status, lines = pytorvtest.Client(self.drive, [size, u"sizes f.txt", size]).wait()
        self.assertEqual((status, lines), (2, [u"0 8", u"bad call: sizes f.txt"]))


class InformationTest(DriveTestCase):
    def test_file_information(self):
        rows = [
            ({}, "2"),
            ({"error": 3}, "2"),
            ({"name": u"i", "is_folder": True, "size": 9, "read_only": True}, "0 0x10 0 0 0 0"),
            ({"name": u"i", "size": 3, "read_only": True, "ctime": 0, "mtime": 10},
             "0 0x1 3 %d %d %d" % (EPOCH, EPOCH + 10 * SECOND, EPOCH + 10 * SECOND)),
            ({"name": u"i", "size": 5 << 30, "ctime": -86400, "mtime": 1.9},
             "0 0x80 %d %d %d %d" % (5 << 30, EPOCH - 86400 * SECOND, EPOCH + SECOND, EPOCH + SECOND)),
            ({"name": u"i", "size": -1}, "31"),
            ({"name": u"i", "mtime": "soon"}, "31"),
            (raises, "31"),
        ]
        for number, (reply, result) in enumerate(rows):
            name = u"\\i%d" % number
            self.files[name] = reply
            replies = {"setGetFileInfo": lambda process, asked: (
                self.files[asked](process, asked) if callable(self.files.get(asked)) else self.files.get(asked, {}))}
            self.assertEqual(self.run_row(replies, [u"attrs R\\i%d" % number]), [result], reply)

    def test_listings(self):
        bad = [{"name": u""}, {"name": u"bad\\name"}, {"name": u"x" * 300}]
        ok = [{"name": u"a.txt", "size": 5}, {"name": u"Gr\xfc\xdfe-\U0001F600", "is_folder": True}]
        listed = u'"a.txt" 0x80 5 "Gr\xfc\xdfe-\U0001F600" 0x10 0'
        rows = [
            (ok, [u"list R\\", u"list R\\"], ["0 " + listed] * 2, [0, 1, 2] * 2),
            (bad[:1] + ok[:1] + bad[1:] + ok[1:], [u"list R\\"], ["0 " + listed], [0, 1, 2, 3, 4, 5]),
            (ok[:1] + [{"error": 1}], [u"list R\\"], ['31 "a.txt" 0x80 5'], [0, 1]),
            ([{"error": 1}], [u"list R\\"], ["31"], [0]),
            ([raises], [u"list R\\"], ["31"], [0]),
        ]
        for entries, calls, results, indexes in rows:
            replies = {"setEnumerateDirectory": lambda directory, mask, index, entries=entries: (
                entries[index](directory) if callable(entries[index]) else entries[index])
                if index < len(entries) else {}}
            self.assertEqual(self.run_row(replies, calls), results, entries)
            self.assertEqual([call[3] for call in self.seen("EnumerateDirectory")], indexes, entries)
            self.assertEqual(set(call[1:3] for call in self.seen("EnumerateDirectory")), {(u"\\", u"*")})

    def test_the_volume_size_is_that_of_c(self):
        drive, c = pytorvtest.run_client(self.drive, [u"free " + self.root, u"free C:\\"])
        drive, c = [map(int, line.split()) for line in (drive, c)]
        self.assertEqual(drive[0], 0)
        self.assertEqual(c[0], 0)
        self.assertEqual(drive[2], c[2] // 512 * 512, "the total")
        # All of C:'s free bytes, not only the caller's; C: changes meanwhile.
        self.assertLess(abs(drive[3] - c[3]), 1 << 30, "the free bytes")
        self.assertEqual(drive[1], drive[3])


class ChangeTest(DriveTestCase):
    def test_deletes_and_renames(self):
        self.check_table([
            ({"setCanFileBeDeleted": 0}, [u"delete R\\f.txt"], ["5"], ("DeleteFile",), []),
            ({"setCanFileBeDeleted": 2}, [u"rmdir R\\d"], ["145"], ("CanFileBeDeleted", "DeleteFile"),
             [("CanFileBeDeleted", u"\\d")]),
            ({"setCanFileBeDeleted": raises}, [u"delete R\\f.txt"], ["5"], ("DeleteFile",), []),
            ({"setRenameOrMoveFile": False}, [u"move R\\f.txt R\\g.txt"], ["5"], ("RenameOrMoveFile",),
             [("RenameOrMoveFile", PROGRAM, u"\\f.txt", u"\\g.txt")]),
            ({"setRenameOrMoveFile": raises}, [u"move R\\f.txt R\\g.txt"], ["5"], (), None),
        ])

    def test_a_refused_delete_succeeded_for_the_program_and_is_looked_up_again(self):
        # The delete is decided when the program's handle is closed: the program is told of
        # success before onDeleteFile answers; the drive forgets nothing it was not told of.
        lines = self.run_row({"setDeleteFile": False}, [u"delete R\\f.txt", u"attrs R\\f.txt", u"attrs R\\f.txt"])
        self.assertEqual(lines, ["0", "0 0x80 8 0 0 0", "0 0x80 8 0 0 0"])
        names = [call[0] for call in self.seen("DeleteFile", "GetFileInfo")]
        self.assertIn("GetFileInfo", names[names.index("DeleteFile"):])

    def test_a_watching_program_hears_of_another_programs_create(self):
        armed, go = self.drive.event(u"armed"), self.drive.event(u"go")
        watcher = pytorvtest.Client(self.drive, [u"watch #1 %s name" % self.root, u"signal armed", u"await go 60000",
                                                 u"changes #1 60000", u"changes #1 50"])
        self.assertTrue(armed.wait(60))
        self.assertEqual(self.run_row({}, [u"create R\\w.txt"]), ["0"])
        go.set()
        self.assertEqual(watcher.wait(), (0, ["0", "0", "0", '0 1 "w.txt"', "258"]))
        for event in (armed, go):
            event.close()

    def test_end_of_file_passes_the_whole_size(self):
        for size in (100, 3 << 30, (5 << 30) + 1):
            self.assertEqual(self.run_row({}, [u"setsize R\\f.txt %d" % size]), ["0"])
            self.assert_seen(("EndOfFile",), [("EndOfFile", 3, size)], size)
            self.assertIsInstance(self.seen("EndOfFile")[0][2], int if size < 1 << 31 else long)


class DataTest(DriveTestCase):
    def test_reads_cached_and_without_buffering(self):
        sector = exact(0, 0, 512)
        for flags, length, data in [(u"", 8, exact(0, 0, 8)), (u"nobuffer", 512, sector)]:
            name = u"\\r%d.txt" % length
            self.files[name] = {"name": name[1:], "size": length}
            quoted = '"%s"' % data.replace("\0", "\\x00")
            rows = [
                (exact, ["0 %d %s" % (length, quoted)]),
                (with_length(-1), ["31"]),
                (with_length(1), ["31"]),
                (raises, ["31"]),
            ]
            for reply, results in rows:
                lines = self.run_row({"setReadFile": reply}, [u"read R%s 0 %d %s" % (name, length, flags)])
                self.assertEqual(lines, results, (flags, reply))
                self.assertEqual(self.seen("ReadFile"), [("ReadFile", 3, 0, length)], (flags, reply))
                self.assertIsInstance(self.seen("ReadFile")[0][2], long, "a position is always long")

    def test_write_replies_reach_the_program(self):
        sector = "w" * 512
        for flags, data in [(u"", "abcd"), (u"nobuffer", sector)]:
            rows = [
                (lambda k, p, d, n: {"bytesWritten": n}, "0 %d" % len(data)),
                ({"error": -2}, "5"),
                ({"error": 7}, "31"),  # 12 for the driver, which has no status for it
                (lambda k, p, d, n: {"bytesWritten": n - 1}, "31"),
                (raises, "5"),
            ]
            for reply, result in rows:
                lines = self.run_row({"setWriteFile": reply}, [u"write R\\f.txt 0 %s %s" % (data, flags)])
                self.assertEqual(lines, [result], (flags, reply))
                self.assertEqual(self.seen("WriteFile"), [("WriteFile", 3, 0, data, len(data))], (flags, reply))
                self.assertIsInstance(self.seen("WriteFile")[0][2], long, "a position is always long")


if __name__ == "__main__":
    unittest.main()
