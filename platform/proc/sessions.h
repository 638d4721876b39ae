#pragma once
// Login sessions and user accounts: who is logged on at this computer, from logind's session
// records when logind runs, else from utmp; a simulated table for tests; and the security
// identifiers that stand for Linux users ("S-1-22-1-<uid>").
//
// Sources are read on demand and keep no state between calls apart from the simulated table,
// which is guarded; any thread may call them.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nfx::proc {

struct LoginSession {
    std::string id;  // the session's id ("c1", "3"); the utmp line for utmp sessions
    std::uint32_t uid = 0;
    std::string user;
    bool active = false;  // in the foreground of its seat
    bool remote = false;  // logged on over the network
    std::string type;     // logind's class: "user", "greeter", "manager" ...; "user" for utmp
};

class SessionSource {
public:
    virtual ~SessionSource() = default;
    [[nodiscard]] virtual std::vector<LoginSession> List() const = 0;
};

// logind's records under /run/systemd/sessions when that folder exists, else utmp.
class SystemSessionSource final : public SessionSource {
public:
    [[nodiscard]] std::vector<LoginSession> List() const override;
    [[nodiscard]] static bool LogindRuns();
};

// A table the test sets.
class SimulatedSessionSource final : public SessionSource {
public:
    void Set(std::vector<LoginSession> sessions);
    [[nodiscard]] std::vector<LoginSession> List() const override;

private:
    mutable std::mutex lock_;  // guards sessions_
    std::vector<LoginSession> sessions_;
};

// The person at the console: the first active, local session of type "user"; nullopt when none.
[[nodiscard]] std::optional<LoginSession> ActiveLocalSession(const SessionSource& source);
// The session with that id; nullopt when none.
[[nodiscard]] std::optional<LoginSession> FindSession(const SessionSource& source,
                                                      std::string_view id);

// One logind session record ("KEY=value" lines); nullopt when it names no user. Reads at most
// 256 lines of at most 4,096 characters; longer input is cut there.
[[nodiscard]] std::optional<LoginSession> ParseLogindSessionRecord(std::string_view id,
                                                                   std::string_view text);

// A security identifier: revision, 48-bit authority, up to 15 sub-authorities.
struct Sid {
    std::uint8_t revision = 1;
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> sub_authorities;
};
// Parses "S-<revision>-<authority>-<sub>..." by the identifier string rules: decimal numbers,
// the authority also as "0x" and hexadecimal digits (below 2^48); one to 15 sub-authorities, each
// below 2^32. nullopt for anything else.
[[nodiscard]] std::optional<Sid> ParseSidString(std::string_view text);
// The uid a Unix user's identifier stands for (authority 22, sub-authorities 1 and the uid).
[[nodiscard]] std::optional<std::uint32_t> UidOfSid(const Sid& sid);

// The user name and domain (the host name up to its first ".") of a uid; nullopt when the uid
// has no user entry.
struct UserAccount {
    std::string name;
    std::string domain;
};
[[nodiscard]] std::optional<UserAccount> AccountOfUid(std::uint32_t uid);

}  // namespace nfx::proc
