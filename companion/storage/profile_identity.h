#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace corvantic {

// The secret 32-byte key of a profile, from which opaque provenance tokens are derived. Movable,
// not copyable; the key is wiped when the object is destroyed or assigned over.
class Profile_identity {
public:
    explicit Profile_identity(QByteArray key) noexcept;
    Profile_identity(Profile_identity&& other) noexcept;
    Profile_identity& operator=(Profile_identity&& other) noexcept;
    Profile_identity(Profile_identity const&) = delete;
    Profile_identity& operator=(Profile_identity const&) = delete;
    ~Profile_identity();

    // The key sealed in the profile's account identity key record, bound to `installation_id`;
    // created on first use.
    [[nodiscard]] static std::optional<Profile_identity> load_or_create(
        QString const& installation_id, QString const& root, QString* error = nullptr);

    [[nodiscard]] static std::optional<Profile_identity> from_key_for_tests(
        QByteArrayView key, QString* error = nullptr);

    [[nodiscard]] bool is_valid() const noexcept;

    // HMAC-SHA256 of `data` under the key; empty when the key is not valid.
    [[nodiscard]] QByteArray keyed_digest(QByteArrayView data) const;

    // Tokens in the opaque token form. `first_text` of the account token is checked but does not
    // enter the digest, so one account maps to one token.
    [[nodiscard]] std::optional<QString> provenance_account_token(
        QStringView first_text, QStringView account_identifier, QString* error = nullptr) const;
    [[nodiscard]] std::optional<QString> provenance_worktree_token(
        QStringView worktree_identifier, QString* error = nullptr) const;
    [[nodiscard]] std::optional<QString> provenance_session_token(
        QStringView first_text, QStringView session_identifier, QString* error = nullptr) const;

private:
    QByteArray m_key;
};

} // namespace corvantic
