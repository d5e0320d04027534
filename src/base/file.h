// Whole-file reads and crash-safe writes.
//
// WriteFileAtomic writes a temporary file in the target's folder, syncs it, sets its mode,
// renames it over the target and syncs the folder: after a crash the target holds either the
// old or the new bytes, never a mix. Every state file with user data is written this way.
// Failures read as Go's ("open /p: no such file or directory"); a missing file is found with
// Is(err, ErrNotExist). Thread-safe; concurrent writers of one path must serialise themselves.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvor::base {

inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");

// The failure of a system call on a path, Go style: "<op> <path>: <lower-case strerror>".
// ENOENT wraps ErrNotExist, EEXIST ErrExist, EACCES and EPERM ErrPermission.
Error PathError(std::string_view op, std::string_view path, int errnum);

Result<std::string> ReadFile(const std::string& path);
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents (an existing folder is fine).
Result<void> MkdirAll(const std::string& path, mode_t mode);
// Removes a file; a missing file is not a failure.
Result<void> RemoveFile(const std::string& path);
Result<void> RenameFile(const std::string& from, const std::string& to);
bool FileExists(const std::string& path);
// Names (not paths) of the folder's entries, sorted.
Result<std::vector<std::string>> ListDir(const std::string& path);

// The name of a temporary file that WriteFileAtomic makes, taken apart: the name of the file it
// is written for (the part before ".tmp-") and the id of the process that wrote it.
struct AtomicTempName {
  std::string target;
  pid_t writer = 0;
};
// nullopt for any name WriteFileAtomic does not make.
std::optional<AtomicTempName> ParseAtomicTempName(std::string_view name);

// What RemoveStaleAtomicTemps did: the names it removed, and its first failure (listing the
// folder, or removing a file; it goes on past the latter).
struct StaleTempSweep {
  std::vector<std::string> removed;
  Error err;
};

// Removes from the folder the temporary files that WriteFileAtomic leaves behind when its process
// dies between creating one and renaming it: only regular files whose name WriteFileAtomic made,
// for a target that `owned` accepts (by name), written by this process or by one that no longer
// runs (a running process may be writing its file right now). Nothing else in the folder is
// touched. Call it before this process writes any of those targets: a file of this process's id
// is taken for one left by an earlier run that had the same id. A missing folder removes nothing
// and is no failure.
StaleTempSweep RemoveStaleAtomicTemps(const std::string& dir,
                                      const std::function<bool(std::string_view target)>& owned);

// The folder part of a path ("." when there is none), as Go's filepath.Dir.
std::string DirName(std::string_view path);
// The last element of a path, as Go's filepath.Base ("." for an empty path).
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);

// Test seam: when set, WriteFileAtomic calls it before each step ("write", "sync", "chmod",
// "rename") and fails with the returned error when it is not nil. Pass nullptr to clear.
void SetWriteFileAtomicFaultForTest(std::function<Error(std::string_view step)> hook);

// Test seam of the crash-point tests, which end a program right after one of its durable writes:
// afterWrite is called with the path once a WriteFileAtomic is durable (renamed, folder synced),
// on the writer's thread before it returns; gate is asked before WriteFileAtomic, RemoveFile and
// RenameFile touch the disk ("write", "remove", "rename", and the path), and a non-nil error
// fails the call with nothing changed. Either may be empty; an empty seam clears both.
struct FileSeamForTest {
  std::function<void(std::string_view path)> afterWrite;
  std::function<Error(std::string_view op, std::string_view path)> gate;
};
void SetFileSeamForTest(FileSeamForTest seam);

}  // namespace zelvor::base
