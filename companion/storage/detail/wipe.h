#pragma once

#include <QByteArray>

#include <utility>

namespace corvantic::detail {

// Overwrites the bytes with zeros, then empties the array. Writing detaches first, so a buffer
// shared with another array is left to its other owner.
void wipe_bytes(QByteArray& bytes) noexcept;

// Holds a buffer of secret bytes and wipes it when the scope ends.
class Wiped_bytes {
public:
    explicit Wiped_bytes(QByteArray bytes = {}) noexcept
        : bytes_(std::move(bytes))
    {
    }
    Wiped_bytes(Wiped_bytes const&) = delete;
    Wiped_bytes& operator=(Wiped_bytes const&) = delete;
    ~Wiped_bytes() { wipe_bytes(bytes_); }

    QByteArray& bytes() noexcept { return bytes_; }
    [[nodiscard]] QByteArray const& bytes() const noexcept { return bytes_; }

private:
    QByteArray bytes_;
};

} // namespace corvantic::detail
