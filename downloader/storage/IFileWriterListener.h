#pragma once

namespace downloader
{

// An object whose ownership can be handed over for destruction.
class IReleasable
{
public:
    virtual ~IReleasable() = default;
};

// Implemented by the download task; registered with each file writer.
class IFileWriterListener
{
public:
    virtual ~IFileWriterListener() = default;

    // Takes ownership of object (may be null) and destroys it. The file writer
    // never calls it.
    virtual void ReleaseObject(IReleasable* object) = 0;
    // Called once, on the writer's thread, after the file is closed and just
    // before the done event (if any) is set. Must not wait for the writer.
    virtual void OnWriterStopped() = 0;
};

} // namespace downloader
