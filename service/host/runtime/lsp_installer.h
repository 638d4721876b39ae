#pragma once
// The installer of the product's Winsock layered provider, run in-process by the service (and the
// same routine as the outside installer program): it puts the provider over the standard TCP/IP
// base providers of the catalog, or takes it out again and repairs the other layered providers'
// chains. Catalog edits are framed by the catalog edit events so that the service's catalog
// monitor does not audit them.
//
// The provider is registered by its full path (the program's folder and "nfxlsp.dll"), never by a
// bare library name that a search path could resolve elsewhere.
//
// Threads: the caller's (the service's work thread at start). Edits need root (machine hive).

#include <string>
#include <string_view>
#include <vector>

#include "platform/winsock/catalog.h"

namespace nfx::host {

inline constexpr std::string_view kLspProviderGuid = "{20329447-CC62-4891-961A-82C9122CA9B6}";
inline constexpr std::string_view kLspProviderName = "Zanthor Velmora LSP";
inline constexpr std::string_view kLspLibraryName = "nfxlsp.dll";
inline constexpr std::string_view kCatalogChangeBeginEvent =
    "{C3AF47C0-B286-11d7-8DA6-00400559E7EC}";
inline constexpr std::string_view kCatalogChangeEndEvent = "{521A2D90-6533-4983-B69B-E0C36AA8DF29}";
// Held by an edit of ours from its begin event to its end event, and by the catalog monitor while
// it settles a change, so that the monitor never forgets the events of an edit it has not seen
// end (two edits in a row, one set of manual-reset events).
inline constexpr std::string_view kCatalogEditLock = "nfx-catalog-edit";
// Longest wait for that lock: a holder that hangs must not stop the other for ever.
inline constexpr std::uint32_t kCatalogEditLockBoundMs = 60'000;
// The product key's copy of the catalog counters (HKLM).
inline constexpr std::string_view kSavedCatalogKey =
    "SOFTWARE\\Zanthor\\Velmora\\Protocol_Catalog9";

// Options of the installer's run.
struct LspInstallerOptions {
    // The provider's library, full path; empty: the program's folder and "nfxlsp.dll".
    std::string library_path;
    // Whether the system offers the in-place provider update; unset: as the platform does.
    int update_available = -1;
};

// Runs the installer with the arguments (options "-q", "-i", "-a", "-k code", "-r" after "-" or
// "/", any case). Nothing is done without the right authorization code. Returns 0 when it ran,
// 1 when it did nothing (no code, no Winsock catalog).
int LspInstallerMain(const std::vector<std::string>& args, const LspInstallerOptions& options = {});

// Install and remove as the service runs them; true when the provider is (no longer) in the
// catalog afterwards. An unreadable catalog counts as failure.
bool InstallLsp(const LspInstallerOptions& options = {});
bool RemoveLsp(const LspInstallerOptions& options = {});
// 1 when a layered entry named exactly "Zanthor Velmora LSP" is in the catalog, 0 when none is,
// -1 when the catalog cannot be enumerated.
[[nodiscard]] int IsOurLspPresent();

// Writes the live counters under the product key (true on success).
bool BackupProtocolCatalog();
// Deletes the product key's copy.
void DeleteProtocolCatalogBackup();

// The provider's library path as the installer registers it by default.
[[nodiscard]] std::string DefaultLspLibraryPath();

}  // namespace nfx::host
