// Names: a path's first component and the rest, which names carry wildcards, and names
// matched against expressions with the DOS wildcards ('<' DOS *, '>' DOS ?, '"' DOS .) in
// the forms the Win32 layer makes of its patterns.
#include "fsrtltest.h"

#include <vector>

namespace {

struct EXPRESSION_CASE {
    std::u16string Expression;
    std::u16string Name;
    BOOLEAN IgnoreCase;
    BOOLEAN Expected;
};

const EXPRESSION_CASE ExpressionCases[] = {
    {u"*", u"anything.txt", TRUE, TRUE},
    {u"*.TXT", u"notes.txt", TRUE, TRUE},
    {u"*.TXT", u"notes.txt", FALSE, FALSE},
    {u"*.txt", u"notes.TXT", FALSE, FALSE},
    {u"A?C", u"abc", TRUE, TRUE},
    {u"A?C", u"ac", TRUE, FALSE},
    {u"*A", u"bbba", TRUE, TRUE},
    {u"*A", u"bbb", TRUE, FALSE},
    {u"*", u"", TRUE, FALSE},  // an empty name matches nothing but an empty expression
    {u"", u"", TRUE, TRUE},
    // "*.*": every name, with an extension or without one.
    {u"<\"*", u"readme", TRUE, TRUE},
    {u"<\"*", u"archive.tar.gz", TRUE, TRUE},
    // "*.": only names without an extension.
    {u"<\"", u"readme", TRUE, TRUE},
    {u"<\"", u"readme.txt", TRUE, FALSE},
    // "*.txt": the DOS star may take dots, but not the last one.
    {u"<.TXT", u"a.b.txt", TRUE, TRUE},
    {u"<.TXT", u"a.txt.bak", TRUE, FALSE},
    // "????????.???": up to eight characters, a dot or none, up to three.
    {u">>>>>>>>\">>>", u"abc.txt", TRUE, TRUE},
    {u">>>>>>>>\">>>", u"abc", TRUE, TRUE},
    {u">>>>>>>>\">>>", u"abcdefgh.txt", TRUE, TRUE},
    {u">>>>>>>>\">>>", u"abcdefghi.txt", TRUE, FALSE},
    {u">>>>>>>>\">>>", u"abc.text", TRUE, FALSE},
    {u"A>", u"a", TRUE, TRUE},
    {u"A>", u"ab", TRUE, TRUE},
    {u"A>", u"abc", TRUE, FALSE},
    {u"A>.C", u"a.c", TRUE, TRUE},  // the DOS ? takes nothing at a dot
    {u"A?.C", u"a.c", TRUE, FALSE},
    {u"A\"B", u"a.b", TRUE, TRUE},
    {u"A\"B", u"ab", TRUE, FALSE},
    {u"\u00c4*", u"\u00e4rger.txt", TRUE, TRUE},  // up-case beyond ASCII
    {u"\u0416*", u"\u0436\u0443\u043a", TRUE, TRUE},
};

class ExpressionTest : public ::testing::TestWithParam<EXPRESSION_CASE> {};

struct DISSECT_CASE {
    std::u16string Path;
    std::u16string First;
    std::u16string Remaining;
};

std::u16string Text(const UNICODE_STRING& String) {
    if (!String.Buffer) return {};
    return std::u16string(String.Buffer, String.Length / sizeof(WCHAR));
}

}  // namespace

TEST_P(ExpressionTest, MatchesAsWindows) {
    const EXPRESSION_CASE& c = GetParam();
    UNICODE_STRING expression = FsTestString(c.Expression);
    UNICODE_STRING name = FsTestString(c.Name);
    EXPECT_EQ(FsRtlIsNameInExpression(&expression, &name, c.IgnoreCase, NULL), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Documented, ExpressionTest, ::testing::ValuesIn(ExpressionCases));

TEST(NameExpression, TheCallersUpcaseTableFoldsTheName) {
    std::vector<WCHAR> identity(0x10000);
    for (ULONG unit = 0; unit < identity.size(); unit++) identity[unit] = (WCHAR)unit;
    std::u16string expressionText = u"ABC", nameText = u"abc";
    UNICODE_STRING expression = FsTestString(expressionText), name = FsTestString(nameText);
    EXPECT_FALSE(FsRtlIsNameInExpression(&expression, &name, TRUE, identity.data()));
    EXPECT_TRUE(FsRtlIsNameInExpression(&expression, &name, TRUE, (PWCH)RtlpUpcaseTable()));
}

TEST(NameExpression, TheUpcaseTableIsRtlsMapping) {
    const WCHAR* table = RtlpUpcaseTable();
    for (ULONG unit = 0; unit < 0x10000; unit++) ASSERT_EQ(table[unit], RtlUpcaseUnicodeChar((WCHAR)unit)) << unit;
    EXPECT_EQ(table[u'a'], u'A');
    EXPECT_EQ(table[u'\u00df'], u'\u00df');  // ß has no single-unit upper case
}

TEST(NameExpression, LongNamesWithManyStarsEnd) {
    std::u16string expressionText = u"*A*A*A*A*A*A*A*A*B", nameText(255, u'a');
    UNICODE_STRING expression = FsTestString(expressionText), name = FsTestString(nameText);
    EXPECT_FALSE(FsRtlIsNameInExpression(&expression, &name, TRUE, NULL));
}

TEST(NameDissect, SplitsTheFirstComponentOff) {
    const DISSECT_CASE cases[] = {
        {u"\\dir\\sub\\file", u"dir", u"sub\\file"},
        {u"dir\\file", u"dir", u"file"},
        {u"\\file", u"file", u""},
        {u"dir\\", u"dir", u""},
        {u"", u"", u""},
        {u"\\\\file", u"", u"file"},
    };
    for (const DISSECT_CASE& c : cases) {
        UNICODE_STRING first, remaining;
        FsRtlDissectName(FsTestString(c.Path), &first, &remaining);
        EXPECT_EQ(Text(first), c.First) << std::string(c.Path.begin(), c.Path.end());
        EXPECT_EQ(Text(remaining), c.Remaining);
    }
}

TEST(NameWildCards, OnlyTheLastComponentCounts) {
    const std::pair<std::u16string, BOOLEAN> cases[] = {
        {u"plain.txt", FALSE}, {u"a*c", TRUE},  {u"a?c", TRUE},  {u"a<c", TRUE},
        {u"a>c", TRUE},        {u"a\"c", TRUE}, {u"dir*\\file", FALSE}, {u"dir\\f?le", TRUE},
    };
    for (const auto& c : cases) {
        UNICODE_STRING name = FsTestString(c.first);
        EXPECT_EQ(FsRtlDoesNameContainWildCards(&name), c.second) << std::string(c.first.begin(), c.first.end());
    }
}
