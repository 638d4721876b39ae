// Alert titles and texts for every alert type, the option filters, and the icon table.
#include "tray/core/alert_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tray/core/tray_frame.h"

namespace nfx::tray {
namespace {

// The case rows fill these members by position, so {13, "80", "", 1, 2} means direction 1 and
// application_flag 2, with flags left 0. A member inserted in the middle would shift the meaning
// of those rows.
struct SlotFields {
    std::uint8_t code;
    std::string_view detail = "D";
    std::string_view headline = "";
    std::uint32_t direction = 0;
    std::uint32_t application_flag = 0;
    std::uint16_t flags = 0;
    std::string_view application = "";
};

host::AlertSlot MakeSlot(const SlotFields& fields) {
    host::AlertSlot slot;
    // Zeroing first gives members not set below a fixed value, so a result depends on the row
    // alone.
    std::memset(&slot, 0, sizeof slot);
    slot.code = fields.code;
    slot.flags = fields.flags;
    // The address and URL tail are the same in every slot, which is why expected texts read A, or
    // A/U where both are joined.
    host::SetField(slot.address, "A");
    host::SetField(slot.detail, fields.detail);
    host::SetField(slot.url_tail, "/U");
    host::SetField(slot.headline, fields.headline);
    host::SetField(slot.application, fields.application);
    slot.direction = fields.direction;
    slot.application_flag = fields.application_flag;
    return slot;
}

TEST(FormatAlertText, EveryRow) {
    constexpr std::uint32_t kAll = 0xFFFFFFFFu;
    struct Case {
        SlotFields slot;
        std::uint32_t options;
        const char* title;
        const char* text;
    };
    // Rows with one bit cleared from kAll check that the first matching popup is final: code 13
    // with port 80 and application_flag 2 still has the port bit 16 under kAll & ~8u, yet shows
    // nothing. Code 8 with the port scan headline shows with options 0, so that popup needs no
    // option. Code 5 with flags 2 takes the popups of type 213 in place of its own.
    const Case cases[] = {
        {{5}, kAll, "Blocked Host", "Blocked restricted address A"},
        {{6}, kAll, "Blocked Network", "Blocked restricted network A"},
        {{7}, kAll, "Blocked Site", "Blocked restricted site D"},
        {{8, "0800"}, 1, "Blocked Ping", "Ping blocked from A"},
        {{8, "0800"}, kAll & ~1u, "", ""},
        {{8, "x", "Port scan blocked"}, 0, "Port Scan", "Port scan blocked from A"},
        {{8}, 2048, "Blocked Content", "Restricted content D blocked URL A/U"},
        {{8}, kAll & ~2048u, "", ""},
        {{9}, kAll, "Blocked Search", "Search for D blocked on URL A/U"},
        {{10}, kAll, "Erased Content", "Content D erased on page A"},
        {{11}, kAll, "Blocked Content", "Content description D blocked URL A/U"},
        {{12}, kAll, "Blocked Rating", "Content rating D blocked URL A/U"},
        {{13, "139"}, 2, "Blocked File Access", "Blocked restricted port 139 from A"},
        {{13, "137", "", 1}, 2, "Blocked File Access", "Blocked restricted port 137 to A"},
        {{13, "138"}, kAll & ~2u, "", ""},
        {{13, "80", "", 1, 2}, 8, "Blocked Application", "Blocked access to A:80"},
        {{13, "80", "", 0, 2}, 8, "Blocked Application", "Blocked access from A:80"},
        {{13, "80", "", 0, 2}, kAll & ~8u, "", ""},
        {{13, "80"}, 16, "Blocked Port", "Blocked restricted port 80 from A"},
        {{13, "80"}, kAll & ~16u, "", ""},
        {{14}, kAll, "Blocked Connection", "Blocked incoming connection on port D from A"},
        {{18}, kAll, "FTP blocked", "FTP blocked to A"},
        {{19}, kAll, "Blocked Protocol", "Blocked restricted protocol D from A"},
        {{19, "D", "", 1}, kAll, "Blocked Protocol", "Blocked restricted protocol D to A"},
        {{21}, kAll, "Blocked Application", "Blocked restricted application using site A"},
        {{22}, kAll, "HTTP file type blocked", "File type 'D' blocked for A"},
        {{23}, kAll, "HTTP content type blocked", "Content type 'D' blocked for A"},
        {{24}, kAll, "Unsafe attachment", "Disarmed unsafe attachment transfer to A"},
        {{25}, kAll, "Transfer size", "Restricted transfer size from A"},
        {{27}, kAll, "Active code blocked", "Active code blocked from page A/U"},
        {{5, "443", "", 1, 2, 2}, 8, "Blocked Application", "Blocked access to A:443"},
        {{5, "443", "", 1, 0, 2}, kAll, "", ""},  // 213 without the application flag
        {{218},
         kAll,
         "Network Admission Policy",
         "Please visit A for required patches and updates"},
        {{99}, kAll, "", ""},
        {{5, "D", "", 0, 0, 0, "C:\\Program Files\\app.exe"},
         kAll,
         "Blocked Host",
         "app.exe: Blocked restricted address A"},
        {{5, "D", "", 0, 0, 0, "/usr/bin/curl"},
         kAll,
         "Blocked Host",
         "curl: Blocked restricted address A"},
    };
    for (const Case& c : cases) {
        // c must stay a reference: its address minus the start of the array is the row index
        // printed on failure.
        SCOPED_TRACE(std::to_string(&c - cases) + ": type " + std::to_string(c.slot.code));
        const AlertText text = FormatAlertText(MakeSlot(c.slot), c.options);
        EXPECT_EQ(text.title, c.title);
        EXPECT_EQ(text.text, c.text);
    }
}

TEST(AlertTypeMask, ListedTypesOnly) {
    // A bit is 1 shifted by its row number: type 5 needs 64, or 1 << 6, the Address row.
    const std::pair<std::uint8_t, std::uint32_t> listed[] = {{5, 64},   {6, 128},   {7, 256},
                                                             {9, 4096}, {10, 8192}, {11, 1024},
                                                             {12, 512}, {14, 4},    {19, 32}};
    // The comparison also fails on nullopt, and the cast makes the type print as a number instead
    // of a character.
    for (const auto& [type, bit] : listed) EXPECT_EQ(AlertTypeMask(type), bit) << int(type);
    // Codes 8 and 13 use different bits for different popups, as the cases above show, so
    // FormatAlertText tests the popup's own bit.
    for (int type : {8, 13, 213, 218})
        EXPECT_FALSE(AlertTypeMask(static_cast<std::uint8_t>(type))) << type;
    // Each bit is one row of the options.
    EXPECT_EQ(kAlertOptionRows[6], "Address");
    EXPECT_EQ(kAlertOptionRows[13], "Content Erase");
}

TEST(AlertOptions, ApplyKeepsTheBitsAboveTheRows) {
    bool checks[14] = {};
    checks[0] = checks[13] = true;
    // The 14 row bits make up 0x3FFF; clearing them from all ones leaves 0xFFFFC000, and the
    // checked rows 0 and 13 add 1 and 0x2000.
    EXPECT_EQ(AlertOptionsFromChecks(0xFFFFFFFFu, checks), 0xFFFFC000u | 1u | 0x2000u);
    // Bit 16 lies above the rows and survives, while row bits that were not stored can still be
    // switched on.
    EXPECT_EQ(AlertOptionsFromChecks(0x00010000u, checks), 0x00012001u);
}

TEST(ChooseStatusIcon, FirstMatchWins) {
    struct Case {
        StatusFacts facts;
        StatusIcon icon;
        const char* tip;
    };
    // Several facts hold at once in these rows, so they pin the order of precedence. A false first
    // fact beats all the others, the second outranks the third, and the last two rows differ only
    // in the fifth.
    const Case cases[] = {
        {{false, true, true, true, true}, StatusIcon::kNotRunning, "Haloway Not Running"},
        {{true, true, true, false, false}, StatusIcon::kPaused, "Haloway Paused"},
        {{true, false, true, false, true}, StatusIcon::kMuted, "Haloway Muted Instance"},
        {{true, true, false, true, true}, StatusIcon::kRunning, "Haloway Running"},
        {{true, true, false, true, false}, StatusIcon::kNotConfigured, "Haloway Not Configured"},
    };
    for (const Case& c : cases) {
        const StatusChoice choice = ChooseStatusIcon(c.facts);
        EXPECT_EQ(choice.icon, c.icon) << c.tip;
        EXPECT_EQ(choice.tip, c.tip);
    }
}

}  // namespace
}  // namespace nfx::tray
