/*
 * Declares a flat list model that is filled through append_batch() and capped by set_max_rows().
 * Each row's text, level and stream are stored in an Item, while selection is kept beside the
 * rows, which lets select-all be one flag plus a set of exceptions.
 */
#pragma once

// The most recent log entries as a list model, with the view's row selection (and a select-all
// that costs nothing per row).

#include "kzr_logger/log_entry.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>

class KZR_log_list_model : public QAbstractListModel {
    Q_OBJECT

public:
    // Starting above Qt::UserRole avoids Qt's built-in roles. A new role also needs an entry in
    // roleNames() to be visible to QML.
    enum Role : int {
        log_text_role = Qt::UserRole + 1,
        log_level_role,
        stream_id_role,
        is_selected_role,
        meta_text_role,
        message_text_role,
    };

    struct Item {
        QString text;
        std::uint32_t level = Log_entry::info;
        std::uint64_t stream_id = 0;
        // Length in UTF-16 units of the prefix of text that precedes the message; below 1 means
        // there is none.
        std::int32_t meta_length = 0;
    };

    explicit KZR_log_list_model(QObject* parent = nullptr);

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role) const override;
    bool setData(QModelIndex const& index, QVariant const& value, int role) override;
    Qt::ItemFlags flags(QModelIndex const& index) const override;
    QHash<int, QByteArray> roleNames() const override;

    void append_batch(QList<Log_entry> const& entries);
    void set_max_rows(int max_rows);
    int max_rows() const { return m_max_rows; }

    bool is_row_selected(int row) const;
    bool set_selected_rows(QList<int> const& rows, bool selected);
    bool replace_selected_rows(QList<int> const& rows);
    void select_all();
    void clear_selection();
    void clear_all();
    bool is_select_all() const { return m_select_all; }

private:
    Q_INVOKABLE void prune_if_needed();
    void announce_rows(QList<int> rows);
    void announce_all_rows();

    QList<Item> m_rows;
    // One of these two sets is in use at a time and the other is empty: this one while
    // m_select_all is false, m_excluded while it is true. Both hold row numbers, so code that
    // removes rows must adjust them.
    QSet<int> m_selected;
    QSet<int> m_excluded;
    int m_max_rows = 10000;
    bool m_select_all = false;
};
