# -*- coding: utf-8 -*-
"""The sample samples/memdrive.py served through the driver to fsclient.exe, a program in the
root's C:\\Tools: what programs see of its dict (listings, reads past 4 GiB, writes, renames,
deletions), the errors the application switches on arriving at the program, its own changes
reaching a program's open handle and a watching program, four programs reading at once, no
storage after the unmount, and the sample run as the README shows and stopped by Ctrl+C."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import pytorvtest

pytorvtest.enter_machine(driver=True)

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "samples")
sys.path.insert(0, SAMPLES)

import memdrive  # noqa: E402
import pytorv  # noqa: E402

ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED = 2, 3, 5
ERROR_GEN_FAILURE, ERROR_DIR_NOT_EMPTY, ERROR_ALREADY_EXISTS = 31, 145, 183


class MemDriveTest(unittest.TestCase):
    def setUp(self):
        self.app = memdrive.MemDrive()
        mounted = threading.Event()
        self.app.vexo.setOnMount(mounted.set)
        self.app.vexo.init(u"", False)
        self.assertTrue(mounted.wait(60))
        self.drive = pytorvtest.Drive()
        self.root = self.drive.storage_root()

    def tearDown(self):
        self.app.vexo.unmountMedia()
        self.assertTrue(pytorvtest.wait_until(self.app.vexo.isUnmounted, 60))

    def run_calls(self, calls):
        """The client's result line for each call, paths given from the drive's root as ~\\."""
        calls = [call.replace(u"~\\", self.root) for call in calls]
        return pytorvtest.run_client(self.drive, calls)

    def check(self, rows):
        """rows: (call, expected result line); every call in one client run."""
        lines = self.run_calls([call for call, expected in rows])
        for (call, expected), line in zip(rows, lines):
            self.assertEqual(line, expected, (call, line))
        self.assertEqual(len(lines), len(rows))

    def test_a_program_lists_reads_writes_renames_and_deletes(self):
        self.check([
            (u"list ~\\", u'0 "big.bin" 0x80 5368709120 "Docs" 0x10 0 "Grüße-日本-😀.txt" 0x80 25 '
                          u'"ReadMe.txt" 0x1 43'),
            (u"list ~\\ *.TXT", u'0 "Grüße-日本-😀.txt" 0x80 25 "ReadMe.txt" 0x1 43'),
            (u"read ~\\big.bin %d 19" % ((4 << 30) + 100), u'0 19 "past four gigabytes"'),
            (u"read ~\\big.bin %d 4" % ((4 << 30) + 96), u'0 4 "\\x00\\x00\\x00\\x00"'),
            (u"read ~\\big.bin %d 8" % ((5 << 30) - 4), u'0 4 "\\x00\\x00\\x00\\x00"'),
            (u"read ~\\Grüße-日本-😀.txt 0 100",
             u'0 25 "Gr\\xc3\\xbc\\xc3\\x9fe aus \\xe6\\x97\\xa5\\xe6\\x9c\\xac \\xf0\\x9f\\x98\\x80\\x0d\\x0a"'),
            (u"write ~\\big.bin %d Hello" % ((4 << 30) + 1), u"0 5"),
            (u"read ~\\big.bin %d 6" % (4 << 30), u'0 6 "\\x00Hello"'),
            (u"write ~\\ReadMe.txt 0 x", u"5"),
            (u"create ~\\Docs\\new.txt", u"0"),
            (u"write ~\\Docs\\new.txt 0 fresh", u"0 5"),
            (u"move ~\\Docs\\new.txt ~\\Docs\\Grüße.txt", u"0"),
            (u"move ~\\Docs\\notes.txt ~\\Docs\\Grüße.txt", u"%d" % ERROR_ALREADY_EXISTS),
            (u"move ~\\Docs ~\\Papers", u"0"),
            (u"read ~\\Papers\\Grüße.txt 0 5", u'0 5 "fresh"'),
            (u"attrs ~\\Docs", u"%d" % ERROR_FILE_NOT_FOUND),
            (u"setsize ~\\big.bin %d" % ((5 << 30) + 1), u"0"),
            (u"size ~\\big.bin", u"0 %d" % ((5 << 30) + 1)),
            (u"rmdir ~\\Papers", u"%d" % ERROR_DIR_NOT_EMPTY),
            (u"delete ~\\Papers\\Grüße.txt", u"0"),
            (u"delete ~\\Papers\\notes.txt", u"0"),
            (u"rmdir ~\\Papers", u"0"),
            (u"list ~\\Papers", u"%d" % ERROR_PATH_NOT_FOUND),
            (u"volume ~\\", u'0 "PyMemDrive" 0x5eed1e55 260 0x86 "FAT32"'),
        ])
        # The dict holds what the program left; the 5 GiB file still keeps only its blocks.
        self.assertEqual(sorted(self.app.nodes), [u"\\", u"\\big.bin", u"\\grüße-日本-😀.txt", u"\\readme.txt"])
        self.assertEqual(self.app.find(u"\\big.bin").read((4 << 30) + 1, 5), "Hello")
        self.assertEqual(len(self.app.find(u"\\big.bin").blocks), 2)

    def test_errors_the_application_switches_on_reach_the_program(self):
        rows = [
            ("open", 0, u"read ~\\ReadMe.txt 0 4", ERROR_ACCESS_DENIED),
            ("open", -1, u"read ~\\ReadMe.txt 0 4", ERROR_FILE_NOT_FOUND),
            ("info", IOError("lost"), u"attrs ~\\ReadMe.txt", ERROR_GEN_FAILURE),
            ("create", {"success": False}, u"create ~\\new.txt", ERROR_ACCESS_DENIED),
            ("read", IOError("lost"), u"read ~\\ReadMe.txt 0 4", ERROR_GEN_FAILURE),
            ("write", {"error": -2}, u"write ~\\big.bin 0 x", ERROR_ACCESS_DENIED),
            ("write", {"error": 7}, u"write ~\\big.bin 0 x", ERROR_GEN_FAILURE),
            ("size", IOError("full"), u"setsize ~\\big.bin 10", ERROR_GEN_FAILURE),
            ("rename", False, u"move ~\\big.bin ~\\small.bin", ERROR_ACCESS_DENIED),
            ("delete", 0, u"delete ~\\big.bin", ERROR_ACCESS_DENIED),
            # The listing's error comes after the entries the driver gives itself.
            ("list", {"error": 1}, u"list ~\\Docs", u'%d "." 0x10 0 ".." 0x10 0' % ERROR_GEN_FAILURE),
        ]
        for operation, reply, call, error in rows:
            self.app.errors = {operation: reply}
            line = self.run_calls([call])[0]
            self.assertEqual(line, error if isinstance(error, unicode) else u"%d" % error, (operation, reply, line))
        self.app.errors = {}
        self.check([(u"read ~\\ReadMe.txt 0 6", u'0 6 "Served"'), (u"size ~\\big.bin", u"0 5368709120")])

    def test_the_applications_own_changes_reach_an_open_handle_and_a_watcher(self):
        armed, changed = self.drive.event(u"armed"), self.drive.event(u"changed")
        client = pytorvtest.Client(self.drive, [
            u"open #f %sReadMe.txt read" % self.root,
            u"size #f",
            u"watch #w %s name+size+write" % self.root,
            u"signal armed",
            u"changes #w 30000",
            u"await changed 30000",
            u"changes #w 30000",
            u"size #f",
            u"read #f 0 20",
        ])
        self.assertTrue(armed.wait(60), client.lines())
        self.app.put(u"\\news.txt", "first")
        self.assertTrue(pytorvtest.wait_until(lambda: len(client.lines()) >= 5), client.lines())
        self.app.put(u"\\ReadMe.txt", "Rewritten by the app")
        changed.set()
        status, lines = client.wait()
        armed.close()
        changed.close()
        self.assertEqual(status, 0)
        self.assertEqual(lines, [u"0", u"0 43", u"0", u"0", u'0 1 "news.txt"', u"0", u'0 3 "ReadMe.txt"',
                                 u"0 20", u'0 20 "Rewritten by the app"'])

    def test_four_programs_read_at_once_every_byte_right(self):
        # Printable, and different at every 8-byte step, so a block from the wrong offset shows.
        chunk, chunks = 64 * 1024, 16
        data = "".join("%07x;" % i for i in range(chunk * chunks // 8))
        self.app.put(u"\\pattern.txt", data)
        go = self.drive.event(u"go")
        orders = [range(chunks), range(chunks)[::-1], range(0, chunks, 2) + range(1, chunks, 2),
                  range(1, chunks, 2) + range(0, chunks, 2)]
        clients = [pytorvtest.Client(self.drive, [u"await go 60000"] + [
            u"read %spattern.txt %d %d" % (self.root, n * chunk, chunk) for n in order]) for order in orders]
        go.set()
        for client, order in zip(clients, orders):
            status, lines = client.wait()
            self.assertEqual(status, 0)
            self.assertEqual(lines[0], u"0")
            for n, line in zip(order, lines[1:]):
                self.assertEqual(line, u'0 %d "%s"' % (chunk, data[n * chunk:(n + 1) * chunk]), n)
            self.assertEqual(len(lines), chunks + 1)
        go.close()

    def test_no_storage_is_left_after_the_unmount(self):
        self.check([(u"list ~\\Docs", u'0 "." 0x10 0 ".." 0x10 0 "notes.txt" 0x80 35')])
        self.tearDown()
        self.check([(u"list ~\\", u"%d" % ERROR_PATH_NOT_FOUND)])
        self.setUp()  # the module takes a new init: nothing of the last mount remains
        self.check([(u"list ~\\Docs", u'0 "." 0x10 0 ".." 0x10 0 "notes.txt" 0x80 35')])


class RunTest(unittest.TestCase):
    """The sample run as the README shows: a root with the driver and the module's product, then
    NTMACHINE_ROOT=ROOT PYTHONPATH=build/pytorv python2.7 samples/memdrive.py."""

    def run_sample(self, product, interrupt):
        """(exit status, stdout, stderr) of the sample on a fresh root; interrupt sends it a
        terminal's Ctrl+C once its first line is out."""
        parent = tempfile.mkdtemp(prefix="pytorv-")
        try:
            root = pytorvtest.make_root(parent, driver=True, product=product)
            env = dict(os.environ, NTMACHINE_ROOT=root)
            env.pop("PYTORV_CHILD", None)
            # The test runner may have been started with SIGINT ignored; a terminal's is not.
            app = subprocess.Popen([sys.executable, "-B", os.path.join(SAMPLES, "memdrive.py")], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            # A sample that hangs is killed, and fails on its exit status.
            killer = threading.Timer(120, app.kill)
            killer.start()
            first = app.stdout.readline()
            if interrupt:
                app.send_signal(signal.SIGINT)
            rest, err = app.communicate()
            killer.cancel()
            self.assertNotIn("verifier", err)
            status, out, again = pytorvtest.run_python(["-c", "import pytorv"], root)
            self.assertEqual(status, 0, "the root boots again: " + again)
            return app.returncode, first + rest, err
        finally:
            shutil.rmtree(parent)

    def test_the_sample_serves_until_ctrl_c_then_unmounts(self):
        status, out, err = self.run_sample(product=True, interrupt=True)
        self.assertEqual(out, "memdrive.py: serving; Ctrl+C unmounts\nmemdrive.py: unmounted\n", err)
        self.assertEqual(status, 0, err)

    def test_without_the_product_the_sample_says_why_and_fails(self):
        status, out, err = self.run_sample(product=False, interrupt=False)
        self.assertEqual(out, "memdrive.py: the mount failed: A volume has been accessed for which a file system "
                              "driver is required that has not yet been loaded.\n", err)
        self.assertEqual(status, 1, err)


if __name__ == "__main__":
    unittest.main()
