// Scans arbitrary bytes with the message limits and an observer that classifies everything.
// Whatever the scanner accepts as an object or array, Qt's parser must accept too, and read the
// same member names, strings and numbers: the fuzzer records what the observer hears and walks
// Qt's document in that order, by name in objects and by index in arrays.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/message_format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using corvantic::Json_preflight_observer;
using corvantic::Json_root_kind;
using corvantic::companion::fuzz::fuzz_input;
using corvantic::companion::fuzz::require;

// An object and an array close with the same end, so the sequence alone does not say which one
// closed; the comparison knows it from the container it is walking.
enum class Heard : std::uint8_t { object, array, end, member, item, string, number };

// One thing the observer was told; names, strings and lexemes lie in the recorder's text.
struct Event {
    Heard heard;
    bool is_integer = false;
    // An offset and not a pointer, because the text may move in memory as later names, strings and
    // lexemes are appended to it.
    qsizetype offset = 0;
    qsizetype size = 0;
};

// Flattens the observer's calls into one list of events in the order they arrive, which Comparison
// then replays against Qt's document. Each classification is answered with 0, and the ones handed
// back are ignored.
class Recorder final : public Json_preflight_observer {
public:
    // Kept between inputs, so that a run allocates only while its inputs grow.
    void clear()
    {
        m_events.clear();
        m_text.clear();
    }

    void begin_container(long long, Json_root_kind kind) override
    {
        m_events.push_back({ kind == Json_root_kind::object ? Heard::object : Heard::array });
    }
    void end_container() override { m_events.push_back({ Heard::end }); }
    long long classify_member(int, QByteArrayView name) override
    {
        record(Heard::member, name);
        return 0;
    }
    long long classify_array_item(int, long long) override
    {
        m_events.push_back({ Heard::item });
        return 0;
    }
    // Marks where a string's text would start. No event is added, because the kind of value is not
    // known yet; a literal therefore leaves no trace in the list.
    void begin_value(long long) override { m_string_offset = size(); }
    void string_bytes(long long, QByteArrayView chunk) override
    {
        m_text.append(chunk.data(), static_cast<std::size_t>(chunk.size()));
    }
    void end_string(long long) override
    {
        // The string is all that was appended since begin_value, however many chunks it came in.
        // With 7 bytes of text before it, the chunks "ab" and "c" give offset 7 and size 3. This
        // holds only while nothing else is recorded between the two calls.
        m_events.push_back({ Heard::string, false, m_string_offset, size() - m_string_offset });
    }
    void number_value(long long, QByteArrayView lexeme, bool is_integer) override
    {
        record(Heard::number, lexeme);
        m_events.back().is_integer = is_integer;
    }

    std::vector<Event> const& events() const { return m_events; }
    QByteArrayView text(Event const& event) const
    {
        // The view points into the recorder's text, so it must not be kept across a clear or a
        // further scan.
        return QByteArrayView(m_text.data() + event.offset, event.size);
    }

private:
    qsizetype size() const { return static_cast<qsizetype>(m_text.size()); }
    void record(Heard heard, QByteArrayView bytes)
    {
        // The event comes before the append, since size() must still be the old end of the text,
        // which is where these bytes will start.
        m_events.push_back({ heard, false, size(), bytes.size() });
        m_text.append(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }

    std::vector<Event> m_events;
    std::string m_text;
    qsizetype m_string_offset = 0;
};

// Walks the recorded events and Qt's document together by recursive descent. m_next is the one
// cursor all the methods share: each consumes exactly the events of its own value and leaves the
// cursor on the one after it. The recorder must outlive the comparison and stay unchanged.
class Comparison {
public:
    explicit Comparison(Recorder const& recorder)
        : m_recorder(recorder)
    {
    }

    void root(QJsonDocument const& document)
    {
        value(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()));
        // Events left over would mean that the scanner reported more than the document's root
        // value.
        require(m_next == m_recorder.events().size());
    }

private:
    Event const& peek() const
    {
        require(m_next < m_recorder.events().size());
        return m_recorder.events()[m_next];
    }
    Event const& take()
    {
        Event const& event = peek();
        ++m_next;
        return event;
    }

    void value(QJsonValue const& qt)
    {
        // Only peeks, since a literal has no event of its own and the next one belongs to the
        // container around it. For {"a":true} the events are object, member and end: the value of
        // "a" meets the end, which must stay for object() to take.
        switch (peek().heard) {
        case Heard::object:
            take();
            object(qt);
            return;
        case Heard::array:
            take();
            array(qt);
            return;
        case Heard::string:
            require(qt.isString() && qt.toString().toUtf8() == m_recorder.text(take()));
            return;
        case Heard::number:
            number(qt, take());
            return;
        case Heard::end:
        case Heard::member:
        case Heard::item:
            break;
        }
        // The observer hears nothing of a literal beyond its beginning.
        require(qt.isBool() || qt.isNull());
    }

    void object(QJsonValue const& qt)
    {
        require(qt.isObject());
        QJsonObject const object = qt.toObject();
        qsizetype members = 0;
        while (peek().heard != Heard::end) {
            Event const& member = take();
            require(member.heard == Heard::member);
            // By name, because the events follow the order of the text while QJsonObject keeps its
            // own order.
            auto const found = object.constFind(QString::fromUtf8(m_recorder.text(member)));
            require(found != object.constEnd());
            ++members;
            value(found.value());
        }
        take();
        // Also catches a repeated name that the scanner let through: {"a":1,"a":1} is heard as two
        // members, but Qt keeps one.
        require(members == object.size());
    }

    void array(QJsonValue const& qt)
    {
        require(qt.isArray());
        QJsonArray const array = qt.toArray();
        qsizetype items = 0;
        while (peek().heard != Heard::end) {
            // The bound is checked before the item is read, so a surplus item aborts here and not
            // as a mismatch of its value.
            require(take().heard == Heard::item && items < array.size());
            value(array.at(items++));
        }
        take();
        require(items == array.size());
    }

    // Integer lexemes by their exact value (Qt keeps those that fit 64 bits as integers), the
    // others as the nearest double.
    void number(QJsonValue const& qt, Event const& event)
    {
        require(qt.isDouble());
        QByteArrayView const lexeme = m_recorder.text(event);
        char const* const end = lexeme.data() + lexeme.size();
        if (event.is_integer) {
            qint64 written = 0;
            auto const parsed = std::from_chars(lexeme.data(), end, written);
            // The whole lexeme must be consumed; an integer beyond 64 bits fails here too, with an
            // out of range error.
            require(parsed.ec == std::errc() && parsed.ptr == end);
            // toInteger returns its argument when the value is no 64-bit integer. Flipping the
            // lowest bit makes that fallback differ from the expected number, 7 for 6 and 6 for 7,
            // so it can never pass for a match, and unlike adding one it cannot overflow.
            require(qt.toInteger(written ^ 1) == written);
        } else {
            double written = 0;
            auto const parsed = std::from_chars(lexeme.data(), end, written);
            require(parsed.ec == std::errc() && parsed.ptr == end);
            require(qt.toDouble() == written);
        }
    }

    Recorder const& m_recorder;
    std::size_t m_next = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input = fuzz_input(data, size);
    corvantic::Json_preflight_limits const& limits =
        corvantic::companion::companion_message_json_limits;
    static Recorder recorder;
    // Must come before the scan, or the events of the previous input would be compared with this
    // document.
    recorder.clear();
    corvantic::Json_preflight_result const observed =
        corvantic::preflight_json(input, limits, &recorder);
    // A second scan without an observer: listening must not change the verdict, the message or the
    // number of values counted. It leaves the recorder as the first scan filled it.
    corvantic::Json_preflight_result const plain =
        corvantic::preflight_json(input, limits, nullptr);
    require(observed.error == plain.error && observed.message == plain.message
        && observed.value_count == plain.value_count);
    // A refused input is not held against Qt, which may accept more than the limits allow.
    if (observed.ok() && observed.root_kind != Json_root_kind::other) {
        QJsonParseError error {};
        QJsonDocument const document = QJsonDocument::fromJson(input, &error);
        require(error.error == QJsonParseError::NoError);
        Comparison(recorder).root(document);
    }
    return 0;
}
