// What the handlers share: the reply dictionaries and the report of a failure they catch.
#include "pyhandlers.h"

namespace bp = boost::python;

bp::dict PyReplyDict(const bp::object& Reply) {
    if (!PyDict_Check(Reply.ptr())) {
        PyErr_SetString(PyExc_TypeError, "the callback's reply must be a dict");
        bp::throw_error_already_set();
    }
    return bp::dict(Reply);
}

BOOL PyDictHas(const bp::dict& Reply, const char* Key) { return Reply.has_key(Key); }

bp::object PyBool(BOOL Value) { return bp::object(Value != FALSE); }

VOID PyLogCaught(PCWSTR Operation, PCWSTR Unhandled) {
    try {
        throw;
    } catch (const bp::error_already_set&) {
        PyLogError(Operation);
    } catch (...) {
        DebugLogW(u"%s", Unhandled);
        PyErr_Clear();
    }
}
