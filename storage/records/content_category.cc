/*
 * Turns a category into one text stream of a compound file and back, through whichever stream
 * store is current. Saving rebuilds the options from the flags and hands the store one complete
 * buffer; loading takes verified bytes, cuts them at the section marks and appends the items to
 * the lists. Section and Option map the names in the stream to members for both directions, so a
 * new name needs an entry there as well as in the header's tables.
 */
#include "storage/records/content_category.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "storage/byte_io.h"

namespace nfx::storage {
namespace {

// Items are the texts between consecutive '|' of a section's text.
void AppendItems(std::string_view text, std::vector<std::string>& list) {
    // A closing bar also opens the next item: "|a|b|" gives a and b, and adjacent bars give an
    // empty item. Text after the last bar is dropped. There is no escape, so an item that holds a
    // bar reads back as two.
    std::size_t open = text.find('|');
    while (open != std::string_view::npos) {
        const std::size_t close = text.find('|', open + 1);
        if (close == std::string_view::npos) break;
        list.emplace_back(text.substr(open + 1, close - open - 1));
        open = close;
    }
}

// The text between the first `open` and the first `close` character; false when either is
// missing or they are out of order.
bool Between(std::string_view text, char open, char close, std::string_view& out) {
    // Both searches start at the beginning, so ")a(b)" fails although a later pair would match.
    const std::size_t start = text.find(open);
    const std::size_t end = text.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
        return false;
    }
    out = text.substr(start + 1, end - start - 1);
    return true;
}

}  // namespace

std::vector<std::string>* ContentCategory::Section(std::string_view section) {
    return const_cast<std::vector<std::string>*>(std::as_const(*this).Section(section));
}

const std::vector<std::string>* ContentCategory::Section(std::string_view section) const {
    // Names are compared exactly, letter case included. The table points into this object, so a
    // returned pointer is good only as long as the category lives.
    const std::pair<std::string_view, const std::vector<std::string>*> sections[] = {
        {"Options", &options},
        {"Allow URL", &allow_url},
        {"Deny URL", &deny_url},
        {"Index 1", &index1},
        {"Index 2", &index2},
        {"Body 1", &body1},
        {"Body 2", &body2},
        {"Search 1", &search1},
        {"Search 2", &search2},
        {"Erase 1", &erase1},
        {"Erase 2", &erase2},
        {"Include CType", &include_ctype},
        {"Include FType", &include_ftype},
        {"Exclude CType", &exclude_ctype},
        {"Exclude FType", &exclude_ftype}};
    for (const auto& [known, list] : sections) {
        if (known == section) return list;
    }
    return nullptr;
}

bool* ContentCategory::Option(std::string_view option) {
    return const_cast<bool*>(std::as_const(*this).Option(option));
}

const bool* ContentCategory::Option(std::string_view option) const {
    // Each name in kCategoryOptions needs an entry here, because Save and the serializer
    // dereference the result without a check.
    const std::pair<std::string_view, const bool*> flags[] = {
        {"Erase Web", &erase_web},    {"Erase Email", &erase_email}, {"Erase IM", &erase_im},
        {"Erase News", &erase_news},  {"Erase Chat", &erase_chat},   {"Enable Urls", &enable_urls},
        {"Enable Type", &enable_type}};
    for (const auto& [known, flag] : flags) {
        if (known == option) return flag;
    }
    return nullptr;
}

bool ParseContentCategoryStream(std::span<const std::uint8_t> bytes, std::string_view category_name,
                                ContentCategory& category) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const char mark = static_cast<char>(kSectionMark);
    bool found = false;
    // Everything before the first mark (time stamp, "[Category]" lines) is not interpreted.
    std::size_t start = text.find(mark);
    while (start != std::string_view::npos) {
        const std::size_t next = text.find(mark, start + 1);
        const std::string_view section = text.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        // Moved on before the checks below, so that continue goes to the next section; after the
        // last one start is npos and the loop ends.
        start = next;
        std::string_view bracket_name;
        std::string_view section_name;
        if (!Between(section, '[', ']', bracket_name) ||
            !Between(section, '(', ')', section_name) || bracket_name != category_name) {
            continue;
        }
        category.name = std::string(bracket_name);
        found = true;
        if (std::vector<std::string>* list = category.Section(section_name)) {
            AppendItems(section, *list);
        }
    }
    // Flags are raised but not lowered here, and lists are appended to. A category that already
    // holds data keeps its old flags and items beside the new ones.
    for (const std::string& option : category.options) {
        if (bool* flag = category.Option(option)) *flag = true;
    }
    return found;
}

std::vector<std::uint8_t> SerializeContentCategoryStream(const ContentCategory& category,
                                                         const platform::SystemTime& now) {
    std::vector<std::string> options;
    for (std::string_view option : kCategoryOptions) {
        if (*category.Option(option)) options.emplace_back(option);
    }
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[%04d-%02d-%02d][%02d:%02d:%02d:%03d]\n", now.year,
                  now.month, now.day, now.hour, now.minute, now.second, now.milliseconds);
    ByteWriter out;
    out.Text(stamp);
    out.Text("[Category]\n");
    out.Text(category.name);
    out.Text("\n");
    for (std::string_view section : kCategorySections) {
        // The list built from the flags stands in for category.options, which may be out of date.
        // Both arms are lvalues, so the reference binds without a copy.
        const std::vector<std::string>& list =
            section == "Options" ? options : *category.Section(section);
        // A category without items or flags therefore has no mark at all, and parsing its stream
        // returns false.
        if (list.empty()) continue;
        // Index 1 of Gambling with casino and poker becomes the mark, then [Gambling](Index 1), a
        // line feed, |casino|poker| and another line feed.
        out.U8(kSectionMark);
        out.Text("[");
        out.Text(category.name);
        out.Text("](");
        out.Text(section);
        out.Text(")\n");
        for (const std::string& item : list) {
            out.Text("|");
            out.Text(item);
        }
        out.Text("|\n");
    }
    return out.Take();
}

bool ContentCategory::Load(std::string_view category_name) {
    std::vector<std::uint8_t> bytes;
    const std::string stream = std::string(category_name) + extension;
    // The object is still untouched when the read fails. After a good read the parser's answer is
    // dropped, so a verified stream with no matching section counts as loaded.
    if (CurrentStreamStore().ReadVerified(storage_name, stream, bytes) != 0) return false;
    (void)ParseContentCategoryStream(bytes, category_name, *this);
    return true;
}

Status ContentCategory::Save() {
    options.clear();
    for (std::string_view option : kCategoryOptions) {
        if (*Option(option)) options.emplace_back(option);
    }
    // One whole write: the stored category is replaced at a single commit, never emptied first.
    const Status status = CurrentStreamStore().WriteWhole(
        storage_name, name + extension,
        SerializeContentCategoryStream(*this, platform::LocalTime()));
    return status == kStatusUnavailable ? kStatusUnavailable : 0;
}

void ContentCategory::Assign(const ContentCategory& other) {
    // storage_name and extension stay, so a following Save writes under the copied name into this
    // object's own file. The options list is not copied either; Save rebuilds it.
    name = other.name;
    index1 = other.index1;
    index2 = other.index2;
    body1 = other.body1;
    body2 = other.body2;
    search1 = other.search1;
    search2 = other.search2;
    erase1 = other.erase1;
    erase2 = other.erase2;
    erase_web = other.erase_web;
    erase_email = other.erase_email;
    erase_news = other.erase_news;
    erase_chat = other.erase_chat;
    erase_im = other.erase_im;
}

ContentCategory OpenCategory(std::string_view file, std::string_view category_name,
                             std::string_view extension) {
    ContentCategory category{std::string(file.empty() ? kGroupFile : file), extension};
    if (!category_name.empty() && category.Load(category_name)) {
        // The parser sets the name only when a section matches; this covers a stream without one.
        // After a failed load the name stays empty, which lets a caller tell the two apart.
        category.name = std::string(category_name);
    }
    return category;
}

ContentCategory OpenWebContentCategory(std::string_view file, std::string_view category_name) {
    return OpenCategory(file, category_name, kWebContentExtension);
}

ContentCategory OpenEraseCategory(std::string_view file, std::string_view category_name) {
    return OpenCategory(file, category_name, kEraseExtension);
}

ContentCategory GetWebContentCategory(std::string_view category_name) {
    return OpenWebContentCategory(kGroupFile, category_name);
}

ContentCategory GetEraseCategory(std::string_view category_name) {
    return OpenEraseCategory(kGroupFile, category_name);
}

Status ListCategoryStreams(std::string_view file, std::string_view extension,
                           std::vector<std::string>& names) {
    std::vector<std::string> streams;
    const Status status = CurrentStreamStore().ListStreams(file, streams);
    if (status != 0) return status;
    for (const std::string& stream : streams) {
        // The length test comes first because the subtraction would wrap for shorter names.
        // Games.cat has 9 characters, so it is compared from position 5 and listed as Games.
        if (stream.size() >= extension.size() &&
            stream.compare(stream.size() - extension.size(), extension.size(), extension) == 0) {
            names.push_back(stream.substr(0, stream.size() - extension.size()));
        }
    }
    return 0;
}

Status ListWebContentCategories(std::vector<std::string>& names) {
    return ListCategoryStreams(kGroupFile, kWebContentExtension, names);
}

Status ListEraseCategories(std::vector<std::string>& names) {
    return ListCategoryStreams(kGroupFile, kEraseExtension, names);
}

Status DeleteCategoryStream(const ContentCategory& category) {
    // The stream is found by the object's present name and extension; the object itself does not
    // change.
    return CurrentStreamStore().DestroyStream(category.storage_name,
                                              category.name + category.extension);
}

}  // namespace nfx::storage
