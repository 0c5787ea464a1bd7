#pragma once

// The files an observation benchmark creates and removes in bulk, by native path: plain system
// calls, so that making them costs the same for the subject and the reference.

#include <QByteArray>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kzr::filesystem_observation::benchmarks {

inline bool make_files(std::vector<QByteArray> const& files)
{
    for (QByteArray const& file : files) {
        int const descriptor =
            ::open(file.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (descriptor < 0)
            return false;
        ::close(descriptor);
    }
    return true;
}

inline bool remove_files(std::vector<QByteArray> const& files)
{
    for (QByteArray const& file : files) {
        if (::unlink(file.constData()) != 0)
            return false;
    }
    return true;
}

} // namespace kzr::filesystem_observation::benchmarks
