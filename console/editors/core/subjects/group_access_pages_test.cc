// The group choices of a subject's pages: which checks load from a record, which are refused,
// and what goes back into which section.
#include "console/editors/core/subjects/group_access_pages.h"

#include <gtest/gtest.h>

namespace nfx::editors {
namespace {

const std::vector<GroupRow> kRows = {
    {"Browsers", "Application"}, {"ftp", "Service"}, {"Games", "Application"}, {"http", "Service"}};

TEST(AppControlModel, LoadsChecksRefusesACheckInBothListsAndCollectsByType) {
    storage::UserRecord record;
    record.no_access_app_groups = {"Games", "Browsers", "Deleted"};
    record.full_access_app_groups = {"Browsers"};  // stored in both: loads checked in both
    record.full_access_services = {"http"};
    record.no_access_services = {"ftp"};
    AppControlModel model;
    model.Load(kRows, record);
    EXPECT_EQ(model.lists().first, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(model.lists().second, (std::vector<bool>{true, true, true, false}));

    EXPECT_FALSE(model.SetCheck(true, 2, true));   // Games is checked in No Access
    EXPECT_FALSE(model.SetCheck(false, 3, true));  // http is checked in Full Access
    EXPECT_FALSE(model.SetCheck(true, 9, true));   // no such row
    EXPECT_TRUE(model.SetCheck(false, 2, false));
    EXPECT_TRUE(model.SetCheck(true, 2, true));  // free once unchecked there

    storage::UserRecord out = record;
    model.Collect(out);
    // The deleted group has no row and is dropped.
    EXPECT_EQ(out.no_access_app_groups, (std::vector<std::string>{"Browsers"}));
    EXPECT_EQ(out.full_access_app_groups, (std::vector<std::string>{"Browsers", "Games"}));
    EXPECT_EQ(out.no_access_services, (std::vector<std::string>{"ftp"}));
    EXPECT_EQ(out.full_access_services, (std::vector<std::string>{"http"}));

    // A computer group is offered services only: its application sections are written empty.
    AppControlModel computers;
    computers.Load({{"ftp", "Service"}, {"http", "Service"}}, record);
    computers.Collect(out);
    EXPECT_TRUE(out.no_access_app_groups.empty());
    EXPECT_TRUE(out.full_access_app_groups.empty());
    EXPECT_EQ(out.full_access_services, (std::vector<std::string>{"http"}));
}

TEST(EraseContentModel, BothDirectionsReversedCategoriesAndTrimmedPhrases) {
    storage::UserRecord record;
    record.outgoing_erase_app_groups = {"Games"};
    record.incoming_erase_app_groups = {"Games"};
    record.incoming_erase_services = {"http"};
    record.erase_content_groups = {"Slang", "Gone"};
    EraseContentModel model;
    model.Load(kRows, {"Slang", "Swearing"}, record);
    EXPECT_EQ(model.content_groups(), (std::vector<std::string>{"Swearing", "Slang"}));
    EXPECT_EQ(model.content_checked(), (std::vector<bool>{false, true}));
    model.SetCheck(true, 1, true);  // ftp outgoing
    model.SetContentCheck(0, true);

    storage::UserRecord out;
    model.Collect("  secret  \r\n\r\n\t\nmy address\n", out);
    EXPECT_EQ(out.outgoing_erase_phrases, (std::vector<std::string>{"secret", "my address"}));
    EXPECT_EQ(out.outgoing_erase_app_groups, (std::vector<std::string>{"Games"}));
    EXPECT_EQ(out.outgoing_erase_services, (std::vector<std::string>{"ftp"}));
    EXPECT_EQ(out.incoming_erase_app_groups, (std::vector<std::string>{"Games"}));
    EXPECT_EQ(out.incoming_erase_services, (std::vector<std::string>{"http"}));
    // The deleted category is dropped.
    EXPECT_EQ(out.erase_content_groups, (std::vector<std::string>{"Swearing", "Slang"}));
}

TEST(WebFiltersModel, AllowAndBlockExcludeEachOtherAndStrictModeKeepsTheBlockedSections) {
    storage::UserRecord record;
    record.allowed_site_groups = {"Kids"};
    record.blocked_site_groups = {"Adult"};
    record.web_content_groups = {"Drugs", "Gone"};
    record.blocked_sites = {"bad.example"};
    WebFiltersModel model;
    model.Load({"Adult", "Kids", "News"}, {"Drugs", "Gambling"}, record);
    EXPECT_EQ(model.allowed(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(model.blocked(), (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(model.SetSiteCheck(false, 1, true));  // Kids is allowed
    EXPECT_FALSE(model.SetSiteCheck(true, 0, true));   // Adult is blocked
    EXPECT_TRUE(model.SetSiteCheck(false, 2, true));
    model.SetContentCheck(1, true);

    storage::UserRecord out = record;
    model.Collect(" worse.example \n\n", "school.example\n", out);
    EXPECT_EQ(out.blocked_sites, (std::vector<std::string>{"worse.example"}));
    EXPECT_EQ(out.allowed_sites, (std::vector<std::string>{"school.example"}));
    EXPECT_EQ(out.blocked_site_groups, (std::vector<std::string>{"Adult", "News"}));
    EXPECT_EQ(out.allowed_site_groups, (std::vector<std::string>{"Kids"}));
    EXPECT_EQ(out.web_content_groups, (std::vector<std::string>{"Drugs", "Gambling"}));
    EXPECT_EQ(out.strict_web_access, 0u);

    // Strict mode: the hidden blocked sites and groups survive as stored.
    model.set_strict(true);
    storage::UserRecord strict = record;
    model.Collect("", "school.example", strict);
    EXPECT_EQ(strict.strict_web_access, 1u);
    EXPECT_EQ(strict.blocked_sites, record.blocked_sites);
    EXPECT_EQ(strict.blocked_site_groups, record.blocked_site_groups);

    // Loaded in strict mode, the stored block groups are not checked.
    WebFiltersModel strict_model;
    strict_model.Load({"Adult", "Kids"}, {}, strict);
    EXPECT_EQ(strict_model.blocked(), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace nfx::editors
