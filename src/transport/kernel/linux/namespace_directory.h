// Where this user's named objects live, and how an object name becomes a file name there.
#pragma once

#include <string>

namespace vekipc::kernel::on_linux {

// Descriptor of the namespace directory, opened once per process and kept open; -1 while it
// cannot be used (a later call tries again). The directory is VEKIPC_NAMESPACE when that is set,
// else /dev/shm/vekipc-<uid>; it must be ours, mode 0700, and not a symbolic link. When it is
// not, or something else stands at its path, the call sets UnsafeNamespace (EACCES).
int NamespaceDirectory();

// The file name of an object name: bytes other than [A-Za-z0-9_-] written as %XX, which is
// reversible and cannot yield "." or "..", a '/' or a hidden file. False for a name that
// Windows refuses (a backslash other than the "Local\" or "Global\" prefix), an empty name, and
// a name whose file name would be longer than the file system allows.
bool ObjectFileName(const char* name, std::string* fileName);

}  // namespace vekipc::kernel::on_linux
