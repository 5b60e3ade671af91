// The board: the cards of the loaded notes three to a row, made and measured as they come near
// the view, and filtered by search.
#include "board/board.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollBar>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace {

QString noteId(const QJsonValue& note)
{
    return note.toObject().value(QStringLiteral("id")).toString();
}

// How long one turn of idle work (building cards, measuring heights) may keep the event loop: a
// key, a scroll or an assistive tool's call that arrives meanwhile waits for the turn to end.
// With an assistive tool on the bus the turns are shorter: what it reads takes several round
// trips, each waiting for a turn of its own.
constexpr qint64 kIdleSliceNs = 2500000;
constexpr qint64 kAssistedSliceNs = 1000000;
// A turn that lets the scroll range follow measures for only this share of its slice: the
// new size is work for the scroll bar and its repaint, which come right after the turn.
constexpr int kRowsTurnShare = 2;
// A list longer than this is freed on a worker thread when a new one replaces it.
constexpr int kReleasedAside = 2000;
// An edit of more notes than this is taken as a new list.
constexpr qsizetype kEditedAtMost = 256;
// How often idle measuring lets the scroll range follow the heights it found.
constexpr int kRowsEveryMs = 250;

} // namespace

Board::Board(CardFactory makeCard, CardRetirer retire, QWidget* parent)
    : QScrollArea(parent), makeCard(makeCard), retire(std::move(retire)), metrics(makeCard)
{
    setObjectName(QStringLiteral("boardScroll"));
    setAccessibleName(QStringLiteral("Notes"));
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("background:#fafafa;"));
    // The board sizes its content itself: as wide as the viewport (never narrower than three
    // cards) and as tall as its rows.
    setWidgetResizable(false);

    host = new QWidget;
    host->setObjectName(QStringLiteral("gridHost"));
    // The content grows and shrinks at the bottom as heights are measured, far below the view;
    // only an area newly exposed is painted again, not every card in view at each new size.
    host->setAttribute(Qt::WA_StaticContents);
    setWidget(host);

    emptyLabel = new QLabel(host);
    emptyLabel->setObjectName(QStringLiteral("emptyLabel"));
    emptyLabel->setStyleSheet(QStringLiteral("color:#B0AEA4;"));
    emptyLabel->hide();

    idleMeasuring.setInterval(0);
    connect(&idleMeasuring, &QTimer::timeout, this, [this] { measureSome(); });
    idleBuilding.setInterval(0);
    idleBuilding.setSingleShot(true);
    connect(&idleBuilding, &QTimer::timeout, this, [this] { placeCards(idleSliceNs()); });
}

void Board::setNotes(const QJsonArray& newNotes)
{
    // The cards of notes that come back unchanged stay, so a reload does not flicker.
    QHash<QString, int> liveIndex; // by id, the index into the old notes of each card made
    for (auto it = live.cbegin(); it != live.cend(); ++it)
        if (it.value())
            liveIndex.insert(noteId(notes.at(it.key())), it.key());
    QHash<int, QPointer<QFrame>> kept;
    for (int i = 0; i < newNotes.size() && !liveIndex.isEmpty(); ++i) {
        const auto found = liveIndex.constFind(noteId(newNotes.at(i)));
        if (found == liveIndex.cend())
            continue;
        if (notes.at(*found) == newNotes.at(i))
            kept.insert(i, live.take(*found));
        liveIndex.erase(found);
    }
    retireAll();
    live = kept;
    // Told on the worker thread; the call is posted to this board, and dropped with it. The
    // index calls nothing once it is gone (it goes before the board's QObject does) or once
    // the list is replaced.
    index.reset(newNotes, [this] {
        QMetaObject::invokeMethod(
            this, [this] { indexReady(); }, Qt::QueuedConnection);
    });
    // A list that comes while a search is in force (a reload, the other view) is searched in
    // full at once, so that its cards and the view's place follow from the old ones without
    // a gap; only a key typed meanwhile never waits.
    if (!needle.isEmpty())
        index.complete();
    replaceNotes(newNotes);
    // Heights are looked up (or measured) only as rows need them: a note that comes back
    // unchanged costs a lookup then, not on the way to the first paint.
    entries.fill(Entry{}, notes.size());
    metrics.reserve(notes.size());
    measuredCount = 0;
    measuredTotal = 0;
    shownMeasuring = {};
    shownMeasuredUpTo = 0;
    rowsBehind = false;
    placeAfterMeasuring = false;
    restMeasuredUpTo = 0;
    layOut();
}

void Board::replaceNotes(const QJsonArray& newNotes)
{
    // A long list before is let go on a worker thread: at tens of thousands of notes, freeing
    // it on this one would hold the board for several frames.
    QJsonArray old = std::exchange(notes, newNotes);
    if (old.size() > kReleasedAside)
        QThreadPool::globalInstance()->start(
            [old = std::move(old)]() mutable { old = QJsonArray(); });
}

void Board::changeNotes(const QJsonArray& newNotes, const ListEdit& edit)
{
    const bool fits = newNotes.size() == notes.size() - edit.removed.size() + edit.inserted.size();
    if (!fits || edit.removed.size() + edit.inserted.size() > kEditedAtMost || pendingSearch ||
        !index.ready()) {
        const ViewAnchor anchor = viewAnchor();
        setNotes(newNotes);
        restoreView(anchor);
        return;
    }
    // The note at the top of the view, by position in the list, and how far below its row's
    // top the view starts.
    const int top = verticalScrollBar()->value();
    const int topRow =
        int(std::upper_bound(rowTop.cbegin(), rowTop.cend(), top) - rowTop.cbegin()) - 1;
    const bool anchored = topRow >= 0 && topRow * kColumns < shown.size();
    const int anchorNote = anchored ? shown.at(topRow * kColumns) : -1;
    const int anchorOffset = anchored ? top - rowTop.at(topRow) : 0;

    const QList<qsizetype> to = edit.mapOld(notes.size());
    QList<Entry> moved(newNotes.size());
    for (qsizetype old = 0; old < to.size(); ++old) {
        if (to[old] >= 0) {
            moved[to[old]] = entries[old];
        } else if (entries[old].height >= 0) {
            --measuredCount;
            measuredTotal -= entries[old].height;
        }
    }
    entries = std::move(moved);
    QHash<int, QPointer<QFrame>> kept;
    for (auto it = live.cbegin(); it != live.cend(); ++it) {
        if (!it.value())
            continue;
        if (to[it.key()] >= 0)
            kept.insert(int(to[it.key()]), it.value());
        else
            retire(it.value());
    }
    live = kept;
    if (!index.change(newNotes, edit))
        index.reset(newNotes, [this] {
            QMetaObject::invokeMethod(
                this, [this] { indexReady(); }, Qt::QueuedConnection);
        });
    replaceNotes(newNotes);
    // Idle measuring walks from the top again; the heights it meets are known.
    shownMeasuring = {};
    shownMeasuredUpTo = 0;
    restMeasuredUpTo = 0;
    placeAfterMeasuring = false;
    bool complete = true;
    shown = index.matchingFrom(needle, 0, &searchedRuns, &complete);
    pendingSearch = !complete;
    placeRows();
    const int anchorNow = anchorNote >= 0 ? int(to.at(anchorNote)) : -1;
    const auto position = std::lower_bound(shown.cbegin(), shown.cend(), anchorNow);
    if (anchorNow >= 0 && position != shown.cend() && *position == anchorNow) {
        const int at = int(position - shown.cbegin());
        if (measureUpTo(at))
            placeRows();
        verticalScrollBar()->setValue(rowTop.at(at / kColumns) + anchorOffset);
    }
    placeCards();
}

void Board::setFilter(const QString& text)
{
    needle = searchKey(text.trimmed());
    layOut();
}

void Board::setMessage(const QString& text)
{
    // No search over part of the index says there is nothing to find.
    heldMessage = pendingSearch && shown.isEmpty() ? text : QString();
    if (!heldMessage.isEmpty()) {
        emptyLabel->hide();
        resizeHost();
        return;
    }
    emptyLabel->setText(text);
    emptyLabel->adjustSize();
    emptyLabel->setVisible(!text.isEmpty());
    resizeHost();
}

void Board::layOut()
{
    bool complete = true;
    shown = index.matchingFrom(needle, 0, &searchedRuns, &complete);
    pendingSearch = !complete;
    placeRows();
    placeCards();
}

void Board::indexReady()
{
    // A call from a list replaced since, or a search that needed no index, has nothing to do.
    if (!pendingSearch || !index.ready())
        return;
    // The cards shown so far are the first of those found now, so they stay where they are,
    // and the scroll position with them; the others follow below. Only the runs the search did
    // not reach are searched: at tens of thousands of notes, searching all again would hold
    // the event loop for several milliseconds.
    bool complete = true;
    shown += index.matchingFrom(needle, searchedRuns, &searchedRuns, &complete);
    pendingSearch = !complete;
    placeRows();
    placeCards();
    const QString message = std::exchange(heldMessage, QString());
    if (shown.isEmpty())
        setMessage(message);
    else if (!emptyLabel->isHidden())
        setMessage(QString());
}

int Board::heightAt(int position) const
{
    const int height = entries.at(shown.at(position)).height;
    if (height >= 0)
        return height;
    // Until measured, a card counts as tall as the average one so far.
    return measuredCount > 0 ? int(measuredTotal / measuredCount) : 120;
}

void Board::placeRows()
{
    rowTop.clear();
    rowHeight.clear();
    const qsizetype rows = (shown.size() + kColumns - 1) / kColumns;
    rowTop.reserve(rows);
    rowHeight.reserve(rows);
    int top = kMargin;
    for (int first = 0; first < shown.size(); first += kColumns) {
        int tallest = 0;
        for (int k = first; k < std::min<int>(first + kColumns, shown.size()); ++k)
            tallest = std::max(tallest, heightAt(k));
        rowTop.append(top);
        rowHeight.append(tallest);
        top += tallest + kSpacing;
    }
    contentHeight = shown.isEmpty() ? 0 : top - kSpacing + kMargin;
    resizeHost();
}

void Board::resizeHost()
{
    const int minimumWidth = 2 * kMargin + kColumns * kCardWidth + (kColumns - 1) * kSpacing;
    const int width = std::max(viewport()->width(), minimumWidth);
    int height = contentHeight;
    if (!emptyLabel->isHidden()) {
        emptyLabel->move((width - emptyLabel->width()) / 2, kMargin);
        height = std::max(height, kMargin + emptyLabel->height() + kMargin);
    }
    host->resize(width, std::max(viewport()->height(), height));
}

bool Board::measure(int index)
{
    Entry& entry = entries[index];
    if (entry.height >= 0)
        return false;
    entry.height = metrics.height(CardContent::of(notes.at(index).toObject()));
    ++measuredCount;
    measuredTotal += entry.height;
    return true;
}

bool Board::measureUpTo(int last)
{
    bool measuredAny = false;
    for (int position = 0; position <= last && position < shown.size(); ++position)
        measuredAny |= measure(shown.at(position));
    return measuredAny;
}

qint64 Board::idleSliceNs()
{
    return QAccessible::isActive() ? kAssistedSliceNs : kIdleSliceNs;
}

void Board::placeCards(qint64 buildBudgetNs)
{
    // The rows in view have cards at once; the rows one screen above and below get theirs
    // while the event loop is idle, so that scrolling finds them made. Other rows have none.
    // A board not laid out yet counts on a screen of the window's height at start.
    const int screen = std::max(viewport()->height(), 720);
    const auto rowAt = [this](int y) {
        return int(std::upper_bound(rowTop.cbegin(), rowTop.cend(), y) - rowTop.cbegin()) - 1;
    };
    int firstRow = 0;
    int lastRow = -1;
    // Every row down to the last one placed is measured first, so that the rows in view stand
    // where their measured heights put them; measuring may move them, hence the loop.
    for (int round = 0; round < 8; ++round) {
        firstRow = std::max(0, rowAt(verticalScrollBar()->value() - screen));
        lastRow = rowAt(verticalScrollBar()->value() + 2 * screen);
        if (!measureUpTo((lastRow + 1) * kColumns - 1))
            break;
        placeRows();
    }
    const int firstInView = std::max(0, rowAt(verticalScrollBar()->value()));
    const int lastInView = rowAt(verticalScrollBar()->value() + screen);

    // A card costs a millisecond or two to make, show and polish: a card near the view is made
    // only if the time it took of late still fits in the budget, so that a turn ends before
    // the card that would take it past its slice rather than after it.
    QElapsedTimer budget;
    budget.start();
    int built = 0;
    bool missing = false;
    QHash<int, QPointer<QFrame>> wanted;
    for (int row = firstRow; row <= lastRow; ++row) {
        const bool inView = row >= firstInView && row <= lastInView;
        for (int position = row * kColumns;
             position < std::min<int>((row + 1) * kColumns, shown.size()); ++position) {
            const int index = shown.at(position);
            QPointer<QFrame> card = live.take(index);
            if (!card && !inView &&
                (buildBudgetNs <= 0 ||
                 !cardCost.fits(budget.nsecsElapsed(), buildBudgetNs, built))) {
                missing = true;
                continue;
            }
            const qint64 before = budget.nsecsElapsed();
            const bool make = !card;
            if (make) {
                const CardBuildScope scope(host);
                card = makeCard(notes.at(index).toObject());
                if (card->parentWidget() != host)
                    card->setParent(host);
            }
            card->setGeometry(cardRect(position));
            card->show();
            if (make) {
                cardCost.observe(budget.nsecsElapsed() - before);
                ++built;
            }
            wanted.insert(index, card);
        }
    }
    for (const QPointer<QFrame>& card : std::as_const(live))
        if (card)
            retire(card);
    live = wanted;

    if (missing)
        idleBuilding.start();
    if (measuredCount < entries.size())
        idleMeasuring.start();
}

void Board::measureSome()
{
    // The shown notes first, top down, then the others, for the next search. Each turn goes
    // on where the last one stopped: a turn costs the notes it measures, not a walk over every
    // note measured before. Holding the shown list it walks tells when a search replaced it
    // (a new or changed list never shares its data), and the walk starts again at the top.
    // Cards near the view come first, and a turn is either building or measuring, never both:
    // a request arriving meanwhile would wait for the two.
    if (idleBuilding.isActive())
        return;
    // All measured by the turn before: placing the rows and the cards is this turn's work.
    if (std::exchange(placeAfterMeasuring, false)) {
        idleMeasuring.stop();
        placeRows();
        placeCards();
        return;
    }
    QElapsedTimer slice;
    slice.start();
    if (shownMeasuring.constData() != shown.constData() || shownMeasuring.size() != shown.size()) {
        shownMeasuring = shown;
        shownMeasuredUpTo = 0;
    }
    // The rows in and near the view were measured before their cards were placed, so what
    // changes here is the height of the rows further down: the scroll range follows now and
    // then rather than at every turn, since each new size is work for the scroll bar and for
    // assistive tools, and a key pressed meanwhile would wait for it. Such a turn measures
    // less, leaving room for the scroll bar's repaint that follows it.
    const bool placeNow =
        rowsBehind && (!rowsPlaced.isValid() || rowsPlaced.hasExpired(kRowsEveryMs));
    if (placeNow) {
        rowsBehind = false;
        rowsPlaced.start();
        placeRows();
    }
    const qint64 budget = placeNow ? idleSliceNs() / kRowsTurnShare : idleSliceNs();
    bool shownChanged = false;
    // A note takes from microseconds (a height kept) to a millisecond (a long text wrapped):
    // the next one is measured only if the costliest of late still fits in the slice.
    int measured = 0;
    const auto measureTimed = [&](int note) {
        const qint64 before = slice.nsecsElapsed();
        if (!measure(note))
            return false;
        noteCost.observe(slice.nsecsElapsed() - before);
        ++measured;
        return true;
    };
    const auto sliceLeft = [&] { return noteCost.fits(slice.nsecsElapsed(), budget, measured); };
    for (; shownMeasuredUpTo < shown.size() && sliceLeft(); ++shownMeasuredUpTo)
        shownChanged |= measureTimed(shown.at(shownMeasuredUpTo));
    for (; restMeasuredUpTo < entries.size() && sliceLeft(); ++restMeasuredUpTo)
        measureTimed(restMeasuredUpTo);
    // Heights found in a turn that does not place the rows wait for a later one; the turn that
    // finishes places them whatever it measured (it may measure only notes the search left out).
    rowsBehind |= shownChanged;
    if (measuredCount >= entries.size()) {
        const bool place = std::exchange(rowsBehind, false) || placeNow;
        // Placing every row is a pass over the whole list: after a turn that measured, it gets
        // a turn of its own.
        if (place && measured > 0) {
            placeAfterMeasuring = true;
            return;
        }
        idleMeasuring.stop();
        if (place) {
            placeRows();
            placeCards();
        }
    }
}

void Board::measureAll()
{
    for (int i = 0; i < entries.size(); ++i)
        measure(i);
    idleMeasuring.stop();
    placeAfterMeasuring = false;
    placeRows();
    placeCards();
}

void Board::retireAll()
{
    for (const QPointer<QFrame>& card : std::as_const(live))
        if (card)
            retire(card);
    live.clear();
}

QRect Board::cardRect(int position) const
{
    const int row = position / kColumns;
    const int column = position % kColumns;
    return QRect(kMargin + column * (kCardWidth + kSpacing), rowTop.at(row), kCardWidth,
                 rowHeight.at(row));
}

QList<QFrame*> Board::cards() const
{
    QList<QPair<int, QFrame*>> ordered;
    for (auto it = live.cbegin(); it != live.cend(); ++it)
        if (it.value())
            ordered.append({int(shown.indexOf(it.key())), it.value()});
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QFrame*> result;
    for (const auto& entry : ordered)
        result.append(entry.second);
    return result;
}

Board::ViewAnchor Board::viewAnchor() const
{
    const int top = verticalScrollBar()->value();
    const int row =
        int(std::upper_bound(rowTop.cbegin(), rowTop.cend(), top) - rowTop.cbegin()) - 1;
    if (row < 0 || row * kColumns >= shown.size())
        return {};
    const QJsonObject note = notes.at(shown.at(row * kColumns)).toObject();
    return {note.value(QStringLiteral("id")).toString(), top - rowTop.at(row)};
}

void Board::restoreView(const ViewAnchor& anchor)
{
    if (anchor.noteId.isEmpty())
        return;
    for (int position = 0; position < shown.size(); ++position) {
        if (notes.at(shown.at(position)).toObject().value(QStringLiteral("id")).toString() !=
            anchor.noteId)
            continue;
        // The rows above it stand at their measured heights, so the card lands where it was.
        if (measureUpTo(position))
            placeRows();
        verticalScrollBar()->setValue(rowTop.at(position / kColumns) + anchor.offset);
        placeCards();
        return;
    }
}

void Board::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    placeRows();
    placeCards();
}

void Board::scrollContentsBy(int dx, int dy)
{
    QScrollArea::scrollContentsBy(dx, dy);
    if (dy != 0)
        placeCards();
}
