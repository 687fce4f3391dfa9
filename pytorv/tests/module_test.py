"""The module as an application meets it: its import joins the machine, the enum and the class
Vexo with its process-wide state, the methods' argument checks and the errors they raise."""
import os
import re
import shutil
import sys
import tempfile
import unittest

import pytorvtest

pytorvtest.enter_machine()

import pytorv  # noqa: E402


class ImportTest(unittest.TestCase):
    """An interpreter without a machine to join cannot import the module."""

    def test_import_without_machine_names_root(self):
        parent = tempfile.mkdtemp(prefix="pytorv-")
        try:
            missing = os.path.join(parent, "none")
            cases = [(None, "\"\""), (missing, missing)]
            for root, named in cases:
                status, out, err = pytorvtest.run_python(["-c", "import pytorv"], root)
                self.assertNotEqual(status, 0, err)
                self.assertIn("ImportError", err)
                self.assertIn(named, err)
                self.assertIn("NTMACHINE_ROOT", err)
        finally:
            shutil.rmtree(parent)

    def test_second_process_on_a_booted_root_is_refused(self):
        status, out, err = pytorvtest.run_python(["-c", "import pytorv"], os.environ["NTMACHINE_ROOT"])
        self.assertNotEqual(status, 0)
        self.assertIn("ImportError", err)


class ExitTest(unittest.TestCase):
    """The binding's exit hook runs before the interpreter finalises; the machine goes last."""

    def test_after_the_exit_hook_nothing_mounts_and_the_machine_shuts_down_clean(self):
        script = "\n".join([
            "import atexit, pytorv",
            "vexo = pytorv.Vexo()",
            "vexo.setOnGetVolumeLabel(lambda: u'label')",
            "atexit._run_exitfuncs()",
            "try:",
            "    vexo.init(u'', False)",
            "except RuntimeError as error:",
            "    print 'refused', error",
            "print vexo.isUnmounted()",
        ])
        with pytorvtest.fresh_root() as root:
            status, out, err = pytorvtest.run_python(["-c", script], root)
            self.assertEqual(status, 0, err)
            self.assertIn("refused", out)
            self.assertIn("False", out)
            self.assertNotIn("verifier", err)
            # The root was let go: another interpreter joins it.
            status, out, err = pytorvtest.run_python(["-c", "import pytorv"], root)
            self.assertEqual(status, 0, err)


class VexoTest(unittest.TestCase):
    def test_enum_values(self):
        expected = {"added": 1, "removed": 2, "modified": 3, "metaDataModified": 4,
                    "allocationSizeModified": 5, "modifiedNotInvalidate": 6}
        for name, value in expected.items():
            self.assertEqual(int(getattr(pytorv.notifyFileAction, name)), value, name)

    def test_unmount_without_init_logs_and_sets_flag_for_every_object(self):
        plain, named = pytorv.Vexo(), pytorv.Vexo("ignored")
        self.assertFalse(named.isUnmounted())
        plain.unmountMedia()
        self.assertTrue(pytorvtest.wait_until(named.isUnmounted))
        output = pytorvtest.Drive().debug_output()
        self.assertRegexpMatches(output, r"\[ULMPYVEXO\] \[[0-9a-f]+\] VexoUnmount BEGIN\n")
        # init clears the flag again for the next mount.
        plain.init(u"", False)
        self.assertFalse(named.isUnmounted())

    def test_arguments_are_checked(self):
        vexo = pytorv.Vexo()
        cases = [
            (lambda: vexo.notifyDirectoryChange(u"\\a.txt", 1), TypeError),
            (lambda: vexo.init(5, False), TypeError),
            (lambda: vexo.init("caf\xe9", False), UnicodeDecodeError),
            (lambda: vexo.setMaxWorkerThread("3"), TypeError),
        ]
        for call, error in cases:
            self.assertRaises(error, call)
        with self.assertRaises(TypeError) as raised:
            vexo.notifyDirectoryChange(u"\\a.txt", 1)
        self.assertEqual(type(raised.exception).__name__, "ArgumentError")

    def test_api_refusals_raise_runtime_error(self):
        vexo = pytorv.Vexo()
        cases = [(lambda: vexo.notifyDirectoryChange(u"\\a.txt", pytorv.notifyFileAction.added),
                  "Storage is Not Active"),
                 (lambda: vexo.setMaxFileSize(-1), "parameter is incorrect")]
        for call, text in cases:
            with self.assertRaises(RuntimeError) as raised:
                call()
            self.assertIn(text, str(raised.exception))
        vexo.setMaxFileSize(5 << 30)  # kept for the next mount

    def test_setters_take_any_object(self):
        vexo = pytorv.Vexo()
        for setter in ("setOnMount", "setOnMountError", "setOnUnmount", "setOnGetVolumeLabel",
                       "setEnumerateDirectory", "setGetFileInfo", "setCreateFile", "setOpenFile", "setCloseFile",
                       "setReadFile", "setWriteFile", "setDeleteFile", "setCanFileBeDeleted",
                       "setRenameOrMoveFile", "setEndOfFile", "setGetVolumeId"):
            getattr(vexo, setter)(42)
            getattr(vexo, setter)(None)


if __name__ == "__main__":
    unittest.main()
