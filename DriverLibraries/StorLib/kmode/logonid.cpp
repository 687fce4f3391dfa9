// Logon ids: of the current subject, and of the process that issued a request.
#include "storlibp.h"

NTSTATUS GetCurrentLogonId(PLUID LogonId) {
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    NTSTATUS status = SeQueryAuthenticationIdToken(SeQuerySubjectContextToken(&subject), LogonId);
    SeReleaseSubjectContext(&subject);
    return status;
}

// A request of no process, or of a process without a primary token, belongs to logon 0:0.
NTSTATUS GetRequestorLogonId(PIRP Irp, PLUID LogonId) {
    LogonId->LowPart = 0;
    LogonId->HighPart = 0;
    PEPROCESS process = IoGetRequestorProcess(Irp);
    if (process == NULL) return STATUS_SUCCESS;
    PACCESS_TOKEN token = PsReferencePrimaryToken(process);
    if (token == NULL) return STATUS_SUCCESS;

    NTSTATUS status = SeQueryAuthenticationIdToken(token, LogonId);
    if (!NT_SUCCESS(status)) {
        LogonId->LowPart = 0;
        LogonId->HighPart = 0;
    }
    // Windows 2000 has no PsDereferencePrimaryToken.
    if (StorLibIsWindowsXpOrLater()) {
        PsDereferencePrimaryToken(token);
    } else {
        ObfDereferenceObject(token);
    }
    return status;
}
