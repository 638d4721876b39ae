#pragma once
// The live connection table for the console: while the console's application view is open (its
// request event set), every change of the live connections rewrites the rows in the service's
// shared block and sets the ready event.
//
// Threads: PublishConnections runs with the repository's main lock held (it is the repository's
// publish hook); its own lock, guarding the two event handles, is a leaf.

#include "protocol/service/shared_block.h"

namespace nfx::appcontrol {

class ApplicationData;

// Writes the live connection rows (at most the block's capacity) and their count into the block;
// locked: the caller holds the repository's main lock.
void WriteConnections(const ApplicationData& data, engine::SharedBlockView& block, bool locked);

// Exports the rows when the console asks; nothing while its request event is clear or the
// shared block does not exist.
void PublishConnections(const ApplicationData& data);
// Makes PublishConnections the repository's publish hook.
void InstallConnectionPublisher();

}  // namespace nfx::appcontrol
