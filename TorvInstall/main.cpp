// The program's entry: the command line after the program's own name chooses the direction.
#include "tinst.h"

namespace {

constexpr WCHAR UninstallSwitch[] = u"--uninstall";

// The command line without the program's name and the blanks after it, as WinMain gets it.
LPCWSTR TinstArguments() {
    LPCWSTR line = GetCommandLineW();
    BOOL quoted = FALSE;
    for (; *line && (quoted || (*line != u' ' && *line != u'\t')); line++)
        if (*line == u'"') quoted = !quoted;
    while (*line == u' ' || *line == u'\t') line++;
    return line;
}

// Compared over the switch's characters; a shorter line differs at its NUL.
BOOL TinstAsksUninstall(LPCWSTR Arguments) {
    for (SIZE_T i = 0; UninstallSwitch[i]; i++)
        if (Arguments[i] != UninstallSwitch[i]) return FALSE;
    return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int wmain(int, WCHAR**) {
    return (int)(TinstAsksUninstall(TinstArguments()) ? TinstUninstall() : TinstInstall());
}
