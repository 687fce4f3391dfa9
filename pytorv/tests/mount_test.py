"""The mount and unmount threads on a machine with the driver and the module's product: what
reaches the mount-error callback, the order of an unmount asked during a mount, init refused
while a mount runs, directory-change notices of a storage, and the interpreter's exit while a
drive is mounted or an unmount still runs, and the init and unmount it refuses."""
import os
import threading
import unittest

import pytorvtest

pytorvtest.enter_machine(driver=True)

import pytorv  # noqa: E402

# The media mounts; a mount point that is no name of a drive or folder is then refused, and the
# refusal is the mount's error.
BAD_MOUNT_POINT = u"bogus"
MOUNT_POINT_REFUSED = u"The parameter is incorrect."


class MountTest(unittest.TestCase):
    def setUp(self):
        self.vexo = pytorv.Vexo()
        self.errors = []
        self.reported = threading.Event()

        def on_mount_error(text):
            self.errors.append(text)
            self.reported.set()
        self.vexo.setOnMountError(on_mount_error)
        self.mounted = threading.Event()
        self.vexo.setOnMount(self.mounted.set)

    def tearDown(self):
        self.unmount()

    def unmount(self):
        self.vexo.unmountMedia()
        self.assertTrue(pytorvtest.wait_until(self.vexo.isUnmounted))

    def test_a_mount_reaches_the_mount_callback_and_reports_no_error(self):
        self.vexo.init(u"", False)
        self.assertTrue(self.mounted.wait(60))
        self.assertFalse(self.reported.wait(1))
        self.assertEqual(self.errors, [])

    def test_the_mount_error_reaches_the_callback_as_unicode(self):
        self.vexo.init(BAD_MOUNT_POINT, False)
        self.assertTrue(self.reported.wait(60))
        self.assertTrue(self.mounted.is_set(), "the media mounted before the mount point was refused")
        self.assertIsInstance(self.errors[0], unicode)
        self.assertEqual(self.errors[0].strip(), MOUNT_POINT_REFUSED)
        self.assertIn("[ULMPYVEXO]", pytorvtest.Drive().debug_output())

    def test_a_raising_mount_error_callback_is_logged_and_the_unmount_still_runs(self):
        def raising(text):
            self.reported.set()
            raise ValueError("the application failed")
        self.vexo.setOnMountError(raising)
        self.vexo.init(BAD_MOUNT_POINT, False)
        self.assertTrue(self.reported.wait(60))
        self.unmount()
        self.vexo.setOnMountError(None)
        output = pytorvtest.Drive().debug_output()
        self.assertIn("error_already_set Exception (OnMountError)", output)
        self.assertIn("ValueError: the application failed", output)

    def test_init_is_refused_while_a_mount_runs_and_an_unmount_waits_for_it(self):
        entered, release = threading.Event(), threading.Event()

        def blocking_report(text):
            entered.set()
            release.wait(60)
        self.vexo.setOnMountError(blocking_report)
        self.vexo.init(BAD_MOUNT_POINT, False)
        self.assertTrue(entered.wait(60))
        with self.assertRaises(RuntimeError) as raised:
            pytorv.Vexo("second").init(u"", False)
        self.assertIn("Storage is Active", str(raised.exception))
        self.vexo.unmountMedia()
        self.assertFalse(pytorvtest.wait_until(self.vexo.isUnmounted, 0.3))
        release.set()
        self.assertTrue(pytorvtest.wait_until(self.vexo.isUnmounted))

    def test_unmount_right_after_init_leaves_no_storage(self):
        for run in range(20):
            try:
                self.vexo.init(u"", False)  # refused while the last run's storage or mount remained
            except RuntimeError:
                self.fail("run %d: %s" % (run, pytorvtest.Drive().debug_output()[-3000:]))
            self.vexo.unmountMedia()
            self.assertTrue(pytorvtest.wait_until(self.vexo.isUnmounted), run)
        self.vexo.setOnMountError(None)

    def test_an_unmount_asked_before_an_init_leaves_that_init_mounted(self):
        self.vexo.init(u"", False)
        self.assertTrue(self.mounted.wait(60))
        self.unmount()
        self.mounted.clear()
        inits = []

        def init_meanwhile():
            try:
                self.vexo.init(u"", False)
                inits.append("mounting")
            except RuntimeError as error:
                inits.append(str(error))
        hook = pytorvtest.Drive().before_next_handle(init_meanwhile)
        self.vexo.unmountMedia()  # its thread runs only after the init
        del hook
        self.assertEqual(inits, ["mounting"])
        self.assertTrue(self.mounted.wait(60))
        self.assertFalse(pytorvtest.wait_until(self.vexo.isUnmounted, 1))
        with self.assertRaises(RuntimeError) as raised:
            pytorv.Vexo().init(u"", False)
        self.assertIn("Storage is Active", str(raised.exception))

    def test_notices_are_queued_and_those_the_driver_refuses_are_logged(self):
        self.vexo.init(u"", False)
        self.assertTrue(self.mounted.wait(60))  # the storage stays until the unmount
        drive = pytorvtest.Drive()
        # The driver takes a path from the volume's root and refuses one without its backslash;
        # the queue drops what it refuses.
        taken = (u"\\taken.txt", pytorv.notifyFileAction.added, 1)
        notices = [(u"Gr\u00fc\u00dfe.txt", pytorv.notifyFileAction.added, 1),
                   ("b.txt", pytorv.notifyFileAction.modifiedNotInvalidate, 6)]
        for path, action, number in [taken] + notices:
            self.assertIsNone(self.vexo.notifyDirectoryChange(path, action))
        lines = [(u'the notice of "%s" (action %d) was dropped' % (path, number)).encode("utf-8")
                 for path, action, number in [taken] + notices]
        self.assertTrue(pytorvtest.wait_until(lambda: lines[-1] in drive.debug_output()))
        output = drive.debug_output()
        self.assertNotIn(lines[0], output)
        self.assertLess(output.index(lines[1]), output.index(lines[2]), "in the order posted")

        drive.inject_fault("HeapAlloc", 1, 0xC0000017)
        with self.assertRaises(RuntimeError) as raised:
            self.vexo.notifyDirectoryChange(u"\\c.txt", pytorv.notifyFileAction.removed)
        drive.clear_faults()
        self.assertIn("memory", str(raised.exception))

    def test_a_size_limit_and_a_mount_point_wait_for_the_volume(self):
        self.vexo.setMaxFileSize(1 << 40)
        self.vexo.init(u"Z:;server;share", True)
        self.assertTrue(self.mounted.wait(60), "the media mounts, and the network mount point after it")
        self.assertEqual(self.errors, [])


# A child interpreter's start: a mount, and its unmount waited for.
UNMOUNTED = [
    "import threading, pytorv, pytorvtest",
    "mounted = threading.Event()",
    "vexo = pytorv.Vexo()",
    "vexo.setOnMount(mounted.set)",
    "vexo.init(u'', False)",
    "assert mounted.wait(60)",
    "vexo.unmountMedia()",
    "assert pytorvtest.wait_until(vexo.isUnmounted, 60)",
]


class ExitTest(unittest.TestCase):
    def test_exit_while_mounted_is_in_time_and_clean(self):
        script = "\n".join([
            "import threading, pytorv",
            "done = threading.Event()",
            "vexo = pytorv.Vexo()",
            "vexo.setOnMount(done.set)",
            "vexo.init(u'', False)",
            "done.wait(60)",
        ])
        with pytorvtest.fresh_root(driver=True) as root:
            status, out, err = pytorvtest.run_python(["-c", script], root)
            self.assertEqual(status, 0, err)
            self.assertNotIn("verifier", err)
            status, out, err = pytorvtest.run_python(["-c", "import pytorv"], root)
            self.assertEqual(status, 0, err)

    # Child interpreters that leave while an unmount asked just before still runs: at once after
    # an init (its unmount waits for the mount), or after a finished unmount (the second one
    # finds nothing to do). Several at a time, so their threads meet the exit at varied points.
    UNMOUNT_AT_EXIT = [
        ("\n".join(["import pytorv",
                    "vexo = pytorv.Vexo()",
                    "vexo.init(u'', False)",
                    "vexo.unmountMedia()"]), 1),
        ("\n".join(UNMOUNTED + ["vexo.unmountMedia()"]), 2),
    ]

    def test_an_unmount_still_running_at_the_exit_ends_before_the_file_system_goes(self):
        environment = dict(self.child_environment(), NTMACHINE_DEBUG="1")
        runs = [(script, unmounts) for script, unmounts in self.UNMOUNT_AT_EXIT for copy in range(6)]
        results = [None] * len(runs)

        def run(index, script):
            with pytorvtest.fresh_root(driver=True) as root:
                results[index] = pytorvtest.run_python(["-c", script], root, environment)
        threads = [threading.Thread(target=run, args=(index, script)) for index, (script, unmounts) in enumerate(runs)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for (script, unmounts), (status, out, err) in zip(runs, results):
            self.assertEqual(status, 0, err[max(0, err.find("==ERROR")):][:4000])
            self.assertNotIn("verifier", err)
            # Every unmount asked ran to its end: the exit's own writes no line.
            self.assertEqual(err.count("VexoUnmount BEGIN"), unmounts, script)

    def test_init_and_unmount_asked_during_the_exit_are_refused(self):
        # The exit's unmount thread makes a handle on the exiting thread; the hook runs there
        # first, with the exit begun.
        script = "\n".join(UNMOUNTED + [
            "def during_exit():",
            "    for name, call in [('init', lambda: vexo.init(u'', False)), ('unmountMedia', vexo.unmountMedia)]:",
            "        try:",
            "            call()",
            "            print name, 'started'",
            "        except RuntimeError as error:",
            "            print name, 'refused:', str(error).strip()",
            "hook = pytorvtest.Drive().before_next_handle(during_exit)",
        ])
        with pytorvtest.fresh_root(driver=True) as root:
            status, out, err = pytorvtest.run_python(["-c", script], root, self.child_environment())
            self.assertEqual(status, 0, err)
            self.assertEqual(out.splitlines(), ["init refused: A system shutdown is in progress.",
                                                "unmountMedia refused: A system shutdown is in progress."])
            self.assertNotIn("verifier", err)
            status, out, err = pytorvtest.run_python(["-c", "import pytorv"], root)
            self.assertEqual(status, 0, err)

    @staticmethod
    def child_environment():
        """A child interpreter's additions: the fixture importable."""
        tests = os.path.dirname(os.path.abspath(__file__))
        return {"PYTHONPATH": os.pathsep.join([tests, os.environ["PYTHONPATH"]])}

    def test_without_the_product_the_mount_reports_the_driver_missing(self):
        script = "\n".join([
            "import threading, pytorv",
            "done, texts = threading.Event(), []",
            "vexo = pytorv.Vexo()",
            "vexo.setOnMountError(lambda text: (texts.append(text), done.set()))",
            "vexo.init(u'', False)",
            "done.wait(60)",
            "print repr(texts)",
        ])
        with pytorvtest.fresh_root(driver=True, product=False) as root:
            status, out, err = pytorvtest.run_python(["-c", script], root)
            self.assertEqual(status, 0, err)
            self.assertIn("[u'A volume has been accessed for which a file system driver is required", out)
            self.assertNotIn("verifier", err)


if __name__ == "__main__":
    unittest.main()
