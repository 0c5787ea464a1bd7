/*
 * Presents a flat subset of a log model's rows to a view. m_mapping holds one entry per shown row,
 * which is why count() is simply its size. The overridden row and mapping methods make that subset
 * usable as an ordinary Qt model, while the private handlers take the source's insert, remove and
 * change notifications. The invokable methods address rows by proxy number, and such a number goes
 * stale as soon as the filter changes or the source drops old rows.
 */
#pragma once

// The model a log view shows: the log rows of chosen levels, stream and text. Written for a
// source that grows at its end and is pruned at its front; its mapping follows both
// incrementally, and a filter change is published as row removals and insertions, never as a
// reset.

#include <QAbstractProxyModel>
#include <QList>
#include <QMetaObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>

class KZR_log_list_model;

// The text and the level mask share one notify signal, so a QML binding on either is evaluated
// again when the other changes. count has its own signal because it also moves when the source
// gains or loses rows.
class KZR_log_filter_proxy : public QAbstractProxyModel {
    Q_OBJECT
    Q_PROPERTY(QString filter_text READ filter_text WRITE set_filter_text NOTIFY filter_changed)
    Q_PROPERTY(int filter_level_mask READ filter_level_mask WRITE set_filter_level_mask NOTIFY
            filter_changed)
    Q_PROPERTY(int count READ count NOTIFY count_changed)

public:
    explicit KZR_log_filter_proxy(QObject* parent = nullptr);

    QModelIndex index(
        int row, int column, QModelIndex const& parent = QModelIndex()) const override;
    QModelIndex parent(QModelIndex const& child) const override;
    QModelIndex sibling(int row, int column, QModelIndex const& index) const override;
    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    bool hasChildren(QModelIndex const& parent = QModelIndex()) const override;
    void setSourceModel(QAbstractItemModel* model) override;
    // data(), setData() and flags() are not overridden, so the base class serves them by mapping
    // the index through here and asking the source. Roles such as is_selected_role therefore need
    // no code in the proxy.
    QModelIndex mapToSource(QModelIndex const& proxy_index) const override;
    QModelIndex mapFromSource(QModelIndex const& source_index) const override;

    Q_INVOKABLE QVariantMap get(int proxy_row) const;
    Q_INVOKABLE bool set_selected(int proxy_row, bool selected);
    Q_INVOKABLE void set_selected_range(int start_proxy_row, int end_proxy_row, bool selected);
    Q_INVOKABLE void replace_selection_range(int start_proxy_row, int end_proxy_row);
    Q_INVOKABLE void select_all();
    Q_INVOKABLE void clear_selection();
    Q_INVOKABLE void clear();
    Q_INVOKABLE QString selected_log_text() const;
    Q_INVOKABLE QStringList selected_log_texts() const;

    void set_exact_stream_filter_id(unsigned long id);
    void set_all_streams_filter();
    unsigned long stream_filter_id() const { return static_cast<unsigned long>(m_stream_id); }
    // A separate flag is needed because stream id 0 cannot mean "no filter": ls_error(),
    // ls_warning() and the QML backend log under it.
    bool is_all_streams_filter() const { return m_all_streams; }
    void set_filter_text(QString const& text);
    void set_filter_level_mask(int mask);
    QString filter_text() const { return m_filter_text; }
    int filter_level_mask() const { return m_filter_level_mask; }
    int count() const { return static_cast<int>(m_mapping.size()); }
    KZR_log_list_model* source_log_model() const;

    void clear_select_all_selection_if_active();
    void refresh_filter();
    void rebuild_mapping();
    bool accepts_source_row(int row) const;
    QList<std::uint64_t> accepted_source_rows(int first, int last) const;
    qsizetype lower_bound_source_row(int row) const;
    QList<int> source_rows_for_proxy_range(int start, int end) const;

Q_SIGNALS:
    void count_changed();
    void filter_changed();

private:
    void on_rows_inserted(QModelIndex const& parent, int first, int last);
    // KZR_log_list_model signals a removal twice. At this first call its rows still have their old
    // numbers; by on_rows_removed() they are gone and its selection has been renumbered.
    void on_rows_about_to_be_removed(QModelIndex const& parent, int first, int last);
    void on_rows_removed(QModelIndex const& parent, int first, int last);
    void on_data_changed(
        QModelIndex const& top_left, QModelIndex const& bottom_right, QList<int> const& roles);
    void on_header_data_changed(Qt::Orientation orientation, int first, int last);
    void on_source_destroyed();
    // The proxy rows covering source rows first .. last, as [first, last); empty when none.
    std::pair<int, int> proxy_span_for_source_rows(int first, int last) const;
    // Note the mix of conventions above: the arguments include last, the result excludes it. A
    // result of (4, 7) means proxy rows 4, 5 and 6, so Qt's begin calls, which want an inclusive
    // end, need 6.
    void filter_changed_by_setter();

    QList<std::uint64_t> m_mapping;
    std::uint64_t m_removed_offset = 0;
    int m_pending_removal = 0;
    QList<QMetaObject::Connection> m_connections;
    QString m_filter_text;
    int m_filter_level_mask = 63;
    std::uint64_t m_stream_id = 0;
    bool m_all_streams = true;
};
