#pragma once
// The state root: one folder that holds the machine's state, so that tests, a demo and an
// installed system each have their own.
//
//   <root>/registry/   registry hives (machine hive, one hive per user)
//   <root>/run/        named objects, mappings and sockets (the run folder)
//   <root>/home/       the default home folder of the configuration files and stores
//   <root>/log/        the trace files of programs running as root
//   <root>/eventlog/   the event log
//
// Every folder of the state root and of the run folder belongs to root (in a state root that a
// user made for tests or a demo: to that user) and is closed to others' writes. "Global\" names
// live in <run>/kobj/global, which root and the administrators' group (platform::
// AdministratorsGroup) may write. The folders that hold one user's or one session's entries, each
// user's hive folder in <registry>/users and each login session's namespace in <run>/kobj, are
// made by root alone (nobody else may write their parents), so nobody can make one ahead of the
// user or session it is for: by the service at its start and at each logon, and on request of a
// user's program that finds its own missing (RequestUserFolders). A folder found with another
// owner, or open to writes it should not be open to, was possibly planted by another user: a
// process running as root moves it aside (to "<name>.refused-<time>-<n>") and makes its own; any
// other process refuses it. The users' folders are looked after the same way by
// ReclaimUserFolders and MakeFoldersOfPeer.
//
// The setting is the environment variable NFX_STATE_ROOT. Without it the installed locations are
// used: /var/lib/nfx for the registry and home folders, /run/nfx for the run folder. Child
// processes inherit the setting through the environment.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace nfx::platform {

struct StatePaths {
    std::string root;          // no trailing '/'
    std::string registry_dir;  // no trailing '/'
    std::string run_dir;       // no trailing '/'
    std::string home_dir;      // ends with '/', as the product's home folders do
    std::string log_dir;       // no trailing '/'
};

// The paths in force (SetStateRoot, else NFX_STATE_ROOT, else the installed locations).
[[nodiscard]] StatePaths CurrentStatePaths();

// Uses root for this process and exports it as NFX_STATE_ROOT so that children started later see
// it too. An empty root returns to the installed locations.
void SetStateRoot(std::string_view root);

// What PrepareFolder found.
enum class FolderState {
    kTrusted,    // there and trusted (made now, or found with the right owner and mode)
    kRepaired,   // ours, but open to more writes than it should be: its mode was set right
    kReclaimed,  // planted by another user: moved aside to moved_to, and made anew
    kRefused,    // untrusted and left alone (error tells why); nothing in it may be used
};

struct FolderOutcome {
    std::string path;
    FolderState state = FolderState::kTrusted;
    uid_t owner = 0;       // the owner found (kRepaired, kReclaimed, kRefused)
    mode_t mode = 0;       // the mode found
    std::string moved_to;  // kReclaimed
    int error = 0;         // kRefused: errno (EACCES for a folder of another owner)
};

// One folder of the state root and its mode (bits 07777).
struct StateFolder {
    std::string path;
    mode_t mode = 0755;
};

// The folders of the state root in the order they are made: root, registry, registry/users, run,
// run/kobj, run/kobj/global, run/scm, home, log, eventlog.
[[nodiscard]] std::vector<StateFolder> StateFolders();

// Makes path when missing with exactly mode (root: group 0), or checks the folder there: a folder,
// not a link, owned by root (by root or this user in a process not running as root), with no
// write for group or others beyond mode (group write only for group 0 or this user's own tree;
// write for others only on a sticky folder). See the top of this file for what is done with an
// untrusted one (may_move_aside false: refused also for root). The parent must be trusted already.
[[nodiscard]] FolderOutcome PrepareFolder(const std::string& path, mode_t mode,
                                          bool may_move_aside = true);

// True when found (from lstat) passes PrepareFolder's checks for mode as it stands.
[[nodiscard]] bool FolderTrusted(const struct stat& found, mode_t mode);

// Prepares every folder of StateFolders() in order and returns what it found for each, stopping
// after the first refusal (the folders below a refused one are not touched).
[[nodiscard]] std::vector<FolderOutcome> PrepareStateFolders();

// PrepareStateFolders, true when no folder was refused (errno set otherwise). Callers that report
// reclaimed and refused folders use PrepareStateFolders.
[[nodiscard]] bool EnsureStateFolders();

// The folders root keeps for the users: each user's hive folder (<registry>/users/S-1-22-1-<uid>,
// mode 0700, owned by that user) and the object namespace of each login session
// (<run>/kobj/session.<id>, sticky 01777, owned by the session's login user, the kernel's
// loginuid). Their parents are root's and closed to others; folders found there from a time when
// they were open to all (or from a session that ended) are dealt with here. Run as root (a no-op
// otherwise):
// - a user's hive folder found with another owner, open to others' writes or not a folder is
//   moved aside (as PrepareFolder does) and made anew for its user;
// - for each login session with a live process, the session's folder and its login user's hive
//   folder are made when missing, and moved aside and made anew when they belong to somebody else
//   (root's stay);
// - the folder of a session without a live process is removed when empty and moved aside when
//   not (nobody can hold an object in it: it was left by an ended session or made ahead of one).
// Returns the outcome of every folder that was moved aside or refused (for the event log).
[[nodiscard]] std::vector<FolderOutcome> ReclaimUserFolders();

// Root's answer to a program that asks for its folders (RequestUserFolders): makes (or moves aside
// and makes anew, as ReclaimUserFolders does) the hive folder of uid, and, when process pid runs
// in a login session, that session's namespace folder and its login user's hive folder. The
// session and its login user are read from the process (one /proc folder for both, so they belong
// together whatever happens to pid meanwhile), never from anything the asker says: whatever pid
// is, what is made is a live session's folder for that session's user. Returns the outcome of
// every folder looked at, trusted ones too; nothing as a process not running as root.
[[nodiscard]] std::vector<FolderOutcome> MakeFoldersOfPeer(uid_t uid, pid_t pid);

// The local socket in the run folder through which a user's program asks root for its folders
// (served by the service, on its logon socket): the request is the message
// kUserFoldersRequest, the answer a 4-byte little-endian word, 1 when the folders are there.
inline constexpr const char* kUserFoldersSocketName = "nfxsvc_logon";
inline constexpr std::string_view kUserFoldersRequest = "folders";

// Asks root to make this user's hive folder and the namespace folder of this process's login
// session (as MakeFoldersOfPeer does), waiting up to timeout_ms for the answer. False when nobody
// answers (the service is not running) or the answer is a refusal; nothing changes here.
[[nodiscard]] bool RequestUserFolders(int timeout_ms = 2000);

// "<path>: owner <uid>, mode <octal>" and what was done, for a log line.
[[nodiscard]] std::string DescribeFolderOutcome(const FolderOutcome& outcome);

}  // namespace nfx::platform
