"""The mount as programs meet it through the driver: what the mount callback, the label and id
callbacks and the worker count of an init become for fsclient.exe on the drive, an unmount
asked while the mount callback blocks, the file-size limit before and while mounted, and the
interpreter's exit while programs use the drive."""
import os
import threading
import time
import unittest

import pytorvtest

pytorvtest.enter_machine(driver=True)

import pytorv  # noqa: E402

INTERNAL_ERROR = u"An internal error occurred."


def raises(*args):
    raise ValueError("the application failed")


class MountedTestCase(unittest.TestCase):
    longMessage = True

    def setUp(self):
        self.vexo = pytorv.Vexo()
        self.drive = pytorvtest.Drive()
        self.errors = []
        self.vexo.setOnMountError(self.errors.append)
        self.vexo.setGetFileInfo(lambda process, name: {"name": name[1:], "size": 8} if name != u"\\" else {})
        self.vexo.setOpenFile(lambda name, wants, access: 3)
        self.vexo.setCreateFile(lambda process, name, folder, hidden: {"success": True, "fkey": 4})
        self.vexo.setEndOfFile(lambda key, size: None)

    def tearDown(self):
        self.unmount()
        for setter in ("setOnMount", "setOnGetVolumeLabel", "setGetVolumeId", "setGetFileInfo", "setOpenFile",
                       "setCreateFile", "setEndOfFile", "setReadFile", "setOnMountError"):
            getattr(self.vexo, setter)(None)
        self.vexo.setMaxWorkerThread(1)

    def mount(self):
        """init, and the mount's end: True when it mounted."""
        mounted = threading.Event()
        self.vexo.setOnMount(mounted.set)
        self.vexo.init(u"", False)
        return mounted.wait(60)

    def unmount(self):
        self.vexo.unmountMedia()
        self.assertTrue(pytorvtest.wait_until(self.vexo.isUnmounted, 60))

    def client(self, *calls):
        root = self.drive.storage_root()
        return pytorvtest.run_client(self.drive, [call.replace(u"R\\", root) for call in calls])


class VolumeTest(MountedTestCase):
    def test_label_and_id_reach_programs(self):
        rows = [
            (None, None, u'"TORV" 0xf2f2f2'),
            (lambda: u"L" * 40, lambda: 0xDEADBEEF, u'"%s" 0xdeadbeef' % (u"L" * 32)),
            # The driver asks at the mount, and mounts without what a raising callback did not give.
            (raises, raises, u'"" 0x0'),
            (lambda: "plain", lambda: 7, u'"plain" 0x7'),
        ]
        for label, volume_id, seen in rows:
            self.vexo.setOnGetVolumeLabel(label)
            self.vexo.setGetVolumeId(volume_id)
            self.assertTrue(self.mount(), self.errors)
            line = self.client(u"volume R\\")[0]
            self.assertEqual(line[:len(seen) + 2], u"0 " + seen, line)
            self.unmount()
        self.assertEqual(self.errors, [])

    def test_a_raising_mount_callback_fails_the_mount_and_a_new_init_serves(self):
        reported = threading.Event()
        self.vexo.setOnMountError(lambda text: (self.errors.append(text), reported.set()))
        self.vexo.setOnMount(raises)
        self.vexo.init(u"", False)
        self.assertTrue(reported.wait(60))
        self.assertEqual([error.strip() for error in self.errors], [INTERNAL_ERROR])
        self.unmount()
        self.assertTrue(self.mount())
        self.assertEqual(self.client(u"size R\\f.txt"), ["0 8"])

    def test_an_unmount_asked_during_a_blocked_mount_callback_runs_after_it(self):
        entered, release = threading.Event(), threading.Event()
        self.vexo.setOnMount(lambda: (entered.set(), release.wait(60)))
        self.vexo.init(u"", False)
        self.assertTrue(entered.wait(60))
        self.vexo.unmountMedia()
        self.assertFalse(pytorvtest.wait_until(self.vexo.isUnmounted, 0.5))
        release.set()
        self.assertTrue(pytorvtest.wait_until(self.vexo.isUnmounted, 60))
        self.assertEqual(self.errors, [])
        # Nothing of that mount is left: the next one serves.
        self.assertTrue(self.mount())
        self.assertEqual(self.client(u"size R\\f.txt"), ["0 8"])

    def test_the_worker_count_is_the_callbacks_thread_count(self):
        # Clients read files at once; the callback holds each read until as many run as can
        # (within the driver's time-out of a request), then a while longer to see that no
        # more come.
        clients = 4
        for count, threads in [(0, 1), (-5, 1), (3, 3)]:
            lock = threading.Lock()
            running, seen = [0, 0], set()
            enough = threading.Event()

            def read(key, position, length):
                with lock:
                    seen.add(threading.current_thread().ident)
                    running[0] += 1
                    running[1] = max(running)
                    if running[0] == threads:
                        enough.set()
                enough.wait(5)
                time.sleep(0.5)
                with lock:
                    running[0] -= 1
                return "r" * length
            self.vexo.setReadFile(read)
            self.vexo.setMaxWorkerThread(count)
            self.assertTrue(self.mount(), count)
            started = [pytorvtest.Client(self.drive, [u"read %sc%d.txt 0 1" % (self.drive.storage_root(), n)])
                       for n in range(clients)]
            results = [client.wait() for client in started]
            self.assertEqual(results, [(0, ['0 1 "r"'])] * clients, count)
            self.assertEqual((running[1], len(seen)), (threads, threads), count)
            self.unmount()

    def test_the_file_size_limit_before_and_while_mounted(self):
        self.vexo.setMaxFileSize(1 << 20)
        self.assertTrue(self.mount())
        self.assertEqual(self.client(u"setsize R\\f.txt 1048576", u"setsize R\\f.txt 1048577"), ["0", "5"])
        self.vexo.setMaxFileSize(1 << 30)
        self.assertEqual(self.client(u"setsize R\\f.txt 1048577", u"setsize R\\f.txt 1073741825"), ["0", "5"])


class ExitTest(unittest.TestCase):
    # A child interpreter mounts, starts a client on the drive and leaves once the client's
    # call has reached the callback named by its row.
    SCRIPT = "\n".join([
        "import sys, threading, time, pytorv, pytorvtest",
        "mounted, entered = threading.Event(), threading.Event()",
        "vexo = pytorv.Vexo()",
        "vexo.setOnMount(mounted.set)",
        "vexo.setGetFileInfo(lambda process, name: {'name': name[1:], 'size': 8} if name == u'\\\\f.txt' else {})",
        "vexo.setCreateFile(lambda *args: (entered.set(), {'success': True, 'fkey': 7})[1])",
        "vexo.setOpenFile(lambda *args: 3)",
        "vexo.setReadFile(lambda key, position, length: (entered.set(), time.sleep(2), 'r' * length)[2])",
        "vexo.init(u'', False)",
        "assert mounted.wait(60)",
        "drive = pytorvtest.Drive()",
        "hold = drive.event(u'hold')",
        "client = pytorvtest.Client(drive, [call.replace(u'R\\\\', drive.storage_root()) for call in sys.argv[1:]])",
        "assert entered.wait(60)",
        "print 'leaving'",
    ])

    def test_exit_while_a_program_uses_the_drive_is_in_time_and_clean(self):
        rows = [
            # The program holds a file and waits for what never comes.
            ([u"create #1 R\\held.txt", u"await hold 600000"], [u"0"]),
            # The program's read is in its callback, which answers after the exit began.
            ([u"read R\\f.txt 0 8"], [u'0 8 "rrrrrrrr"']),
        ]
        tests = os.path.dirname(os.path.abspath(__file__))
        environment = {"PYTHONPATH": os.pathsep.join([tests, os.environ["PYTHONPATH"]])}
        for calls, lines in rows:
            with pytorvtest.fresh_root(driver=True) as root:
                began = time.time()
                status, out, err = pytorvtest.run_python(["-c", self.SCRIPT] + calls, root, environment)
                self.assertLess(time.time() - began, 60, "the exit's unmount waits at most 30 s")
                self.assertEqual((status, out), (0, "leaving\n"), err)
                self.assertNotIn("verifier", err)
                with open(pytorvtest.host_path(u"C:\\Tools\\output-0.txt", root), "rb") as output:
                    self.assertEqual(output.read().decode("utf-8").splitlines(), lines, calls)
                status, out, err = pytorvtest.run_python(["-c", "import pytorv"], root)
                self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
