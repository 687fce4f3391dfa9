// The system's default language, as Windows keeps it in the registry.
#include "basep.h"

namespace {

constexpr const char16_t* BaseLanguageKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
constexpr LANGID BaseEnglish = 0x0409;

}  // namespace

// Reads the registry text as hexadecimal, either case: "0409" goes 0, 4, 0x40, 0x409. Any other
// character gives English.
LANGID GetSystemDefaultLangID(void) {
    std::u16string text = BaseQueryMachineText(BaseLanguageKey, u"Default");
    // Four hex digits fill the 16-bit LANGID; a fifth would push the first out in the cast below.
    if (text.empty() || text.size() > 4) return BaseEnglish;
    LANGID language = 0;
    for (WCHAR c : text) {
        int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (digit < 0) return BaseEnglish;
        language = (LANGID)(language * 16 + digit);
    }
    return language;
}
