#pragma once

// A piece of work that a front end can end while it runs (a download, a fetch of chunks): its
// call then returns or throws as cancelled.
class Cancellable
{
public:
    virtual void cancel() = 0;

protected:
    ~Cancellable() = default;
};
