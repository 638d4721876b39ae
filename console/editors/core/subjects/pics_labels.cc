/*
 * Turns the rating choices of a page into label strings such as "l 2 v 4 " and reads them back.
 * The category tables drive both directions: a category's position in its table is its index in
 * PicsChoices and its place in a written string. Saving builds an allowed and a blocked string per
 * system and stores the non-empty ones in the record. Loading takes the system from a string's
 * first token and level, then searches the string for each category's token. The reader accepts
 * one-digit levels only, so a level of 10 or more would not survive a round trip.
 */
#include "console/editors/core/subjects/pics_labels.h"

#include <optional>

namespace nfx::editors {

namespace {

using Names = std::string_view;

// The position in a names array is the level number, so the order must not change. The four RSACi
// arrays hold five names each, in step with the 5 in PicsParseLevels and the top level 4 in
// BuildPicsLabels; those numbers are not taken from the arrays.
constexpr Names kLanguage[] = {"None", "Mild Expletives", "Moderate Expletives", "Obscene Gestures",
                               "Explicit or crude language"};
constexpr Names kNudity[] = {"None", "Revealing attire", "Partial nudity", "Frontal nudity",
                             "Provocative frontal nudity"};
constexpr Names kSex[] = {"None", "Passionate kissing", "Clothed sexual touching",
                          "Non-explicit sexual touching", "Explicit sexual activity"};
constexpr Names kViolence[] = {"No violence", "Fighting", "Killing", "Killing with blood and gore",
                               "Wanton and gratuitous violence"};
// Each entry only refers to its names array through a span, so the arrays need static storage.
// Reordering the rows would shift the indexes under which PicsChoices keeps its levels.
constexpr PicsCategory kRsaciTable[] = {{"Language", "l", kLanguage},
                                        {"Nudity", "n", kNudity},
                                        {"Sex", "s", kSex},
                                        {"Violence", "v", kViolence}};

// Levels 0 to 7, worded alike in several SafeSurf lists. It must come first in an initializer, and
// the next string must be level 8, or names and level numbers drift apart.
#define NFX_SS_COMMON_0_7                                                             \
    "Level 0: Full Blocking", "Level 1: Subtle Innuendo", "Level 2: Strong Innuendo", \
        "Level 3: Technical Reference", "Level 4: Non-Graphic-Artistic",              \
        "Level 5: Graphic-Artistic", "Level 6: Graphic", "Level 7: Detailed Graphic"
constexpr Names kSsAge[] = {"Level 0: All Ages",
                            "Level 1: Older Children",
                            "Level 2: Younger Teens",
                            "Level 3: Older Teens",
                            "Level 4: Adult Supervision Recommended",
                            "Level 5: Adults",
                            "Level 6: Limited to Adults",
                            "Level 7: Adults Only",
                            "Level 8: Explicitly for Adults"};
constexpr Names kSsCommon[] = {NFX_SS_COMMON_0_7, "Level 8: Explicit Vulgarity",
                               "Level 9: Explicit and Crude"};
constexpr Names kSsNine[] = {NFX_SS_COMMON_0_7, "Level 8: Explicit Vulgarity"};
constexpr Names kSsViolence[] = {NFX_SS_COMMON_0_7,
                                 "Level 8: Inviting Participation in Graphic Interactive Format",
                                 "Level 9: Encouraging Personal Participation, Weapon Making"};
// Spelled out in full because the wording leaves the shared list from level 4 on.
constexpr Names kSsIntolerance[] = {"Level 0: Full Blocking",
                                    "Level 1: Subtle Innuendo",
                                    "Level 2: Strong Innuendo",
                                    "Level 3: Technical Reference",
                                    "Level 4: Non-Graphic-Literary",
                                    "Level 5: Graphic-Literary",
                                    "Level 6: Graphic Discussions",
                                    "Level 7: Endorsing Hatred",
                                    "Level 8: Endorsing Violent or Hateful Action",
                                    "Level 9: Advocating Violent or Hateful Action"};
constexpr Names kSsDrugs[] = {NFX_SS_COMMON_0_7, "Level 8: Simulated Interactive Participation",
                              "Level 9: Soliciting Personal Participation"};
// Also spelled out, since it differs from level 3 on. The two literals in parentheses at level 8
// join into one element, which keeps the array at ten entries.
constexpr Names kSsGambling[] = {"Level 0: Full Blocking",
                                 "Level 1: Subtle Innuendo",
                                 "Level 2: Strong Innuendo",
                                 "Level 3: Technical Discussion",
                                 "Level 4: Non-Graphic-Artistic, Advertising",
                                 "Level 5: Graphic-Artistic, Advertising",
                                 "Level 6: Simulated Gambling",
                                 "Level 7: Real Life Gambling without Stakes",
                                 ("Level 8: Encouraging Interactive Real Life Participation "
                                  "with Stakes"),
                                 "Level 9: Providing Means with Stakes"};
#undef NFX_SS_COMMON_0_7
// Tokens are compared as whole words and with regard to case, so "SS~~00a" would not be found as
// Gambling.
constexpr PicsCategory kSafeSurfTable[] = {{"Age Range", "SS~~000", kSsAge},
                                           {"Profanity", "SS~~001", kSsCommon},
                                           {"Heterosexual Themes", "SS~~002", kSsCommon},
                                           {"Homosexual Themes", "SS~~003", kSsNine},
                                           {"Nudity", "SS~~004", kSsCommon},
                                           {"Violence", "SS~~005", kSsViolence},
                                           {"Sex Violence and Profanity", "SS~~006", kSsCommon},
                                           {"Intolerance", "SS~~007", kSsIntolerance},
                                           {"Drug Use", "SS~~008", kSsDrugs},
                                           {"Other Adult Themes", "SS~~009", kSsCommon},
                                           {"Gambling", "SS~~00A", kSsGambling}};

constexpr Names kIcraLevels[] = {"", ""};
// Tokens here may begin with an RSACi token, as "la" does with "l", because matching is on whole
// words and never on prefixes.
constexpr PicsCategory kIcraTable[] = {
    {"Chat", "ca", kIcraLevels},
    {"Chat - Only moderated and suitable for children or teens", "cb", kIcraLevels},
    {"Language - Explicit sexual language", "la", kIcraLevels},
    {"Language - Crude words or profanity", "lb", kIcraLevels},
    {"Language - Mild expletives", "lc", kIcraLevels},
    {"Nudity & Sexual Material - Erections or female genitals in detail", "na", kIcraLevels},
    {"Nudity & Sexual Material - Male genitals", "nb", kIcraLevels},
    {"Nudity & Sexual Material - Female genitals", "nc", kIcraLevels},
    {"Nudity & Sexual Material - Female breasts", "nd", kIcraLevels},
    {"Nudity & Sexual Material - Bare buttocks", "ne", kIcraLevels},
    {"Nudity & Sexual Material - Explicit sexual acts", "nf", kIcraLevels},
    {"Nudity & Sexual Material - Obscured or implied sexual acts", "ng", kIcraLevels},
    {"Nudity & Sexual Material - Visible sexual touching", "nh", kIcraLevels},
    {"Nudity & Sexual Material - Passionate kissing", "ni", kIcraLevels},
    {"Nudity & Sexual Material - Context Variable - Artistic", "nr", kIcraLevels},
    {"Nudity & Sexual Material - Context Variable - Educational", "ns", kIcraLevels},
    {"Nudity & Sexual Material - Context Variable - Medical", "nt", kIcraLevels},
    {"Other Topics - Promotion of tobacco use", "oa", kIcraLevels},
    {"Other Topics - Promotion of alcohol use", "ob", kIcraLevels},
    {"Other Topics - Promotion of drug use", "oc", kIcraLevels},
    {"Other Topics - Gambling", "od", kIcraLevels},
    {"Other Topics - Promotion of weapon use", "oe", kIcraLevels},
    {"Other Topics - Promotion of discrimination or harm against people", "of", kIcraLevels},
    {("Other Topics - Material that might be perceived as setting a bad example for young "
      "children."),
     "og", kIcraLevels},
    {"Other Topics - Material that might disturb young children", "oh", kIcraLevels},
    {"Violence - Sexual violence / rape", "va", kIcraLevels},
    {"Violence - Blood and gore, human beings", "vb", kIcraLevels},
    {"Violence - Blood and gore, animals", "vc", kIcraLevels},
    {"Violence - Blood and gore, fantasy characters (including animation)", "vd", kIcraLevels},
    {"Violence - Killing of human beings", "ve", kIcraLevels},
    {"Violence - Killing of animals", "vf", kIcraLevels},
    {"Violence - Killing of fantasy characters (including animation)", "vg", kIcraLevels},
    {"Violence - Deliberate injury to human beings", "vh", kIcraLevels},
    {"Violence - Deliberate injury to animals", "vi", kIcraLevels},
    {"Violence - Deliberate injury to fantasy characters (including animation)", "vj", kIcraLevels},
    {"Violence - Deliberate injury to fantasy characters (including animation)", "vk", kIcraLevels},
    {"Violence - Context Variable - Artistic", "vr", kIcraLevels},
    {"Violence - Context Variable - Educational", "vs", kIcraLevels},
    {"Violence - Context Variable - Medical", "vt", kIcraLevels},
    {"Violence - Context Variable - Sports", "vu", kIcraLevels}};

// PicsChoices has a fixed number of slots per system, and ParsePicsLabels and LoadPicsLabels index
// it by table row without a check of their own. This table is the longest of the three, so a row
// too many here stops the build instead of writing past the array.
static_assert(std::size(kIcraTable) <= kMaximumPicsCategories);

// The words of a label string, split at blanks.
std::vector<std::string_view> Words(std::string_view text) {
    // The words are views into the caller's text, which must outlive them.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        // After trailing blanks nothing is left and end equals at, so no empty word is added: "l 2
        // v 4 " gives exactly four words.
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// The level of "<token> <level>" as two adjacent words, for levels below `levels`.
std::optional<int> LevelOf(const std::vector<std::string_view>& words, std::string_view token,
                           int levels) {
    // Stays empty when the token is absent or has no usable level, which callers must tell apart
    // from level 0.
    std::optional<int> lowest;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != token || words[i + 1].size() != 1) continue;
        const int level = words[i + 1][0] - '0';
        // Rejects non-digits as well: a character below '0' gives a negative number, and a letter
        // gives one far above the limit.
        if (level < 0 || level >= levels) continue;
        // A repeated token yields its smallest level: "l 3 l 1" gives 1, whatever the order.
        if (!lowest || level < *lowest) lowest = level;
    }
    return lowest;
}

// A negative system would become a huge index. Callers avoid that by looping over PicsTable first,
// which is empty for an unknown system, so the index is never used.
std::size_t Index(int system) { return static_cast<std::size_t>(system); }

}  // namespace

// The spans point at constant tables in static storage and stay valid for the whole run.
std::span<const PicsCategory> PicsTable(int system) {
    switch (system) {
        case kRsaci:
            return kRsaciTable;
        case kSafeSurf:
            return kSafeSurfTable;
        case kIcra:
            return kIcraTable;
        default:
            return {};
    }
}

// An exclusive upper bound: 5 means levels 0 to 4. The 0 for an unknown system makes every level
// out of range. ICRA accepts a 2 when read, although BuildPicsLabels writes only 0 and 1 for it.
int PicsParseLevels(int system) {
    return system == kRsaci ? 5 : system == kSafeSurf ? 10 : system == kIcra ? 3 : 0;
}

PicsLabelPair BuildPicsLabels(const PicsChoices& choices, int system) {
    PicsLabelPair out;
    const auto table = PicsTable(system);
    for (std::size_t i = 0; i < table.size() && i < kMaximumPicsCategories; ++i) {
        // An unrated category appears in neither string, so loading leaves it unrated.
        if (!choices.rated[Index(system)][i]) continue;
        const int level = choices.level[Index(system)][i];
        const std::string token(table[i].token);
        // ICRA is a yes or no per category, so each rated one goes into just one string: "ca 1 "
        // into allowed or "ca 0 " into blocked. Any level other than 1 counts as not allowed.
        if (system == kIcra) {
            (level == 1 ? out.allowed : out.blocked) += token + (level == 1 ? " 1 " : " 0 ");
            continue;
        }
        out.allowed += token + " " + std::to_string(level) + " ";
        // At the top level there is nothing higher to block, so only the allowed entry is written.
        // RSACi Violence at 3 gives "v 3 " and "v 4 "; at 4 it gives "v 4 " alone.
        const int top = system == kRsaci ? 4 : 9;
        if (level < top) out.blocked += token + " " + std::to_string(level + 1) + " ";
    }
    return out;
}

int PicsSystemOfLabel(std::string_view label) {
    const std::vector<std::string_view> words = Words(label);
    // Only the first two words decide, and this check makes reading words[1] valid below.
    if (words.size() < 2 || words[1].size() != 1) return -1;
    for (int system = 0; system < static_cast<int>(kPicsSystems); ++system) {
        for (const PicsCategory& category : PicsTable(system)) {
            const int level = words[1][0] - '0';
            // The level must fit too: "l 4" is RSACi, while "l 7" matches no system and gives -1.
            if (words[0] == category.token && level >= 0 && level < PicsParseLevels(system)) {
                return system;
            }
        }
    }
    return -1;
}

// Categories not found in the string keep what choices already held, so calls add up, and a later
// string overrides an earlier one for the same category.
void ParsePicsLabels(int system, std::string_view label, PicsChoices& choices) {
    const std::vector<std::string_view> words = Words(label);
    const auto table = PicsTable(system);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto level = LevelOf(words, table[i].token, PicsParseLevels(system));
        if (!level) continue;
        // Any accepted ICRA level, even 0, is stored as 1, because this function is used for
        // allowed strings; LoadPicsLabels handles the blocked ones itself.
        choices.level[Index(system)][i] = static_cast<std::uint8_t>(system == kIcra ? 1 : *level);
        choices.rated[Index(system)][i] = true;
    }
}

void SavePicsLabels(const PicsChoices& choices, bool enabled, storage::UserRecord& record) {
    // Cleared before the enabled test, so switching ratings off removes the stored strings. No
    // separate flag is kept: enabled with no category rated also stores nothing and loads as
    // disabled.
    record.allowed_rating_labels.clear();
    record.blocked_rating_labels.clear();
    if (!enabled) return;
    for (int system = 0; system < static_cast<int>(kPicsSystems); ++system) {
        const PicsLabelPair labels = BuildPicsLabels(choices, system);
        if (!labels.allowed.empty()) record.allowed_rating_labels.push_back(labels.allowed);
        if (!labels.blocked.empty()) record.blocked_rating_labels.push_back(labels.blocked);
    }
}

PicsChoices LoadPicsLabels(const storage::UserRecord& record, bool& enabled) {
    PicsChoices choices;
    // Of the blocked strings only ICRA's carry something the allowed ones lack, the categories set
    // to 0. For RSACi and SafeSurf the blocked level is just the allowed level plus one, so theirs
    // are skipped.
    for (const std::string& label : record.blocked_rating_labels) {
        if (PicsSystemOfLabel(label) != kIcra) continue;
        const std::vector<std::string_view> words = Words(label);
        const auto table = PicsTable(kIcra);
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (LevelOf(words, table[i].token, 3)) {
                choices.level[Index(kIcra)][i] = 0;
                choices.rated[Index(kIcra)][i] = true;
            }
        }
        break;  // the first ICRA string only
    }
    // Runs after the blocked pass, so an ICRA category named in both ends up allowed. Strings of
    // no known system are ignored.
    for (const std::string& label : record.allowed_rating_labels) {
        const int system = PicsSystemOfLabel(label);
        if (system >= 0) ParsePicsLabels(system, label, choices);
    }
    // Looks at the sections and not at what was parsed, so a record holding only unrecognized
    // strings still counts as enabled.
    enabled = !record.allowed_rating_labels.empty() || !record.blocked_rating_labels.empty();
    return choices;
}

}  // namespace nfx::editors
