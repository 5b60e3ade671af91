// A note's card: what it shows of the note, its frame, its pin button and its texts.
#include "board/notecard.h"

#include "account/accent.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QColor>
#include <QCoreApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

constexpr qsizetype kPreviewLength = 400;
constexpr int kChecklistRowsShown = 8;

// The first kPreviewLength code units of body, one fewer when that would split a character.
QString cardPreview(const QString& body)
{
    qsizetype length = std::min(body.size(), kPreviewLength);
    if (length < body.size() && length > 0 && body.at(length - 1).isHighSurrogate())
        --length;
    return body.left(length);
}

// A card as assistive tools see it: a button named by the card, whose press opens the note.
// The press is posted, so the tool's call returns before the modal editor runs.
class CardAccessible : public QAccessibleWidget {
public:
    explicit CardAccessible(QWidget* card) : QAccessibleWidget(card, QAccessible::Button) {}

    QStringList actionNames() const override
    {
        // Press first: it is what a screen reader's default action runs.
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& actionName) override
    {
        if (actionName == pressAction())
            QCoreApplication::postEvent(widget(), new QEvent(NoteCardFrame::activationEvent()));
        else
            QAccessibleWidget::doAction(actionName);
    }
};

QAccessibleInterface* cardAccessibleFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("NoteCardFrame") && object && object->isWidgetType())
        return new CardAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

NoteCardFrame::NoteCardFrame()
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(cardAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setFocusPolicy(Qt::TabFocus);
}

QEvent::Type NoteCardFrame::activationEvent()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void NoteCardFrame::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (!hasFocus())
        return;
    // The focus ring is drawn over the style sheet's border, so the card keeps its size and
    // its texts do not re-wrap when it takes the focus.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(accentColour()), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
}

void NoteCardFrame::focusInEvent(QFocusEvent* event)
{
    QFrame::focusInEvent(event);
    update();
}

void NoteCardFrame::focusOutEvent(QFocusEvent* event)
{
    QFrame::focusOutEvent(event);
    update();
}

void PinButton::mousePressEvent(QMouseEvent* event)
{
    QPushButton::mousePressEvent(event);
    event->accept();
}

void PinButton::mouseReleaseEvent(QMouseEvent* event)
{
    QPushButton::mouseReleaseEvent(event);
    event->accept();
}

int CardLayout::heightForWidth(int width) const
{
    const QWidget* card = parentWidget();
    return QVBoxLayout::heightForWidth(card ? std::min(width, card->contentsRect().width())
                                            : width);
}

QLabel* cardText(const QString& name, const QString& text, const QString& styleSheet)
{
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(styleSheet);
    return label;
}

CardContent CardContent::of(const QJsonObject& note)
{
    CardContent content;
    content.id = note.value(QStringLiteral("id")).toString();
    content.title = note.value(QStringLiteral("title")).toString();

    const QJsonArray checklist = note.value(QStringLiteral("checklist")).toArray();
    if (!checklist.isEmpty()) {
        const qsizetype rows = std::min<qsizetype>(checklist.size(), kChecklistRowsShown);
        for (qsizetype i = 0; i < rows; ++i) {
            const QJsonObject item = checklist.at(i).toObject();
            const QString mark = item.value(QStringLiteral("done")).toBool() ? QStringLiteral("☑ ")
                                                                             : QStringLiteral("☐ ");
            content.checklistLines.append(mark + item.value(QStringLiteral("text")).toString());
        }
    } else {
        content.preview = cardPreview(note.value(QStringLiteral("body")).toString());
    }

    const QJsonArray labels = note.value(QStringLiteral("labels")).toArray();
    if (!labels.isEmpty()) {
        QStringList names;
        for (const QJsonValue& label : labels)
            names.append(label.toString());
        content.labelsLine = QStringLiteral("🏷 ") + names.join(QStringLiteral(" · "));
    }

    // Only a colour the toolkit can read goes into the style sheet; anything else is white.
    content.colour = note.value(QStringLiteral("color")).toString();
    if (content.colour.isEmpty() || !QColor::isValidColor(content.colour))
        content.colour = QStringLiteral("#ffffff");
    content.pinned = note.value(QStringLiteral("pinned")).toBool();
    return content;
}

bool opensCard(const QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease ||
        event->type() == NoteCardFrame::activationEvent())
        return true;
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->isAutoRepeat() || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
           key->key() == Qt::Key_Space;
}
