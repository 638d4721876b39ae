#pragma once
// Content ratings of the PICS Ratings page: the three rating vocabularies (0 RSACi, 1 SafeSurf,
// 2 ICRA), the label strings of the allowed levels and of the first blocked levels, and their
// parsing. A label string holds one vocabulary's entries "<token> <level> " in table order.
//
// Threads: any; the tables are constant.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/user_record.h"

namespace nfx::editors {

inline constexpr int kRsaci = 0;
inline constexpr int kSafeSurf = 1;
inline constexpr int kIcra = 2;
inline constexpr std::size_t kPicsSystems = 3;
inline constexpr std::size_t kMaximumPicsCategories = 50;

struct PicsCategory {
    std::string_view name;
    std::string_view token;
    std::span<const std::string_view> levels;  // level names, lowest first
};

// The categories of a system, in table order; empty for an unknown system.
[[nodiscard]] std::span<const PicsCategory> PicsTable(int system);
// The levels ParsePicsLabels tries (RSACi 0..4, SafeSurf 0..9, ICRA 0..2).
[[nodiscard]] int PicsParseLevels(int system);

// The page's choices: per system and category, the level (ICRA: 1 allow, 0 do not allow) and
// whether the category is rated.
struct PicsChoices {
    std::array<std::array<std::uint8_t, kMaximumPicsCategories>, kPicsSystems> level{};
    std::array<std::array<bool, kMaximumPicsCategories>, kPicsSystems> rated{};
};

struct PicsLabelPair {
    std::string allowed;
    std::string blocked;
};
// The allowed and blocked strings of one system ("l 2 v 4 " and "l 3 " for RSACi Language at 2
// and Violence at 4).
[[nodiscard]] PicsLabelPair BuildPicsLabels(const PicsChoices& choices, int system);

// The system of a label string (trimmed): the first whose category token with a level in range
// begins it; -1 for none.
[[nodiscard]] int PicsSystemOfLabel(std::string_view label);
// Sets, for each category of the system found in the string as "<token> <level>" (its lowest
// such level), the level (ICRA: 1) and the rated flag.
void ParsePicsLabels(int system, std::string_view label, PicsChoices& choices);

// Sections 7 and 9 of the record: emptied, then when enabled each system's non-empty strings.
void SavePicsLabels(const PicsChoices& choices, bool enabled, storage::UserRecord& record);
// The choices of a record; enabled when section 7 or 9 is not empty.
[[nodiscard]] PicsChoices LoadPicsLabels(const storage::UserRecord& record, bool& enabled);

}  // namespace nfx::editors
