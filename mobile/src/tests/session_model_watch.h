#pragma once

// A session model under watch, as the session list tests use it: Qt's model tester (fatal mode)
// on the model and on its search proxy, and a shadow of the proxy's rows that only the proxy's
// signals update, so a view that trusts those signals would show what `shadow_matches` checks.
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/corvantic_mobile_session_search.h"

#include <QAbstractItemModelTester>
#include <QList>
#include <QString>

#include <memory>

namespace corvantic_mobile::testing {

class Session_model_watch {
public:
    Session_model_watch()
        : m_search(qobject_cast<Corvantic_mobile_session_search*>(model.overview_model()))
        , m_model_tester(std::make_unique<QAbstractItemModelTester>(
              &model, QAbstractItemModelTester::FailureReportingMode::Fatal))
        , m_proxy_tester(std::make_unique<QAbstractItemModelTester>(
              m_search, QAbstractItemModelTester::FailureReportingMode::Fatal))
    {
        using Proxy = Corvantic_mobile_session_search;
        QObject::connect(m_search, &Proxy::modelReset, m_search, [this] { rebuild(); });
        QObject::connect(m_search, &Proxy::layoutChanged, m_search, [this] { rebuild(); });
        QObject::connect(m_search, &Proxy::rowsInserted, m_search,
            [this](QModelIndex const&, int first, int last) {
                for (int row = first; row <= last; ++row) {
                    if (row <= m_shadow.size())
                        m_shadow.insert(row, row_text(row));
                    else
                        m_broken = true;
                }
            });
        QObject::connect(m_search, &Proxy::rowsRemoved, m_search,
            [this](QModelIndex const&, int first, int last) {
                if (last < m_shadow.size())
                    m_shadow.remove(first, last - first + 1);
                else
                    m_broken = true;
            });
        QObject::connect(m_search, &Proxy::rowsMoved, m_search, [this] { rebuild(); });
        QObject::connect(m_search, &Proxy::dataChanged, m_search,
            [this](QModelIndex const& top_left, QModelIndex const& bottom_right) {
                for (int row = top_left.row(); row <= bottom_right.row(); ++row) {
                    if (row < m_shadow.size())
                        m_shadow[row] = row_text(row);
                    else
                        m_broken = true;
                }
            });
    }

    [[nodiscard]] Corvantic_mobile_session_search& search() { return *m_search; }

    // The shadow's rows, each its session id and its card key.
    [[nodiscard]] QList<QString> const& shadow() const { return m_shadow; }

    // The proxy's rows read now.
    [[nodiscard]] QList<QString> proxy_rows() const
    {
        QList<QString> rows;
        for (int row = 0; row < m_search->rowCount(); ++row)
            rows.append(row_text(row));
        return rows;
    }

    // The session ids the proxy shows, in its order.
    [[nodiscard]] QList<QString> shown_ids() const
    {
        QList<QString> ids;
        for (int row = 0; row < m_search->rowCount(); ++row)
            ids.append(m_search->index(row, 0)
                    .data(Corvantic_mobile_session_model::Roles::session_id)
                    .toString());
        return ids;
    }

    [[nodiscard]] bool shadow_matches() const { return !m_broken && m_shadow == proxy_rows(); }

    Corvantic_mobile_session_model model;

private:
    [[nodiscard]] QString row_text(int row) const
    {
        QModelIndex const index = m_search->index(row, 0);
        return index.data(Corvantic_mobile_session_model::Roles::session_id).toString() + u' '
            + index.data(Corvantic_mobile_session_model::Roles::card_key).toString();
    }

    void rebuild() { m_shadow = proxy_rows(); }

    Corvantic_mobile_session_search* m_search;
    std::unique_ptr<QAbstractItemModelTester> m_model_tester;
    std::unique_ptr<QAbstractItemModelTester> m_proxy_tester;
    QList<QString> m_shadow;
    bool m_broken = false; // a signal named rows the shadow did not have
};

} // namespace corvantic_mobile::testing
