import unittest

import pytorv


class ModuleTest(unittest.TestCase):
    def test_imports(self):
        self.assertTrue(hasattr(pytorv, "__name__"))


if __name__ == "__main__":
    unittest.main()
