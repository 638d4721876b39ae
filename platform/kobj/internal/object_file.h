#pragma once
// Backing files of named objects and their lifetime. Internal to platform/kobj.
//
// Lifetime: every open handle holds a shared flock() on its file. The kernel drops a process's
// locks when it ends, however it ends, so the locks count exactly the live handles. Whoever gets
// the exclusive lock - a handle closing, or an opener finding a file nobody holds (its holders
// were killed, or closed at the same moment) - removes the file's name. An opener takes its shared
// lock and then checks that the name still leads to the same file; if not, the object died in
// between and the opener starts again. So a name leads to a live object exactly while some process
// holds a handle, and an object whose last holder was killed is gone for every later opener.
//
// Creation builds the whole file unnamed (O_TMPFILE), with its header, state, owner and mode, and
// takes the shared lock before linking it under its name, so nobody ever sees a half-made object.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/kobj/internal/fault_guard.h"
#include "platform/kobj/internal/object_header.h"
#include "platform/kobj/security.h"

namespace nfx::kobj::internal {

struct CreateParams {
    ObjectType type = ObjectType::kEvent;
    std::uint32_t flags = 0;
    std::uint64_t data_size = 0;
    std::uint32_t max_count = 0;
    std::uint32_t initial_state = 0;  // event 0/1, semaphore count
    bool initial_owner = false;       // mutex: created owned by the calling thread
    ObjectSecurity security = DefaultObjectSecurity();
};

// One open handle's hold on a backing file.
struct BackingFile {
    int fd = -1;  // holds the shared lock
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::uint64_t file_size = 0;
    bool writable = false;
    ObjectHeader header{};
    void* page = nullptr;    // the header page, mapped shared (writable when the file is)
    GuardId page_guard = 0;  // the page's fault guard, when others may shrink the file
    GuardId view_guard = 0;  // a file mapping's view: set and cleared by FileMapping
    std::string dir;         // namespace folder
    std::string leaf;
};

// Opens the object name (ObjectType expected), or with params creates it when missing. Returns 0
// and fills out; 183 (already exists) when params was given and an existing object was opened; 2
// when it is missing and params is null; 5 when the file's mode refuses the access (write is asked
// for with params or want_write); 6 when the name belongs to an object of another type; 123/3 for
// names the profile refuses; 13 for a damaged file. out is written only for 0 and 183.
// A creator that counts as an administrator (security.h) takes an existing object only when it
// belongs to root or to the creator's own user: one of any other owner was made by somebody who
// could not have been meant to (5), as with file mappings.
[[nodiscard]] platform::Status OpenBackingFile(std::string_view name, ObjectType type,
                                               const CreateParams* params, bool want_write,
                                               BackingFile& out);

// Unmaps the header page, drops the lock and removes the name when this was the last holder.
void CloseBackingFile(BackingFile& file);

// The namespace folder for a namespace ("global", "session.N") of the run folder in force,
// created when missing. The kobj folder and the global namespace are the state root's
// (platform/base/state_root.h): made with the state folders and refused (5) when not trusted, so
// only root and the administrators' group make new global names. A session namespace is sticky
// and open to all the session's programs, but only root (or the owner of a run folder of their
// own) makes it in the kobj folder: any other process that finds it missing asks root
// (platform/base RequestUserFolders) and gets 5 without an answer. It is refused when it belongs
// to somebody other than root, this user or the run folder's owner, or lets everybody write
// without being sticky; root moves one made by somebody other than the session's login user
// aside and makes it for that user (platform/base ReclaimUserFolders, MakeFoldersOfPeer).
[[nodiscard]] platform::Status NamespaceFolder(const std::string& name_space, std::string& out);

// Liveness of a backing file found by a listing: true when a handle holds it. A file nobody holds
// is removed when this process may remove it.
[[nodiscard]] bool IsHeldOrRemove(int dir_fd, const std::string& leaf);

}  // namespace nfx::kobj::internal
