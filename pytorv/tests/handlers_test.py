"""The event handlers init installs, called as a mount's workers call them for the driver's
requests, with the application's callbacks in Python: what each reply becomes for the program
that made the request."""
import time
import unittest

import pytorvtest

pytorvtest.enter_machine()

import pytorv  # noqa: E402

ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION = 2, 5, 32
ERROR_GEN_FAILURE, ERROR_DIR_NOT_EMPTY, ERROR_INTERNAL_ERROR = 31, 145, 1359
ERROR_INVALID_ACCESS = 12
EPOCH = 116444736000000000


def raises(*args):
    raise ValueError("the application failed")


class HandlersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vexo = pytorv.Vexo()
        # No driver here: the mount init starts fails at once; the unmount, which waits for it,
        # ends before the tests inject their faults.
        cls.vexo.init(u"", False)
        cls.vexo.unmountMedia()
        assert pytorvtest.wait_until(cls.vexo.isUnmounted)
        cls.drive = pytorvtest.Drive()
        cls.assert_mount = cls.drive.mount()

    def setUp(self):
        self.calls = []
        self.files = []

    def tearDown(self):
        for f in self.files:
            f.free()

    def new_file(self):
        f = self.drive.file()
        self.files.append(f)
        return f

    def record(self, name, reply):
        def callback(*args):
            self.calls.append((name,) + args)
            return reply(*args) if callable(reply) else reply
        return callback

    def test_volume_label_id_and_size(self):
        cases = [
            ("setOnGetVolumeLabel", None, self.drive.volume_label, (0, u"TORV")),
            ("setOnGetVolumeLabel", lambda: u"L" * 40, self.drive.volume_label, (0, u"L" * 32)),
            ("setOnGetVolumeLabel", lambda: "plain", self.drive.volume_label, (0, u"plain")),
            ("setOnGetVolumeLabel", raises, self.drive.volume_label, (ERROR_INTERNAL_ERROR, u"")),
            ("setGetVolumeId", None, self.drive.volume_id, (0, 0xF2F2F2)),
            ("setGetVolumeId", lambda: 0xDEADBEEF, self.drive.volume_id, (0, 0xDEADBEEF)),
            ("setGetVolumeId", raises, self.drive.volume_id, (ERROR_INTERNAL_ERROR, 0)),
        ]
        for setter, callback, call, expected in cases:
            getattr(self.vexo, setter)(callback)
            self.assertEqual(call(), expected, (setter, callback))
        getattr(self.vexo, "setOnGetVolumeLabel")(None)
        # Still served after a raising callback: the lock went and the error was cleared.
        self.assertEqual(self.drive.volume_label(), (0, u"TORV"))
        error, total, free = self.drive.volume_size()
        self.assertEqual(error, 0)
        self.assertTrue(0 < free <= total)

    def test_create_replies(self):
        cases = [
            ({"success": False}, 0x80, ERROR_ACCESS_DENIED, (False, False)),
            (raises, 0x80, ERROR_ACCESS_DENIED, None),
            ({"success": True, "fkey": 7}, 0x82, 0, (False, True)),
            ({"success": True, "fkey": 8}, 0x12, 0, (True, False)),
            ("not a dict", 0x80, ERROR_ACCESS_DENIED, None),
        ]
        for reply, attributes, error, flags in cases:
            self.calls = []
            self.vexo.setCreateFile(self.record("create", reply))
            f = self.new_file()
            self.assertEqual(f.create(u"\\new.txt", attributes=attributes), error, reply)
            self.assertEqual(self.calls[0][1:3], (u"", u"\\new.txt"))
            if flags is not None:
                self.assertEqual(self.calls[0][3:], flags)
            if error == 0:
                f.close()

    def test_file_key_reaches_reads_writes_and_close(self):
        self.vexo.setCreateFile(lambda *a: {"success": True, "fkey": 7})
        self.vexo.setReadFile(self.record("read", lambda key, pos, n: "a\0" * (n // 2)))
        self.vexo.setWriteFile(self.record("write", lambda key, pos, data, n: {"bytesWritten": n}))
        self.vexo.setCloseFile(self.record("close", None))
        f = self.new_file()
        self.assertEqual(f.create(u"\\k.txt"), 0)
        self.assertEqual(f.read(5 << 30, 8), (0, "a\0" * 4))
        self.assertEqual(f.write(3, "xyz"), (0, 3))
        self.assertEqual(f.close(), 0)
        self.assertEqual(self.calls, [("read", 7, 5 << 30, 8), ("write", 7, 3, "xyz", 3), ("close", 7)])
        self.assertIsInstance(self.calls[0][2], long)
        self.assertIsInstance(self.calls[1][2], long)

    def test_open_replies_and_counts(self):
        cases = [(-1, ERROR_FILE_NOT_FOUND), (0, ERROR_ACCESS_DENIED), (raises, ERROR_ACCESS_DENIED), (9, 0)]
        for reply, error in cases:
            self.vexo.setOpenFile(self.record("open", reply))
            f = self.new_file()
            self.assertEqual(f.open(u"\\o.txt"), error, reply)
            if error == 0:
                f.close()
        for access, wants in [(0x120089, False), (0x120116, True), (0x10000, True), (0x80000100, True)]:
            self.calls = []
            f = self.new_file()
            self.assertEqual(f.open(u"\\o.txt", access=access), 0)
            self.assertEqual(self.calls[0], ("open", u"\\o.txt", wants, access))
            self.assertIsInstance(self.calls[0][3], long if access & 0x80000000 else int)
            f.close()
        self.calls = []
        self.vexo.setCloseFile(self.record("close", None))
        f = self.new_file()
        self.assertEqual(f.open(u"\\two.txt", handle=0), 0)
        self.assertEqual(f.open(u"\\two.txt", handle=1), 0)
        f.close(handle=1)
        f.close(handle=0)
        self.assertEqual(self.calls, [("open", u"\\two.txt", False, 0x120089), ("close", 9)])
        # A directory's open asks nothing; its close is told key 0.
        self.calls = []
        d = self.new_file()
        self.assertEqual(d.open(u"\\dir", attributes=0x10), 0)
        d.close()
        self.assertEqual(self.calls, [("close", 0)])

    def test_file_info_replies(self):
        cases = [
            ({"error": 3}, ERROR_FILE_NOT_FOUND, None),
            ({"name": u"d", "is_folder": True}, 0, (0x10, 0, 0, 0)),
            ({"name": u"f", "size": 5 << 30, "read_only": True, "ctime": 0, "mtime": 10}, 0,
             (0x1, 5 << 30, EPOCH, EPOCH + 10 * 10 ** 7)),
            ({"name": u"f", "size": 1, "ctime": -86400, "mtime": 1.9}, 0,
             (0x80, 1, EPOCH - 86400 * 10 ** 7, EPOCH + 10 ** 7)),
            ({"name": u"f", "size": -1}, ERROR_GEN_FAILURE, None),
            ({"name": u"f", "mtime": 10 ** 12}, ERROR_GEN_FAILURE, None),
            ({"name": u"f", "mtime": "soon"}, ERROR_GEN_FAILURE, None),
            (raises, ERROR_GEN_FAILURE, None),
        ]
        for reply, error, expected in cases:
            self.vexo.setGetFileInfo(self.record("info", reply))
            got, info = self.drive.file_info(u"\\x")
            self.assertEqual(got, error, reply)
            if expected:
                self.assertEqual((info.FileAttributes, info.EndOfFile, info.CreationTime, info.LastWriteTime), expected)
                self.assertEqual(info.LastAccessTime, info.LastWriteTime)
        self.vexo.setGetFileInfo(lambda *a: {"name": u"n", "mtime": time.time()})
        self.assertEqual(self.drive.file_info(u"\\x")[0], 0)

    def test_listing(self):
        entries = [u"a.txt", u"", u"bad\\name", u"x" * 300, u"Gr\xfc\xdfe-\U0001F600.txt"]

        def listing(directory, mask, index):
            self.calls.append(("list", directory, mask, index))
            if index < len(entries):
                return {"name": entries[index], "size": index}
            return {}
        self.vexo.setEnumerateDirectory(listing)
        d = self.new_file()
        self.assertEqual(d.open(u"\\dir", attributes=0x10), 0)
        first = d.list(restart=True)
        second = d.list()
        self.assertEqual(first[:2], (0, u"a.txt"))
        self.assertEqual(second[:2], (0, u"Gr\xfc\xdfe-\U0001F600.txt"))
        self.assertEqual(second[2].EndOfFile, 4)
        self.assertEqual(d.list()[0], 18)  # ERROR_NO_MORE_FILES
        self.assertEqual([c[3] for c in self.calls], [0, 1, 2, 3, 4, 5])
        self.assertEqual(self.calls[0][1:3], (u"\\dir", u"*"))
        self.calls = []
        self.assertEqual(d.list(restart=True)[1], u"a.txt")
        self.assertEqual(self.calls[-1][3], 0)
        output = self.drive.debug_output()
        self.assertEqual(output.count("EnumerateDirectory skips entry"), 3)
        for reply, error in [({"error": 1}, 1168), (raises, ERROR_GEN_FAILURE)]:
            self.vexo.setEnumerateDirectory(lambda *a: reply(*a) if callable(reply) else reply)
            self.assertEqual(d.list(restart=True)[0], error)
        d.close()

    def test_changes(self):
        self.vexo.setCreateFile(lambda *a: {"success": True, "fkey": 4})
        cases = [
            ("setCanFileBeDeleted", 0, lambda f: f.can_delete(), ERROR_ACCESS_DENIED),
            ("setCanFileBeDeleted", 2, lambda f: f.can_delete(), ERROR_DIR_NOT_EMPTY),
            ("setCanFileBeDeleted", 1, lambda f: f.can_delete(), 0),
            ("setCanFileBeDeleted", raises, lambda f: f.can_delete(), ERROR_ACCESS_DENIED),
            ("setRenameOrMoveFile", False, lambda f: f.rename(u"\\b.txt"), ERROR_ACCESS_DENIED),
            ("setRenameOrMoveFile", True, lambda f: f.rename(u"\\b.txt"), 0),
            ("setEndOfFile", None, lambda f: f.set_end_of_file((5 << 30) + 1), 0),
            ("setEndOfFile", raises, lambda f: f.set_end_of_file(1), ERROR_GEN_FAILURE),
            ("setWriteFile", {"error": -2}, lambda f: f.write(0, "ab")[0], ERROR_ACCESS_DENIED),
            ("setWriteFile", {"error": 7}, lambda f: f.write(0, "ab")[0], ERROR_INVALID_ACCESS),
            ("setWriteFile", raises, lambda f: f.write(0, "ab")[0], ERROR_ACCESS_DENIED),
            ("setReadFile", lambda *a: "short", lambda f: f.read(0, 8)[0], 0),
        ]
        for setter, reply, call, error in cases:
            self.calls = []
            getattr(self.vexo, setter)(self.record(setter, reply))
            f = self.new_file()
            self.assertEqual(f.create(u"\\a.txt"), 0)
            self.assertEqual(call(f), error, (setter, reply))
            f.close()
        self.vexo.setEndOfFile(self.record("eof", None))
        for size, kind in [(3 << 30, long), (5 << 30, long), (100, int)]:
            self.calls = []
            f = self.new_file()
            f.create(u"\\a.txt")
            f.set_end_of_file(size)
            f.close()
            self.assertEqual(self.calls, [("eof", 4, size)])
            self.assertIsInstance(self.calls[0][2], kind)

    def test_delete_on_close(self):
        self.vexo.setCreateFile(lambda *a: {"success": True, "fkey": 4})
        for reply, error in [(False, ERROR_SHARING_VIOLATION), (raises, ERROR_SHARING_VIOLATION), (True, 0)]:
            self.vexo.setDeleteFile(reply if callable(reply) else (lambda name, r=reply: r))
            f = self.new_file()
            f.create(u"\\gone.txt")
            self.assertEqual(f.close(delete=True), error, reply)

    def test_records_are_freed_on_every_path(self):
        before = self.drive.heap_blocks()
        failing = [("setCreateFile", {"success": False}), ("setCreateFile", raises),
                   ("setCreateFile", {"success": True, "fkey": "seven"}), ("setOpenFile", -1),
                   ("setOpenFile", 0), ("setOpenFile", raises)]
        for setter, reply in failing:
            getattr(self.vexo, setter)(self.record(setter, reply))
            f = self.new_file()
            call = f.create if setter == "setCreateFile" else f.open
            self.assertNotEqual(call(u"\leak.txt"), 0, (setter, reply))
            self.assertEqual(self.drive.heap_blocks(), before, (setter, reply))
        # One record per open file, from its first open to its last close; the API's own file
        # and handle objects share the heap, a second handle's going with its close.
        self.vexo.setOpenFile(lambda *a: 3)
        f = self.new_file()
        f.open(u"\held.txt", handle=0)
        opened = self.drive.heap_blocks()
        self.assertGreater(opened, before)
        f.open(u"\held.txt", handle=1)
        f.close(handle=0)
        self.assertEqual(self.drive.heap_blocks(), opened)
        f.close(handle=1)
        self.assertEqual(self.drive.heap_blocks(), before)
        # A listing's record lives until its end, and a restart replaces it.
        self.vexo.setEnumerateDirectory(lambda d, m, i: {"name": u"e%d" % i} if i < 2 else {})
        d = self.new_file()
        d.open(u"\dir", attributes=0x10)
        opened = self.drive.heap_blocks()
        d.list(restart=True)
        d.list(restart=True)
        self.assertEqual(self.drive.heap_blocks(), opened + 1)
        for expected in (0, 18):
            self.assertEqual(d.list()[0], expected)
        self.assertEqual(self.drive.heap_blocks(), opened)
        d.close()
        self.assertEqual(self.drive.heap_blocks(), before)

    def test_no_heap_for_a_record_fails_the_open_without_asking(self):
        self.vexo.setCreateFile(self.record("create", {"success": True, "fkey": 1}))
        self.drive.inject_fault("HeapAlloc", 1, 0xC0000017)
        f = self.new_file()
        self.assertEqual(f.create(u"\n.txt"), 8)  # ERROR_NOT_ENOUGH_MEMORY
        self.drive.clear_faults()
        self.assertEqual(self.calls, [])

    def test_names_pass_losslessly(self):
        names = [u"\\plain.txt", u"\\Gr\xfc\xdfe-\u65e5\u672c-\U0001F600.txt", u"\\lone\ud800x",
                 u"\\low\udc00"]
        self.vexo.setGetFileInfo(self.record("info", {}))
        for name in names:
            self.calls = []
            self.drive.file_info(name)
            self.assertEqual(self.calls[0][2], name)
        listed = [u"x\udc00", u"\U0001F600"]
        self.vexo.setEnumerateDirectory(lambda d, m, i: {"name": listed[i]} if i < len(listed) else {})
        d = self.new_file()
        d.open(u"\\dir", attributes=0x10)
        self.assertEqual([d.list(restart=True)[1], d.list()[1]], listed)
        d.close()

    def test_python_errors_are_logged_with_traceback(self):
        self.vexo.setGetFileInfo(raises)
        self.drive.file_info(u"\\x")
        output = self.drive.debug_output()
        self.assertIn("error_already_set Exception (GetFileInfo)", output)
        self.assertIn("ValueError: the application failed", output)

    def test_reads_answer_exact_lengths(self):
        self.vexo.setCreateFile(lambda *a: {"success": True, "fkey": 4})
        for reply, count in [("\0" * 8, 8), (bytearray("12345678"), 8), ("1234", 4), ("1" * 20, 20)]:
            self.vexo.setReadFile(lambda key, pos, n, r=reply: r)
            f = self.new_file()
            f.create(u"\\r.txt")
            error, data = f.read(0, 8)
            self.assertEqual(error, 0)
            self.assertEqual(len(data), min(count, 8))
            f.close()


if __name__ == "__main__":
    unittest.main()
