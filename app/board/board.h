#pragma once

#include "board/cardmetrics.h"
#include "board/search.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>

class QLabel;

// The cards of the loaded notes, three to a row, in a scroll area. Only the cards near the
// viewport exist as widgets. Each card's height comes from its content (and is kept by it),
// so the rows' positions follow in one pass; cards are made as they come near the viewport
// and handed back as they leave it. Search filters an index normalised once per load, off the
// GUI thread while the board is painted; a search before the index is complete shows what the
// part built so far finds (the first of the cards it will find), and is done again over the
// whole index when it is complete.
//
// Heights are measured from the top down: before cards are placed, every row above and in
// view is measured, so what the user sees never moves; the rows further down are measured a
// little at a time while the event loop is idle, and until then count with an estimate.
class Board : public QScrollArea {
    Q_OBJECT

public:
    using CardFactory = std::function<QFrame*(const QJsonObject&)>;
    // Takes a card the board no longer shows; the caller decides when it is deleted.
    using CardRetirer = std::function<void(QWidget*)>;

    Board(CardFactory makeCard, CardRetirer retire, QWidget* parent = nullptr);

    // A new list: the index is rebuilt and the board laid out again. The cards of notes that
    // come back unchanged are kept; the others go.
    void setNotes(const QJsonArray& notes);
    // The list before with edit made to it (a few notes changed elsewhere): only the cards of
    // the notes taken out or put in are made again, the others keep their widgets, heights and
    // search keys; the search in force, the view's place and the focus stay. A list whose edit
    // is large, or that comes while the index is being built, is taken as a new one.
    void changeNotes(const QJsonArray& notes, const ListEdit& edit);
    // Keeps the notes whose title, body, labels or checklist items contain text (trimmed; any
    // case or accents).
    void setFilter(const QString& text);
    // Shown in the cards' place while no card is; empty hides it.
    void setMessage(const QString& text);

    int shownCount() const { return shown.size(); }
    // The cards that exist now, in board order.
    QList<QFrame*> cards() const;
    // Measures every height still unknown at once (for tests and benchmarks).
    void measureAll();
    // Whether heights are still being measured while the event loop is idle.
    bool measuring() const { return idleMeasuring.isActive(); }
    // Whether the search index of the notes is complete (for tests and benchmarks).
    bool indexed() const { return index.ready(); }
    // Whether the cards shown come from a search over part of the index, to be done again
    // when the index is complete.
    bool searchPending() const { return pendingSearch; }
    // Lets tests build the index one run at a time (with SearchIndex::holdWorker).
    SearchIndex& searchIndex() { return index; }

    // The card at the top of the view, by note id, and how far the view's top is below the
    // card's row; a new list put in with restoreView keeps that card where it was.
    struct ViewAnchor {
        QString noteId;
        int offset = 0;
    };
    ViewAnchor viewAnchor() const;
    // Scrolls so that the anchor's card stands where it stood; without it, nothing moves.
    void restoreView(const ViewAnchor& anchor);

    static constexpr int kColumns = 3;
    static constexpr int kCardWidth = 300;
    static constexpr int kMargin = 14;
    static constexpr int kSpacing = 12;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Entry {
        int height = -1; // -1 until measured
    };

    // The cost of one piece of idle work (a card made, a note measured), as the costliest of
    // late, so that a turn stops before the piece that would take it past its slice.
    class PieceCost {
    public:
        void observe(qint64 ns) { expected = std::max(ns, expected - expected / 16); }
        // Whether a piece still fits when elapsed of budget is spent; the first always does.
        bool fits(qint64 elapsed, qint64 budget, int done) const
        {
            return done == 0 || elapsed + expected <= budget;
        }

    private:
        qint64 expected = 0;
    };

    void layOut();
    // The board's notes become newNotes; a long list before is freed on a worker thread.
    void replaceNotes(const QJsonArray& newNotes);
    // The index is complete: a search made over part of it is done again.
    void indexReady();
    void placeRows();
    void resizeHost();
    // Places the cards of the rows in view, making those missing; makes the missing ones near
    // the view for at most buildBudgetNs, and leaves the rest to idle time.
    void placeCards(qint64 buildBudgetNs = 0);
    // How long one turn of idle work may run.
    static qint64 idleSliceNs();
    void retireAll();
    // Measures the note at index unless its height is known; true when it measured.
    bool measure(int index);
    // Measures the shown notes up to position last; true when any was measured.
    bool measureUpTo(int last);
    void measureSome();
    int heightAt(int position) const;
    QRect cardRect(int position) const;

    CardFactory makeCard;
    CardRetirer retire;
    CardMetrics metrics;
    QWidget* host = nullptr;
    QLabel* emptyLabel = nullptr;
    QTimer idleMeasuring;
    QTimer idleBuilding;
    PieceCost cardCost;
    PieceCost noteCost;
    bool placeAfterMeasuring = false; // all measured: the rows are placed in a turn of its own
    QElapsedTimer rowsPlaced; // when idle measuring last laid the rows out

    QJsonArray notes;
    SearchIndex index;
    QList<Entry> entries;
    QString needle;
    bool pendingSearch = false;
    int searchedRuns = 0; // of the index, by the search that gave the cards shown
    // The message asked for while a search over part of the index found nothing yet; shown
    // only if the whole index finds nothing either.
    QString heldMessage;
    QList<int> shown;     // indexes into notes, in order
    QList<int> rowTop;    // per row of shown cards
    QList<int> rowHeight; // the tallest card of the row
    int contentHeight = 0;
    int measuredCount = 0;
    qint64 measuredTotal = 0; // sum of the heights measured, for the estimate
    // Where idle measuring goes on: the shown list it walks and how far, then the other notes.
    QList<int> shownMeasuring;
    int shownMeasuredUpTo = 0;
    int restMeasuredUpTo = 0;
    bool rowsBehind = false; // heights measured since the rows were last placed by measuring
    QHash<int, QPointer<QFrame>> live; // by index into notes
};
