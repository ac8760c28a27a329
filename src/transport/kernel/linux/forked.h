// A process forked from one that ran the library's threads inherits the descriptors and memory
// of its objects but none of its threads. What it inherited is still the parent's: letting go
// of it must leave the parent's locks and files alone, and nothing may wait for a thread that is
// not there.
#pragma once

namespace vekipc::kernel::on_linux {

// Called as a library thread is started in this process.
void NoteThreadStartedHere();
// Whether this process was forked from the one whose library threads ran last.
bool ForkedFromThreadsProcess();

// The locks of the backend's process-wide tables (handles, mapped views), held across a fork so
// that the child's copies are whole and free; defined with each table.
void HandleTableHoldForFork();
void HandleTableReleaseAfterFork();
void ViewTableHoldForFork();
void ViewTableReleaseAfterFork();
// Taken first and let go of last: a fork waits until no descriptor that holds an object is
// outside the record of holds that the child lets go of (object_file.cpp).
void UnrecordedHoldsFenceForFork();
void UnrecordedHoldsReleaseInParent();
void UnrecordedHoldsReleaseInChild();

}  // namespace vekipc::kernel::on_linux
