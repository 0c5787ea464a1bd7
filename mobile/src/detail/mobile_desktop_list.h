#pragma once

#include "companion/base/result.h"
#include "companion/storage/protected_profile_record.h"
#include "mobile/src/mobile_desktop_store.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The format of "mobile-desktops.json", apart from the store so that it can be read on its own.
namespace corvantic_mobile::detail {

struct Mobile_desktop_list {
    QList<Mobile_paired_desktop> desktops;
    QString selected_installation_id;

    friend bool operator==(Mobile_desktop_list const&, Mobile_desktop_list const&) = default;
};

enum class Mobile_desktop_list_fault : unsigned char {
    invalid_list, // the structure or an element
    invalid_selection, // the selection names no confirmed element
};

inline constexpr qsizetype display_name_bytes = 256;
inline constexpr qsizetype profile_name_bytes = 1024;

// The record, or with `subdirectory` ("desktops/<id>") the directory of one desktop's records.
[[nodiscard]] corvantic::Protected_profile_record_spec mobile_desktop_list_spec(
    QString subdirectory = {});

// The directory of a desktop that is not on the original root.
[[nodiscard]] QString desktop_storage_root(
    QString const& data_root, QString const& installation_id);

// Valid UTF-16 without U+0000, at most `maximum_bytes` in UTF-8.
[[nodiscard]] bool is_valid_desktop_text(QString const& text, qsizetype maximum_bytes);

// "original" reads as `profile_root`, "desktop" as the desktop's directory under `data_root`.
[[nodiscard]] corvantic::Result<Mobile_desktop_list, Mobile_desktop_list_fault>
decode_mobile_desktop_list(
    QByteArray const& bytes, QString const& profile_root, QString const& data_root);

// Compact, members in ascending key order; a root equal to `profile_root` is written "original".
[[nodiscard]] QByteArray encode_mobile_desktop_list(
    Mobile_desktop_list const& list, QString const& profile_root);

} // namespace corvantic_mobile::detail
