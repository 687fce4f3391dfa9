// Names as file systems see them: the components of a path and the match of a name against
// a search expression. Expressions carry the DOS wildcards that the Win32 layer makes of its
// patterns: '>' (DOS ?) takes one character but none at a dot or at the end, '"' (DOS .)
// takes a dot or the end, and '<' (DOS *) takes any run that does not swallow the name's
// last dot.
#include <ntos.h>

#include <vector>

namespace {

constexpr WCHAR FsRtlpDosStar = u'<';
constexpr WCHAR FsRtlpDosQm = u'>';
constexpr WCHAR FsRtlpDosDot = u'"';

USHORT FsRtlpChars(PCUNICODE_STRING String) { return String->Length / sizeof(WCHAR); }

// The name, folded to upper case when the match ignores case.
struct FSRTLP_NAME {
    std::vector<WCHAR> Chars;
    USHORT LastDot;  // index of the last dot, or the length when there is none
};

FSRTLP_NAME FsRtlpFoldName(PCUNICODE_STRING Name, BOOLEAN IgnoreCase, const WCHAR* UpcaseTable) {
    FSRTLP_NAME name{std::vector<WCHAR>(Name->Buffer, Name->Buffer + FsRtlpChars(Name)), FsRtlpChars(Name)};
    for (USHORT i = 0; i < name.Chars.size(); i++) {
        if (IgnoreCase) name.Chars[i] = UpcaseTable[name.Chars[i]];
        if (name.Chars[i] == u'.') name.LastDot = i;
    }
    return name;
}

// Whether the expression from E on matches the name from N on. Each state (E, N) is settled
// once; Seen holds 0 unknown, 1 no, 2 yes.
class FSRTLP_MATCHER {
public:
    FSRTLP_MATCHER(PCUNICODE_STRING Expression, const FSRTLP_NAME& Name)
        : Expression_(Expression->Buffer), ExpressionLength_(FsRtlpChars(Expression)), Name_(Name),
          Seen_((size_t)(ExpressionLength_ + 1) * (Name.Chars.size() + 1)) {}

    BOOLEAN Matches(USHORT E, USHORT N) {
        UCHAR& seen = Seen_[(size_t)E * (Name_.Chars.size() + 1) + N];
        if (!seen) seen = Step(E, N) ? 2 : 1;
        return seen == 2;
    }

private:
    BOOLEAN Step(USHORT E, USHORT N) {
        USHORT length = (USHORT)Name_.Chars.size();
        if (E == ExpressionLength_) return N == length;
        BOOLEAN more = N < length;
        WCHAR at = more ? Name_.Chars[N] : 0;
        switch (Expression_[E]) {
        case u'*':
            return Matches(E + 1, N) || (more && Matches(E, N + 1));
        case u'?':
            return more && Matches(E + 1, N + 1);
        case FsRtlpDosStar:
            return Matches(E + 1, N) || (more && N != Name_.LastDot && Matches(E, N + 1));
        case FsRtlpDosQm:
            if (!more || at == u'.') return Matches(E + 1, N);
            return Matches(E + 1, N + 1);
        case FsRtlpDosDot:
            if (!more) return Matches(E + 1, N);
            return at == u'.' && Matches(E + 1, N + 1);
        default:
            return more && at == Expression_[E] && Matches(E + 1, N + 1);
        }
    }

    const WCHAR* Expression_;
    USHORT ExpressionLength_;
    const FSRTLP_NAME& Name_;
    std::vector<UCHAR> Seen_;
};

}  // namespace

VOID FsRtlDissectName(UNICODE_STRING Path, PUNICODE_STRING FirstName, PUNICODE_STRING RemainingName) {
    *FirstName = {};
    *RemainingName = {};
    USHORT length = FsRtlpChars(&Path);
    if (length == 0) return;
    USHORT first = Path.Buffer[0] == u'\\' ? 1 : 0;
    USHORT end = first;
    while (end < length && Path.Buffer[end] != u'\\') end++;
    FirstName->Buffer = Path.Buffer + first;
    FirstName->Length = FirstName->MaximumLength = (USHORT)((end - first) * sizeof(WCHAR));
    if (end + 1 >= length) return;
    RemainingName->Buffer = Path.Buffer + end + 1;
    RemainingName->Length = RemainingName->MaximumLength = (USHORT)((length - end - 1) * sizeof(WCHAR));
}

BOOLEAN FsRtlDoesNameContainWildCards(PUNICODE_STRING Name) {
    for (USHORT i = FsRtlpChars(Name); i > 0; i--) {
        WCHAR c = Name->Buffer[i - 1];
        if (c == u'\\') return FALSE;  // only the last component counts
        if (c == u'*' || c == u'?' || c == FsRtlpDosStar || c == FsRtlpDosQm || c == FsRtlpDosDot) return TRUE;
    }
    return FALSE;
}

BOOLEAN FsRtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name, BOOLEAN IgnoreCase,
                                PWCH UpcaseTable) {
    // An empty name matches only an empty expression.
    if (Name->Length == 0 || Expression->Length == 0) return Name->Length == Expression->Length;
    FSRTLP_NAME name = FsRtlpFoldName(Name, IgnoreCase, UpcaseTable ? UpcaseTable : RtlpUpcaseTable());
    FSRTLP_MATCHER matcher(Expression, name);
    return matcher.Matches(0, 0);
}

// The run-time library's name for the same match, which user-mode file systems list by.
BOOLEAN RtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name, BOOLEAN IgnoreCase,
                              PWCH UpcaseTable) {
    return FsRtlIsNameInExpression(Expression, Name, IgnoreCase, UpcaseTable);
}
