#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

// A running task's claim on the storage of one output: an exclusive advisory
// lock (flock) on a small file beside the output, output path + ".kxlock_" +
// task number. A separate file because the header and data files are deleted
// and created anew during preparation, and a lock on a replaced file guards
// nothing. Storage preparation takes it before it replaces or writes any
// header, data or part file (a file whole in the probe's answer, written
// without a name and linked into place, needs none); the task holds it until
// combining has renamed or merged them, or until it fails, stops or goes. A
// second run for the same output and task number is so refused before it
// changes anything, and combining renames only files that this task owns.
//
// The lock ends with its process, so a killed run blocks nobody; the file it
// leaves behind is harmless and the next run takes it over.
//
// Not thread-safe: used by the task's thread under the task's lock.
class CStorageLock
{
public:
    // UTF-8 path of the lock file.
    static std::string PathFor(const std::wstring& outputPath, int64_t taskNumber);

    // 0 with lock set; kFileLocked when another run holds it ("File is locked" and
    // the path are logged); kWriteFailed when the file cannot be created or locked.
    // Never waits.
    static int32_t Acquire(const std::wstring& outputPath, int64_t taskNumber,
                           std::unique_ptr<CStorageLock>& lock);

    CStorageLock(const CStorageLock&) = delete;
    CStorageLock& operator=(const CStorageLock&) = delete;
    // Deletes the lock file while still holding it, then lets go.
    ~CStorageLock();

    const std::string& GetPath() const { return m_path; }

private:
    CStorageLock(std::string path, int fd);

    const std::string m_path;
    const int m_fd;
};

} // namespace downloader
