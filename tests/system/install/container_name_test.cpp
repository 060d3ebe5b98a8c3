// ContainerNameFromEnumerated: the provider here only ever enumerates "\\.\PROFILE\<name>", so
// the other forms a provider may give are checked as a table.
#include <gtest/gtest.h>

#include <platform_host.h>

#include "Install.h"

namespace {

struct NameCase {
    const char16_t* enumerated;
    const char16_t* container;
};

TEST(ContainerNameFromEnumerated, EveryFormGivesItsName) {
    const NameCase cases[] = {
        {u"\\\\.\\REGISTRY\\abc", u"abc"},
        {u"x\\\\.\\REGISTRY\\a\\b\\c\\d", u"d"},        // the registry form wins over the count
        {u"\\\\.\\X\\abcdefgh.000\\", u"abcdefgh"},     // five backslashes
        {u"\\\\.\\X\\Y\\abcdefgh.000\\", u"abcdefgh"},  // six
        {u"C:\\d\\abcdefgh.000\\", u"abcdefgh"},        // three
        {u"C:\\d\\abc.d.e\\", u"abc"},                  // up to the first dot
        {u"C:\\d\\abcdefgh\\", u""},                    // three, no dot: skipped
        {u"C:\\d\\.000\\", u""},                        // nothing before the dot
        {u"\\\\.\\X\\abc", u"abc"},                     // four
        {u"\\\\.\\PROFILE\\Иванов-1", u"Иванов-1"},     // this provider's form (four)
        {u"a\\b", u"b"},                                // one
        {u"a\\b\\", u""},                               // two, nothing after the last
        {u"plain-name.000", u"plain-name.000"},         // none: whole
        {u"", u""},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(std::u16string(ContainerNameFromEnumerated(CString(c.enumerated))),
                  std::u16string(c.container))
            << platform::Utf8FromWide(c.enumerated);
}

}  // namespace
