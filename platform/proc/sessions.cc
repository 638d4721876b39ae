/*
 * Collects login sessions from logind's record files or from utmp and turns both into the same
 * LoginSession form, so the searches for the active local session or for an id work on any source.
 * The choice between the two is made again at each List call. The second half parses security
 * identifier strings, maps the Unix user form back to a uid, and looks up the account of a uid.
 * Bad input and failed lookups end in nullopt or a skipped entry, not in an exception of its own.
 */
#include "platform/proc/sessions.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nfx::proc {
namespace {

constexpr std::string_view kLogindSessions = "/run/systemd/sessions";
constexpr std::size_t kMaxRecordLines = 256;
constexpr std::size_t kMaxLineLength = 4096;
// 256 lines of 4,096 characters make 1 MiB, the most that is read from one record file.
constexpr std::size_t kMaxRecordBytes = kMaxRecordLines * kMaxLineLength;
constexpr std::size_t kMaxSubAuthorities = 15;

// Accepts the text only when the whole of it is a number that fits T: "12x" stops before its end,
// "4294967296" overflows 32 bits, and "+1" or a leading blank is no number to from_chars. In base
// 16 a "0x" prefix must be removed first.
template <typename T>
std::optional<T> ParseUnsigned(std::string_view text, int base) {
    T value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<LoginSession> ListLogind() {
    std::vector<LoginSession> sessions;
    DIR* folder = opendir(std::string(kLogindSessions).c_str());
    if (!folder) return sessions;
    std::vector<std::string> ids;
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        // Besides the folder's own "." and ".." this skips hidden files and the ".ref" entries,
        // which are pipes of logind and not records; opening one for reading could block.
        if (name.empty() || name[0] == '.' || name.ends_with(".ref")) continue;
        ids.emplace_back(name);
    }
    closedir(folder);
    // readdir gives no fixed order. Sorting makes the list, and with it the first match of a
    // search, repeatable; the order is that of text, so "10" comes before "2".
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        std::ifstream file(std::string(kLogindSessions) + "/" + id, std::ios::binary);
        // A session may end between the listing and this open; its record is then gone and is
        // skipped.
        if (!file) continue;
        std::string text(kMaxRecordBytes, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer ends the read with the stream in a failed state, but
        // gcount still tells how many bytes arrived.
        text.resize(static_cast<std::size_t>(file.gcount()));
        if (auto session = ParseLogindSessionRecord(id, text)) sessions.push_back(*session);
    }
    return sessions;
}

std::vector<LoginSession> ListUtmp() {
    std::vector<LoginSession> sessions;
    // Starts again at the first entry, wherever an earlier reading stopped.
    setutxent();
    while (const utmpx* entry = getutxent()) {
        if (entry->ut_type != USER_PROCESS) continue;
        LoginSession session;
        // A utmp field that is filled completely has no terminating zero, so its length is bounded
        // by the size of the field.
        session.id.assign(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line));
        session.user.assign(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
        // A host that starts with ":" is a display such as ":0" on this computer, so it counts as
        // local, as does an empty host.
        session.remote = strnlen(entry->ut_host, sizeof entry->ut_host) != 0 &&
                         !std::string_view(entry->ut_host).starts_with(":");
        // utmp does not tell which session is in the foreground, so each one counts as active;
        // with the type "user" it can then be chosen by ActiveLocalSession.
        session.active = true;
        session.type = "user";
        passwd record{};
        passwd* found = nullptr;
        char buffer[4096];
        // A missing user is no error for getpwnam_r: it returns 0 and leaves the result null. Both
        // cases drop the entry, since a session without a uid is of no use.
        if (getpwnam_r(session.user.c_str(), &record, buffer, sizeof buffer, &found) != 0 ||
            !found) {
            continue;
        }
        session.uid = found->pw_uid;
        sessions.push_back(std::move(session));
    }
    endutxent();
    return sessions;
}

}  // namespace

bool SystemSessionSource::LogindRuns() {
    DIR* folder = opendir(std::string(kLogindSessions).c_str());
    if (!folder) return false;
    closedir(folder);
    return true;
}

// An existing but empty logind folder means that nobody is logged on; utmp is not asked in that
// case.
std::vector<LoginSession> SystemSessionSource::List() const {
    return LogindRuns() ? ListLogind() : ListUtmp();
}

void SimulatedSessionSource::Set(std::vector<LoginSession> sessions) {
    std::lock_guard lock(lock_);
    sessions_ = std::move(sessions);
}

std::vector<LoginSession> SimulatedSessionSource::List() const {
    std::lock_guard lock(lock_);
    // The copy is made before the lock is released, so the caller's list is unaffected by a later
    // Set.
    return sessions_;
}

std::optional<LoginSession> ActiveLocalSession(const SessionSource& source) {
    for (LoginSession& session : source.List()) {
        // The loop keeps the returned list alive, and the list belongs to this call alone, so the
        // match can be moved out of it.
        if (session.active && !session.remote && session.type == "user") return std::move(session);
    }
    return std::nullopt;
}

std::optional<LoginSession> FindSession(const SessionSource& source, std::string_view id) {
    for (LoginSession& session : source.List()) {
        if (session.id == id) return std::move(session);
    }
    return std::nullopt;
}

std::optional<LoginSession> ParseLogindSessionRecord(std::string_view id, std::string_view text) {
    LoginSession session;
    session.id = std::string(id);
    bool has_uid = false;
    std::string state;
    std::size_t lines = 0;
    while (!text.empty() && lines++ < kMaxRecordLines) {
        const std::size_t end = text.find('\n');
        // Without a newline, end is npos and the limit applies instead, so a last line that is not
        // terminated is still read.
        std::string_view line = text.substr(0, std::min(end, kMaxLineLength));
        // Goes on behind the newline even when the line was cut, so the tail of an overlong line
        // is not taken for a line of its own.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "UID") {
            if (const auto uid = ParseUnsigned<std::uint32_t>(value, 10)) {
                session.uid = *uid;
                has_uid = true;
            }
        } else if (key == "USER") {
            session.user = std::string(value);
        } else if (key == "ACTIVE") {
            session.active = value == "1";
        } else if (key == "REMOTE") {
            session.remote = value == "1";
        } else if (key == "CLASS") {
            session.type = std::string(value);
        } else if (key == "STATE") {
            state = std::string(value);
        }
    }
    // A separate flag is needed because uid 0 is a valid user, root, and also the field's default.
    if (!has_uid || session.user.empty()) return std::nullopt;
    // Applied after the loop, since STATE may come before or after ACTIVE in the record.
    if (state == "closing") session.active = false;
    return session;
}

// Splits at the dashes behind "S-", then converts field by field: "S-1-22-1-1000" gives revision
// 1, authority 22 and sub-authorities 1 and 1000. Empty fields are kept, so a doubled or trailing
// dash fails in ParseUnsigned.
std::optional<Sid> ParseSidString(std::string_view text) {
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
        return std::nullopt;
    }
    text.remove_prefix(2);
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t dash = text.find('-');
        fields.push_back(text.substr(0, dash));
        if (dash == std::string_view::npos) break;
        text.remove_prefix(dash + 1);
        // Stops an overlong string early. The limit is 17 fields: revision, authority and 15
        // sub-authorities.
        if (fields.size() > kMaxSubAuthorities + 2) return std::nullopt;
    }
    if (fields.size() < 3 || fields.size() > kMaxSubAuthorities + 2) return std::nullopt;
    Sid sid;
    const auto revision = ParseUnsigned<std::uint8_t>(fields[0], 10);
    if (!revision) return std::nullopt;
    sid.revision = *revision;
    std::optional<std::uint64_t> authority;
    // A bare "0x" is too short for this branch and fails as a decimal number.
    if (fields[1].size() > 2 && fields[1][0] == '0' &&
        (fields[1][1] == 'x' || fields[1][1] == 'X')) {
        authority = ParseUnsigned<std::uint64_t>(fields[1].substr(2), 16);
        if (authority && *authority >= (std::uint64_t{1} << 48)) return std::nullopt;
    } else {
        // The decimal form covers 32 bits; larger authorities are written in hexadecimal.
        authority = ParseUnsigned<std::uint32_t>(fields[1], 10);
    }
    if (!authority) return std::nullopt;
    sid.authority = *authority;
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const auto sub = ParseUnsigned<std::uint32_t>(fields[i], 10);
        if (!sub) return std::nullopt;
        sid.sub_authorities.push_back(*sub);
    }
    return sid;
}

std::optional<std::uint32_t> UidOfSid(const Sid& sid) {
    // "S-1-22-1-1000" gives 1000; "S-1-22-2-1000" stands for a group and gives nullopt.
    if (sid.revision != 1 || sid.authority != 22 || sid.sub_authorities.size() != 2 ||
        sid.sub_authorities[0] != 1) {
        return std::nullopt;
    }
    return sid.sub_authorities[1];
}

std::optional<UserAccount> AccountOfUid(std::uint32_t uid) {
    passwd record{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &record, buffer, sizeof buffer, &found) != 0 ||
        !found) {
        return std::nullopt;
    }
    UserAccount account;
    account.name = found->pw_name;
    // The buffer starts zeroed and its last byte is never offered to gethostname, so even a cut
    // name is terminated. If the call fails, the account is still returned, with an empty domain.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        const std::string_view name(host, strnlen(host, sizeof host));
        account.domain = std::string(name.substr(0, name.find('.')));
    }
    return account;
}

}  // namespace nfx::proc
