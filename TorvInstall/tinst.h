// TorvInstall: the window-less program that installs or removes the product's driver package
// from the cabinet beside it. What its entry and its two runs share.
#pragma once

#include <windows.h>

// The product whose package this program carries, as the Python binding initialises it.
#define TINST_PRODUCT_ID "E53409E7-61ED-4ACC-A833-7132AAC4EC06"

// An uninstallation that has not ended by then is abandoned.
#define TINST_UNINSTALL_WAIT_MS 10000

// A failed installation's exit code carries this beside the restarts its undoing left: the
// bus's bit, which the program never installs, so a failure never reads as success.
#define TINST_INSTALL_FAILED 0x1

// Each answers the program's exit code: the reboot flags, with TINST_INSTALL_FAILED for a
// failed installation, or 1 for a failed uninstallation.
DWORD TinstInstall();
DWORD TinstUninstall();
