/*
 * Checks the parsers on fixed text, the session searches on a simulated table, and the system's
 * own sources against what the computer reports. The live session test compares List with the
 * output of loginctl and is skipped where logind does not run or has no sessions. The account test
 * uses the user who runs it, so that user needs an account entry.
 */
#include "platform/proc/sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace nfx::proc {
namespace {

TEST(Sids, ParsedByTheIdentifierStringRules) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t authority;
        std::vector<std::uint32_t> subs;
    };
    // The refused rows sit next to accepted ones at each limit. 0xFFFFFFFFFFFF is the largest
    // 48-bit authority and one more fails; 4294967296 is 2^32, too large for a decimal authority
    // or a sub-authority; 15 sub-authorities pass and 16 do not. Hexadecimal 0x16 equals decimal
    // 22.
    const Case cases[] = {
        {"S-1-22-1-1000", true, 22, {1, 1000}},
        {"s-1-5-21-1004336348-1177238915-682003330-512",
         true,
         5,
         {21, 1004336348, 1177238915, 682003330, 512}},
        // Decimal, not hexadecimal: read with "%x", "22" would be authority 34.
        {"S-1-16-12288", true, 16, {12288}},
        {"S-1-0x16-1-5", true, 22, {1, 5}},
        {"S-1-0xFFFFFFFFFFFF-1", true, 0xFFFFFFFFFFFFu, {1}},
        {"S-1-0x1000000000000-1", false, 0, {}},
        {"S-1-4294967296-1", false, 0, {}},
        {"S-1-22-1-4294967296", false, 0, {}},
        {"S-1-22", false, 0, {}},
        {"S-1-22-", false, 0, {}},
        {"S-1-22-1x", false, 0, {}},
        {"S-1--1", false, 0, {}},
        {"S-1-22-+1", false, 0, {}},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
         true,
         5,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false, 0, {}},
        {".DEFAULT", false, 0, {}},
        {"S-1-5-21-1-2-3-1000_Classes", false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto sid = ParseSidString(c.text);
        ASSERT_EQ(sid.has_value(), c.ok);
        // A string that was rightly refused has no fields to compare.
        if (!sid) continue;
        EXPECT_EQ(sid->authority, c.authority);
        EXPECT_EQ(sid->sub_authorities, c.subs);
    }
    EXPECT_EQ(UidOfSid(*ParseSidString("S-1-22-1-1000")), 1000u);
    EXPECT_FALSE(UidOfSid(*ParseSidString("S-1-22-2-1000")).has_value()) << "a group";
    EXPECT_FALSE(UidOfSid(*ParseSidString("S-1-5-21-1-2-3-1000")).has_value());
}

TEST(LoginSessions, LogindRecordsAndTheActiveLocalSession) {
    // The first line has no "=" and is passed over, as are keys the parser does not know, such as
    // SEAT.
    const auto session = ParseLogindSessionRecord(
        "c2",
        "# This is private data. Do not parse.\nUID=1000\nUSER=alice\nACTIVE=1\n"
        "IS_DISPLAY=1\nSTATE=active\nREMOTE=0\nCLASS=user\nSEAT=seat0\n");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->uid, 1000u);
    EXPECT_EQ(session->user, "alice");
    EXPECT_TRUE(session->active);
    EXPECT_FALSE(session->remote);
    EXPECT_FALSE(ParseLogindSessionRecord("c3", "USER=bob\nACTIVE=1\n")) << "no uid";
    // The uid must be a number to its last character; "12x" is not read as 12, so the record
    // counts as having none.
    EXPECT_FALSE(ParseLogindSessionRecord("c4", "UID=12x\nUSER=bob\n"));
    // The last line has no newline and must still be read: its STATE overrides ACTIVE=1.
    const auto closing = ParseLogindSessionRecord("c5", "UID=7\nUSER=eve\nACTIVE=1\nSTATE=closing");
    ASSERT_TRUE(closing);
    EXPECT_FALSE(closing->active);

    SimulatedSessionSource table;
    // Each of the first three rows fails one condition: the first is remote, the second is a
    // greeter, the third is not active. Only the fourth can be the person at the console, although
    // it comes last.
    table.Set({{"1", 1001, "remote", true, true, "user"},
               {"2", 1002, "greeter", true, false, "greeter"},
               {"3", 1003, "background", false, false, "user"},
               {"4", 1004, "console", true, false, "user"}});
    const auto active = ActiveLocalSession(table);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->user, "console");
    EXPECT_EQ(FindSession(table, "3")->uid, 1003u);
    EXPECT_FALSE(FindSession(table, "9"));
}

// Where logind runs, the active local session is the one loginctl reports active, with its uid.
TEST(LoginSessions, TheSystemsOwnSessionsWhereLogindRuns) {
    if (!SystemSessionSource::LogindRuns()) GTEST_SKIP() << "logind does not run here";
    // Closed by pclose, which also waits for the command to end, on whichever way the test leaves.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        popen("loginctl list-sessions --no-legend 2>/dev/null", "r"), pclose);
    ASSERT_TRUE(pipe);
    std::vector<std::pair<std::string, std::uint32_t>> listed;  // id, uid
    char line[512];
    while (fgets(line, sizeof line, pipe.get())) {
        char id[64] = {};
        unsigned uid = 0;
        // The width of 63 leaves room for the terminating zero in id. A line that does not begin
        // with an id and a number is ignored.
        if (std::sscanf(line, " %63s %u", id, &uid) == 2) listed.emplace_back(id, uid);
    }
    const SystemSessionSource source;
    const auto sessions = source.List();
    if (listed.empty()) {
        EXPECT_TRUE(sessions.empty());
        GTEST_SKIP() << "logind runs without sessions";
    }
    for (const auto& [id, uid] : listed) {
        SCOPED_TRACE(id);
        const auto found = FindSession(source, id);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->uid, uid);
        const auto account = AccountOfUid(uid);
        // A session's uid may have no account entry; the names are compared only when there is
        // one.
        if (account) {
            EXPECT_EQ(found->user, account->name);
        }
    }
}

TEST(Accounts, TheAccountOfAUid) {
    const auto account = AccountOfUid(static_cast<std::uint32_t>(geteuid()));
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->name.empty());
    // The domain is the host name cut before its first dot, so no dot can remain.
    EXPECT_EQ(account->domain.find('.'), std::string::npos);
    // Relies on no account having this very high uid.
    EXPECT_FALSE(AccountOfUid(0xFFFFFFF0u));
}

}  // namespace
}  // namespace nfx::proc
