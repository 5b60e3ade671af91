#pragma once

// A note's card: what it shows of the note, its frame that takes the focus and opens it, its pin
// button and the column of its texts.

#include <QEvent>
#include <QFrame>
#include <QJsonObject>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

class QLabel;

// What a note's card shows, read once from the note; an empty text is not shown.
struct CardContent {
    QString id;
    QString title;
    QStringList checklistLines; // the first eight items, each with its mark
    QString preview;            // the body's first 400 code units, when there are no items
    QString labelsLine;         // "🏷 " and the labels, or empty
    QString colour;             // for the style sheet; white when the note's is unusable
    bool pinned = false;

    static CardContent of(const QJsonObject& note);
};

// A note card's frame. It takes the focus with Tab and draws a ring while it has it; Return,
// Enter or Space on it, and the press action that assistive tools see, open it as a click does
// (the main window's event filter does the opening).
class NoteCardFrame : public QFrame {
    Q_OBJECT

public:
    NoteCardFrame();

    // Posted to a card when an assistive tool presses it; handled like a click.
    static QEvent::Type activationEvent();

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// A card's pin button. It keeps every press and release, whatever the button and wherever the
// mouse is let go, so none of them reaches the card and opens the editor.
class PinButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// A card's column of texts. The grid asks for a card's height at its column's width, which
// may be wider than the card's fixed width; the card is never wider than it is, so its height
// is the one for the width it has. Asked at a wider width, long texts would be cut off.
// The stretch above the pin row takes a taller card's spare height, but does not ask a grid
// for more: a card grows only to the height of its row.
class CardLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;

    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return {}; }
};

// One of a card's texts. Plain text, so it reads exactly as typed and markup never applies;
// mouse events pass through to the card.
QLabel* cardText(const QString& name, const QString& text, const QString& styleSheet);

// Whether event on a card opens it: a mouse release with any button, Return, Enter or Space,
// or the press of an assistive tool.
bool opensCard(const QEvent* event);
