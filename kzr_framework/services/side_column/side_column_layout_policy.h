#pragma once

// How wide the desktop main window's side columns are. The base class owns the committed width,
// checks the column arrangement, caches accepted widths and retires itself for good on the first
// failure; a product supplies the width rule in calculate_width.

#include <QObject>
#include <QString>

#include <map>
#include <tuple>

struct KZR_Side_column_layout_request {
    int available_budget_px = 0;
    int visible_column_count = 0;
    int visible_side_count = 0;
};

struct Side_column_width_result {
    bool ok = false;
    int width = 0;
    QString error;
};

class KZR_Side_column_layout_policy : public QObject {
    Q_OBJECT
    Q_PROPERTY(int minimum_width READ minimum_width CONSTANT)
    Q_PROPERTY(int preferred_width READ preferred_width CONSTANT)
    Q_PROPERTY(int committed_width READ committed_width NOTIFY committed_width_changed)
    Q_PROPERTY(bool available READ available NOTIFY availability_changed)
    Q_PROPERTY(QString error READ error NOTIFY availability_changed)

public:
    KZR_Side_column_layout_policy(
        int minimum_width, int preferred_width, QObject* parent = nullptr);
    ~KZR_Side_column_layout_policy() override;

    [[nodiscard]] int minimum_width() const { return m_minimum_width; }
    [[nodiscard]] int preferred_width() const { return m_preferred_width; }
    [[nodiscard]] int committed_width() const { return m_committed_width; }
    [[nodiscard]] bool available() const { return m_available; }
    [[nodiscard]] QString error() const { return m_error; }

    // Commits the width for this arrangement; false, and the policy retired, when the
    // arrangement is invalid or the rule fails. A retired policy accepts only "no columns".
    Q_INVOKABLE bool commit_target(
        int available_budget_px, int visible_column_count, int visible_side_count);

Q_SIGNALS:
    void committed_width_changed();
    void availability_changed();

protected:
    [[nodiscard]] virtual Side_column_width_result calculate_width(
        KZR_Side_column_layout_request const& request) = 0;

    void set_committed_width(int width);
    void retire(QString const& error_text);

private:
    int const m_minimum_width;
    int const m_preferred_width;
    int m_committed_width = 0;
    bool m_available = true;
    QString m_error;
    std::map<std::tuple<int, int, int>, int> m_width_cache;
};

// The framework's own rule: what the budget leaves after the middle area and each side's
// decorations, shared out among the columns and held between 190 and 310 pixels.
class KZR_Default_side_column_layout_policy : public KZR_Side_column_layout_policy {
    Q_OBJECT

public:
    explicit KZR_Default_side_column_layout_policy(QObject* parent = nullptr);

protected:
    [[nodiscard]] Side_column_width_result calculate_width(
        KZR_Side_column_layout_request const& request) override;
};
