#pragma once

// The families of the framework's fonts, as QML reads them through KZR_FontFamilies. Each
// property reads the process-wide framework font families (kzr_fonts), whose first read
// registers the fonts; none ever changes.

#include <QObject>
#include <QString>

#include <optional>

struct KZR_Font_family_names {
    QString quvo;
    QString quvo_medium;
    QString mono;
    QString fa7_regular;
    QString fa7_solid;
    QString fa7_brands;
    QString symbols;
    QString jetbrains_mono;
};

class KZR_Font_families : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString quvo READ quvo CONSTANT)
    Q_PROPERTY(QString quvo_medium READ quvo_medium CONSTANT)
    Q_PROPERTY(QString mono READ mono CONSTANT)
    Q_PROPERTY(QString fa7_regular READ fa7_regular CONSTANT)
    Q_PROPERTY(QString fa7_solid READ fa7_solid CONSTANT)
    Q_PROPERTY(QString fa7_brands READ fa7_brands CONSTANT)
    Q_PROPERTY(QString symbols READ symbols CONSTANT)
    Q_PROPERTY(QString jetbrains_mono READ jetbrains_mono CONSTANT)

public:
    explicit KZR_Font_families(QObject* parent = nullptr);
    // Fixed names in place of the registered families, for a theme shown without the fonts.
    explicit KZR_Font_families(KZR_Font_family_names names, QObject* parent = nullptr);

    QString quvo() const;
    QString quvo_medium() const;
    QString mono() const;
    QString fa7_regular() const;
    QString fa7_solid() const;
    QString fa7_brands() const;
    QString symbols() const;
    QString jetbrains_mono() const;

private:
    KZR_Font_family_names names() const;

    std::optional<KZR_Font_family_names> m_names;
};
