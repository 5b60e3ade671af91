// A note card's height from font metrics, without building the card.
#include "board/cardmetrics.h"

#include <QFontMetrics>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>

#include <memory>

namespace {

const QString kMarks[] = {QString(), QStringLiteral("☐ "), QStringLiteral("☑ "),
                          QStringLiteral("🏷 ")};

// A text whose height the one-line figures give: no line breaks, tabs or characters that might
// come from another font (such as emoji or CJK, whose lines can be taller).
bool simpleLine(const QString& text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x20 || c >= 0x250 || c == 0xAD || (c >= 0x7F && c < 0xA0))
            return false;
    }
    return true;
}

// The font that the card's style sheet gives its label of that name.
QFont labelFont(const QFrame* card, const char* name)
{
    const auto* label = card->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->font() : card->font();
}

} // namespace

CardMetrics::CardMetrics(CardFactory makeCard) : makeCard(std::move(makeCard)) {}

void CardMetrics::measure()
{
    measured = true;
    // Sample cards, polished so that their style sheets have set every font and frame width.
    const auto sample = [this](const QJsonObject& note) {
        std::unique_ptr<QFrame> card(makeCard(note));
        card->ensurePolished();
        for (QWidget* child : card->findChildren<QWidget*>())
            child->ensurePolished();
        return card;
    };
    const auto pinOnlyCard = sample(QJsonObject{});
    pinOnly = pinOnlyCard->sizeHint().height();

    const QJsonObject text{{QStringLiteral("title"), QStringLiteral("x")},
                           {QStringLiteral("body"), QStringLiteral("x")},
                           {QStringLiteral("labels"), QJsonArray{QStringLiteral("x")}}};
    const auto textCard = sample(text);
    textWidth = textCard->contentsRect().width() - textCard->layout()->contentsMargins().left() -
                textCard->layout()->contentsMargins().right();
    const auto listCard = sample(QJsonObject{
        {QStringLiteral("checklist"), QJsonArray{QJsonObject{{QStringLiteral("text"), "x"}}}}});
    fonts[Title] = labelFont(textCard.get(), "cardTitle");
    fonts[Body] = labelFont(textCard.get(), "cardBody");
    fonts[Labels] = labelFont(textCard.get(), "cardLabels");
    fonts[ChecklistItem] = labelFont(listCard.get(), "cardChecklistItem");

    for (int style = 0; style < StyleCount; ++style)
        for (const QString& mark : kMarks) {
            oneLine[style].insert(
                mark, wrappedHeight(static_cast<Style>(style), mark + QLatin1Char('x')));
            markAdvance[style].insert(mark, QFontMetrics(fonts[style]).horizontalAdvance(mark));
        }

    // The card with a title and nothing else tells the spacing between two rows.
    const auto titleCard = sample(QJsonObject{{QStringLiteral("title"), QStringLiteral("x")}});
    spacing = titleCard->heightForWidth(titleCard->width()) - pinOnly - oneLine[Title].value({});
}

int CardMetrics::wrappedHeight(Style style, const QString& text) const
{
    return QFontMetrics(fonts[style])
        .boundingRect(QRect(0, 0, textWidth, 1000000), Qt::AlignLeft | Qt::TextWordWrap, text)
        .height();
}

int CardMetrics::textHeight(Style style, const QString& text, qsizetype prefixLength)
{
    if (simpleLine(text, prefixLength)) {
        // The mark's advance is kept: an emoji mark is a colour bitmap glyph, which the font
        // engine loads and decodes anew each time its advance is asked for.
        const QString mark = text.left(prefixLength);
        const auto line = oneLine[style].constFind(mark);
        if (line != oneLine[style].cend() &&
            markAdvance[style].value(mark) +
                    QFontMetrics(fonts[style]).horizontalAdvance(text.mid(prefixLength)) <=
                textWidth)
            return *line;
    }
    return wrappedHeight(style, text);
}

void CardMetrics::forEachText(const CardContent& content,
                              const std::function<void(Style, const QString&, qsizetype)>& visit)
{
    // In the card's order; the last argument is the length of the mark a line starts with.
    if (!content.title.isEmpty())
        visit(Title, content.title, 0);
    for (const QString& line : content.checklistLines)
        visit(ChecklistItem, line, 2);
    if (!content.preview.isEmpty())
        visit(Body, content.preview, 0);
    if (!content.labelsLine.isEmpty())
        visit(Labels, content.labelsLine, 3);
}

CardMetrics::Key CardMetrics::keyOf(const CardContent& content)
{
    // Every text the card shows, each after the number of its style.
    keyText.resize(0);
    forEachText(content, [this](Style style, const QString& text, qsizetype) {
        keyText += QChar(u'0' + style);
        keyText += QChar(char16_t(text.size() >> 16));
        keyText += QChar(char16_t(text.size()));
        keyText += text;
    });
    return {quint64(qHash(QStringView(keyText), size_t(0x9E3779B97F4A7C15ULL))),
            quint64(qHash(QStringView(keyText), size_t(0xC2B2AE3D27D4EB4FULL)))};
}

int CardMetrics::height(const CardContent& content)
{
    if (!measured)
        measure();
    const Key key = keyOf(content);
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return *found;

    int total = pinOnly;
    forEachText(content, [&](Style style, const QString& text, qsizetype prefixLength) {
        total += textHeight(style, text, prefixLength) + spacing;
    });
    cache.insert(key, total);
    return total;
}
