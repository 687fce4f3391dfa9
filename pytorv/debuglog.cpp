// The binding's debugger output: the caller's text formatted first, then put behind the
// binding's prefix as an argument, so no outside text is ever read as a format. Both forms
// are cut to their buffers.
#include "pyvexo.h"

#include <cstdarg>
#include <cstdio>

#include <winuser.h>

namespace bp = boost::python;

VOID DebugLogW(PCWSTR Format, ...) {
    WCHAR text[1024];
    va_list arguments;
    va_start(arguments, Format);
    wvsprintfW(text, Format, arguments);
    va_end(arguments);
    WCHAR line[1024];  // the formatter cuts its output to 1024 characters
    wsprintfW(line, u"[ULMPYVEXO] [%x] %s\n", GetCurrentThreadId(), text);
    OutputDebugStringW(line);
}

VOID DebugLogA(PCSTR Format, ...) {
    CHAR text[2048];
    va_list arguments;
    va_start(arguments, Format);
    vsnprintf(text, sizeof(text), Format, arguments);
    va_end(arguments);
    CHAR line[sizeof(text) + 32];
    snprintf(line, sizeof(line), "[ULMPYVEXO] [%lx] %s\n", (unsigned long)GetCurrentThreadId(), text);
    OutputDebugStringA(line);
}

std::string PyFormatError() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text;
    try {
        bp::object module = bp::import("traceback");
        bp::object lines =
            traceback ? module.attr("format_exception")(bp::object(bp::handle<>(bp::borrowed(type))),
                                                        bp::object(bp::handle<>(bp::allow_null(bp::borrowed(value)))),
                                                        bp::object(bp::handle<>(bp::borrowed(traceback))))
                      : module.attr("format_exception_only")(
                            bp::object(bp::handle<>(bp::borrowed(type))),
                            bp::object(bp::handle<>(bp::allow_null(bp::borrowed(value)))));
        text = bp::extract<std::string>(bp::str("\n").join(lines));
    } catch (const bp::error_already_set&) {
        PyErr_Clear();
        text = "(the traceback could not be formatted)";
    }
    PyErr_Restore(type, value, traceback);
    return text;
}

VOID PyLogError(PCWSTR Operation) {
    DebugLogW(u"error_already_set Exception (%s)", Operation);
    if (PyErr_Occurred()) DebugLogA("%s", PyFormatError().c_str());
    PyErr_Clear();
}
