#pragma once

#include "board/notecard.h"

#include <QFont>
#include <QHash>

#include <array>
#include <functional>

// The height of a note's card as the toolkit lays it out, without building the card: the fonts
// and spacings are read once from sample cards, each text's height comes from font metrics,
// and every height is kept by the card's content, so a note that comes back unchanged costs a
// lookup. The content is kept as a 128-bit digest of its texts, not the texts themselves: at
// tens of thousands of notes, copies of every card's texts would be tens of megabytes.
class CardMetrics {
public:
    using CardFactory = std::function<QFrame*(const QJsonObject&)>;

    explicit CardMetrics(CardFactory makeCard);

    int height(const CardContent& content);
    // Makes room for the heights of count cards at once: growing the table note by note would
    // now and then move all of it in the middle of a turn of idle measuring.
    void reserve(qsizetype count);

private:
    enum Style { Title, ChecklistItem, Body, Labels, StyleCount };

    void measure();
    int textHeight(Style style, const QString& text, qsizetype prefixLength);
    int wrappedHeight(Style style, const QString& text) const;
    // Calls visit with each text the card shows, its style and the length of its mark.
    static void forEachText(const CardContent& content,
                            const std::function<void(Style, const QString&, qsizetype)>& visit);
    // Two 64-bit hashes of a card's texts, each started from a value of its own.
    struct Key {
        quint64 first = 0;
        quint64 second = 0;
        bool operator==(const Key& other) const
        {
            return first == other.first && second == other.second;
        }
        friend size_t qHash(const Key& key, size_t salt) { return size_t(key.first) ^ salt; }
    };
    Key keyOf(const CardContent& content);

    CardFactory makeCard;
    bool measured = false;
    std::array<QFont, StyleCount> fonts;
    int textWidth = 0; // what a text of the card may take across
    int pinOnly = 0;   // a card that shows only its pin row
    int spacing = 0;   // between two rows of the card
    // A line of each style with no wrapping, by the mark it starts with ("" for none).
    std::array<QHash<QString, int>, StyleCount> oneLine;
    // How far each mark advances a line of each style.
    std::array<QHash<QString, int>, StyleCount> markAdvance;
    QHash<Key, int> cache;
    QString keyText; // reused by keyOf
};
