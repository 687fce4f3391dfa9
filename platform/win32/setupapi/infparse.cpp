// The INF syntax: [section] headers, "key = field, field" lines and lines of fields alone,
// ';' comments outside quotes, '\' continuing a line, "quoted" fields ("" for a quote), and
// %key% replaced from the [Strings] section (%% for a percent sign).
#include <algorithm>

#include "setupp.h"

namespace {

// Turns INF text into sections of keyed lines in three passes. SetupapipLines drops comments and
// joins continued lines, keeping the number of the line where each began; SetupapipSplit cuts such
// a line into key and fields; and SetupapipReplaceStrings fills in %key%. SetupapipParseInf drives
// them, and replaces strings only after the whole text is read, so [Strings] may stand anywhere in
// the file.
struct SETUPAPIP_RAW_LINE {
    std::u16string Text;
    UINT Number;
};

std::u16string_view SetupapipTrim(std::u16string_view Text) {
    while (!Text.empty() && (Text.front() == u' ' || Text.front() == u'\t')) Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == u' ' || Text.back() == u'\t' || Text.back() == u'\r')) {
        Text.remove_suffix(1);
    }
    return Text;
}

// The text's lines, comments dropped and continuations joined.
std::vector<SETUPAPIP_RAW_LINE> SetupapipLines(std::u16string_view Text) {
    std::vector<SETUPAPIP_RAW_LINE> lines;
    std::u16string pending;
    UINT number = 0, start = 0;
    while (!Text.empty()) {
        SIZE_T end = Text.find(u'\n');
        std::u16string_view line = Text.substr(0, end);
        Text.remove_prefix(end == Text.npos ? Text.size() : end + 1);
        number++;
        // Quoting starts afresh on each physical line, so an unclosed quote hides a ';' only to
        // the end of its own line.
        BOOLEAN quoted = FALSE;
        SIZE_T cut = line.size();
        for (SIZE_T i = 0; i < line.size(); i++) {
            if (line[i] == u'"') quoted = !quoted;
            if (line[i] == u';' && !quoted) {
                cut = i;
                break;
            }
        }
        std::u16string_view kept = SetupapipTrim(line.substr(0, cut));
        if (pending.empty()) start = number;
        // Tested after the comment is cut and the blanks trimmed, so a '\' followed by a comment
        // still continues the line.
        if (!kept.empty() && kept.back() == u'\\') {
            pending.append(kept.substr(0, kept.size() - 1));
            continue;
        }
        pending.append(kept);
        if (!SetupapipTrim(pending).empty()) lines.push_back({pending, start});
        pending.clear();
    }
    // A text that ends in a continued line still gives up what was gathered.
    if (!SetupapipTrim(pending).empty()) lines.push_back({pending, start});
    return lines;
}

// Splits at the '=' and ',' outside quotes; a field's quotes are taken off.
VOID SetupapipSplit(std::u16string_view Text, SETUPAPIP_INF_LINE* Line) {
    std::u16string field;
    BOOLEAN quoted = FALSE;
    auto finish = [&]() {
        Line->Fields.push_back(std::u16string(SetupapipTrim(field)));
        field.clear();
    };
    for (SIZE_T i = 0; i < Text.size(); i++) {
        char16_t c = Text[i];
        if (c == u'"') {
            // Inside quotes a doubled quote stands for one: "a ""b""" becomes a "b". The second
            // quote is skipped so that it does not end the quoting.
            if (quoted && i + 1 < Text.size() && Text[i + 1] == u'"') {
                field.push_back(u'"');
                i++;
            } else {
                quoted = !quoted;
            }
        } else if (c == u'=' && !quoted && !Line->HasKey && Line->Fields.empty()) {
            Line->Key = SetupapipTrim(field);
            Line->HasKey = TRUE;
            field.clear();
        } else if (c == u',' && !quoted) {
            finish();
        } else {
            field.push_back(c);
        }
    }
    // The last field has no comma after it. This also gives "key =" one empty field, so Fields is
    // never empty.
    finish();
}

// Inserted text is not scanned again, so a value holding a '%' is not expanded further. A '%'
// without a partner is copied as it is.
std::u16string SetupapipReplaceStrings(const std::u16string& Text, const SETUPAPIP_INF_SECTION* Strings) {
    std::u16string result;
    for (SIZE_T i = 0; i < Text.size(); i++) {
        SIZE_T close = Text[i] == u'%' ? Text.find(u'%', i + 1) : Text.npos;
        if (close == Text.npos) {
            result.push_back(Text[i]);
            continue;
        }
        std::u16string_view key(Text.data() + i + 1, close - i - 1);
        const SETUPAPIP_INF_LINE* found = NULL;
        // The loop runs to the end, so the last of several entries with the same key wins.
        for (SIZE_T line = 0; Strings && line < Strings->Lines.size(); line++) {
            const SETUPAPIP_INF_LINE& entry = Strings->Lines[line];
            if (entry.HasKey && SetupapipSameText(entry.Key, key)) found = &entry;
        }
        if (key.empty())
            result.push_back(u'%');
        else if (found && !found->Fields.empty())
            result.append(found->Fields[0]);
        else
            result.append(Text, i, close - i + 1);  // an unknown key stays as written
        i = close;
    }
    return result;
}

}  // namespace

// Upcases one UTF-16 unit at a time, so texts of different lengths never match.
BOOLEAN SetupapipSameText(std::u16string_view Text1, std::u16string_view Text2) {
    if (Text1.size() != Text2.size()) return FALSE;
    for (SIZE_T i = 0; i < Text1.size(); i++) {
        if (RtlUpcaseUnicodeChar(Text1[i]) != RtlUpcaseUnicodeChar(Text2[i])) return FALSE;
    }
    return TRUE;
}

BOOLEAN SetupapipParseInf(std::u16string_view Text, SETUPAPIP_INF* Inf, PUINT ErrorLine) {
    for (const SETUPAPIP_RAW_LINE& raw : SetupapipLines(Text)) {
        std::u16string_view line = SetupapipTrim(raw.Text);
        // The line has a first character, because SetupapipLines drops blank ones.
        if (line.front() == u'[') {
            SIZE_T close = line.find(u']');
            if (close == line.npos) {
                *ErrorLine = raw.Number;
                return FALSE;
            }
            // A section named again goes on where it left off, as Windows merges them.
            std::u16string name(SetupapipTrim(line.substr(1, close - 1)));
            auto same = [&](const SETUPAPIP_INF_SECTION& section) { return SetupapipSameText(section.Name, name); };
            auto existing = std::find_if(Inf->Sections.begin(), Inf->Sections.end(), same);
            if (existing == Inf->Sections.end()) {
                Inf->Sections.push_back({name, {}});
            } else {
                // Lines are added to the last section, so the reopened one moves there: A, B and
                // then [A] again leaves B, A. The order is then that of the latest header.
                std::rotate(existing, existing + 1, Inf->Sections.end());  // the one being filled is last
            }
            continue;
        }
        if (Inf->Sections.empty()) {
            *ErrorLine = raw.Number;
            return FALSE;
        }
        SETUPAPIP_INF_LINE parsed{};
        SetupapipSplit(line, &parsed);
        Inf->Sections.back().Lines.push_back(std::move(parsed));
    }
    // The pointer is taken only now, because adding or rotating sections would have moved what it
    // points at.
    const SETUPAPIP_INF_SECTION* strings = NULL;
    for (const SETUPAPIP_INF_SECTION& section : Inf->Sections) {
        if (SetupapipSameText(section.Name, u"Strings")) strings = &section;
    }
    for (SETUPAPIP_INF_SECTION& section : Inf->Sections) {
        // [Strings] is left out, so its own values stay literal and do not change while the others
        // read them.
        if (&section == strings) continue;
        for (SETUPAPIP_INF_LINE& line : section.Lines) {
            line.Key = SetupapipReplaceStrings(line.Key, strings);
            for (std::u16string& field : line.Fields) field = SetupapipReplaceStrings(field, strings);
        }
    }
    return TRUE;
}
