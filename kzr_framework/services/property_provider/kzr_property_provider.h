#pragma once

// The framework's store of interface state: named JSON values that QML reads and writes through
// the conf_ members, kept in "ui_state.json". Changes are saved 2 s after the last one, by a
// writer thread of the provider's own, through an atomic replace of the file.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <mutex>

class QTimer;

class KZR_property_provider : public QObject {
    Q_OBJECT

public:
    enum Persistence_state {
        inactive = 0, // no path
        active = 1, // the file was read or did not exist; saves go to it
        load_failed = 2, // the file could not be read; nothing is saved
    };
    Q_ENUM(Persistence_state)

    explicit KZR_property_provider(QObject* parent = nullptr);
    ~KZR_property_provider() override;

    // Every member here may be called from any thread.
    Q_INVOKABLE bool conf_exists(QString const& name) const;
    Q_INVOKABLE QVariant conf_get(QString const& name, QVariant const& default_value) const;
    Q_INVOKABLE void conf_set(QString const& name, QVariant const& value);
    Q_INVOKABLE int conf_get_int(QString const& name, int default_value) const;
    Q_INVOKABLE float conf_get_float(QString const& name, float default_value) const;
    Q_INVOKABLE QString conf_get_string(QString const& name, QString const& default_value) const;
    Q_INVOKABLE void conf_set_int(QString const& name, int value);
    Q_INVOKABLE void conf_set_float(QString const& name, float value);
    Q_INVOKABLE void conf_set_string(QString const& name, QString const& value);
    Q_INVOKABLE QList<float> conf_get_float_vector(QString const& name) const;
    Q_INVOKABLE QStringList conf_get_string_vector(QString const& name) const;
    Q_INVOKABLE void conf_set_float_vector(QString const& name, QList<float> const& value);
    Q_INVOKABLE void conf_set_string_vector(QString const& name, QStringList const& value);
    Q_INVOKABLE QString persistence_path() const;

    // A path ending in a separator, or naming an existing directory, means "ui_state.json" in
    // it. Pending changes go to the old file first; when that fails nothing changes.
    void set_persistence_path(QString const& path);
    [[nodiscard]] bool has_persistence_path() const;
    [[nodiscard]] Persistence_state persistence_state() const;
    // Saves now, waiting for the writer.
    void flush_pending_save();

protected:
    bool event(QEvent* event) override;

private Q_SLOTS:
    // Saves now and waits; false when the write failed.
    bool save_properties();

private:
    class Persistence_writer;

    void set_json_value(QString const& name, QJsonValue const& value);
    void schedule_save_request();
    void ensure_save_timer();
    void submit_pending_save();
    // The save mutex must be held.
    bool write_current_properties(bool wait);
    [[nodiscard]] QJsonValue json_value(QString const& name) const;

    QString m_persistence_path;
    Persistence_state m_persistence_state = inactive;
    QJsonObject m_properties;
    mutable std::mutex m_data_mutex;
    // Serialises saves and path changes; always taken before the data mutex.
    std::mutex m_save_mutex;
    std::unique_ptr<Persistence_writer> m_writer;
    QTimer* m_save_timer = nullptr;
};
