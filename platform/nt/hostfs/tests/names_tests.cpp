// Names never reach outside the root's C: folder: components Windows forbids, "." and
// "..", and host symbolic links (never followed, never listed) are refused.
#include "hostfstest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

// Sends names through the volume's create path and then looks at the host's own files to see that
// nothing got past it. The host side is reached with plain POSIX calls outside Run: root_ is the
// directory around the C: folder, and HostPath gives a path inside that folder. A refusal is thus
// checked twice, by the status returned and by what is on the host afterwards.
class HostFsNamesTest : public HostFsTest {};

TEST_F(HostFsNamesTest, EscapesAndForbiddenNamesAreInvalid) {
    // The literal with \x01 is split because the b would otherwise be read as another hex digit.
    // The last name has 256 characters, one more than the 255 the volume reports as its longest
    // component.
    const std::u16string names[] = {
        u"\\..",           u"\\..\\outside",      u"\\sub\\..\\..\\outside", u"\\.",
        u"\\sub\\.\\x",    u"\\a<b",              u"\\a>b",                  u"\\a:b",
        u"\\a\"b",         u"\\a|b",              u"\\a?b",                  u"\\a*b",
        u"\\a/b",          u"\\a\x01" u"b",       u"\\trailing.",            u"\\trailing ",
        u"\\sub\\\\x",     u"\\" + std::u16string(256, u'n'),
    };
    Run([&] {
        TEST_OPEN sub(volume_);
        TEST_CREATE mkdir;
        mkdir.Disposition = FILE_CREATE;
        mkdir.Options = FILE_DIRECTORY_FILE;
        // \sub must exist, so that the names below it fail for their form and not for a missing
        // path. It is also the directory for the relative opens.
        ASSERT_EQ(sub.Create(u"\\sub", mkdir), STATUS_SUCCESS);
        for (const std::u16string& name : names) {
            SCOPED_TRACE(std::string(name.begin(), name.end()));
            TEST_OPEN open(volume_);
            TEST_CREATE args;
            // This disposition creates what is absent, so a name that slipped through would leave
            // a file behind.
            args.Disposition = FILE_OPEN_IF;
            EXPECT_EQ(open.Create(name, args), STATUS_OBJECT_NAME_INVALID);
            TEST_OPEN relative(volume_);
            // Only names of one component are tried again relative to \sub: "\a<b" becomes "a<b",
            // while "\sub\.\x" is skipped.
            if (name.size() > 1 && name.find(u'\\', 1) == std::u16string::npos) {
                EXPECT_EQ(relative.Create(name.substr(1), args, &sub), STATUS_OBJECT_NAME_INVALID);
            }
        }
    });
    struct stat st;
    // Both escaping names, taken literally, would end here, one level above the C: folder.
    EXPECT_NE(stat((root_ + "/outside").c_str(), &st), 0) << "nothing was made outside the C: folder";
}

TEST_F(HostFsNamesTest, HostSymbolicLinksAreNeverFollowed) {
    std::string outside = root_ + "/secret";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    FILE* secret = fopen((outside + "/data").c_str(), "w");
    ASSERT_NE(secret, nullptr);
    fputs("secret", secret);
    fclose(secret);
    ASSERT_EQ(symlink(outside.c_str(), HostPath("dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/data").c_str(), HostPath("filelink").c_str()), 0);
    Run([&] {
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        // The link itself, a path through it, the same path in another case, and a link to a file.
        for (const char16_t* name : {u"\\dirlink", u"\\dirlink\\data", u"\\DIRLINK\\data", u"\\filelink"}) {
            SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
            TEST_OPEN open(volume_);
            EXPECT_NE(open.Create(name, args), STATUS_SUCCESS);
        }
        // Nor replaced through: an overwrite of the link's name does not reach its target.
        TEST_OPEN overwrite(volume_);
        args.Disposition = FILE_OVERWRITE_IF;
        EXPECT_NE(overwrite.Create(u"\\filelink", args), STATUS_SUCCESS);
        // Nor listed.
        TEST_OPEN root(volume_);
        args.Disposition = FILE_OPEN;
        ASSERT_EQ(root.Create(u"\\", args), STATUS_SUCCESS);
        std::vector<UCHAR> buffer;
        ASSERT_EQ(root.List(FileNamesInformation, 4096, NULL, 0, &buffer), STATUS_SUCCESS);
        for (const std::u16string& name : TestListedNames(FileNamesInformation, buffer)) {
            EXPECT_TRUE(name != u"dirlink" && name != u"filelink");
        }
    });
    // Zero-filled and longer than the 6 bytes expected, so the text is terminated for the
    // comparison and added data would show in the count.
    char data[16] = {};
    FILE* check = fopen((outside + "/data").c_str(), "r");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(fread(data, 1, sizeof(data), check), 6u);
    fclose(check);
    EXPECT_STREQ(data, "secret");
    unlink(HostPath("dirlink").c_str());
    unlink(HostPath("filelink").c_str());
}
