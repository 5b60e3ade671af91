// The accent picked colours Larkpad's own accent elements, as drawn: the primary buttons, the
// card focus ring and the ring of the editor's selected colour; the toolbar keeps the brand
// colour, and so does everything until the first pick.
#include "support/boardharness.h"

#include "account/accent.h"
#include "editor/noteeditor.h"
#include "notes/notestore.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace {

const QColor kBrand(0xF5, 0x9E, 0x0B);

QColor pixel(QWidget* widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

// Close enough for an antialiased line or a shaded bar of that colour, and far from every
// other accent.
bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <=
           30;
}

QString describe(const QColor& colour)
{
    return colour.name(QColor::HexRgb).toUpper();
}

// The colours drawn in the editor: its Save button and the ring of its selected colour.
QPair<QColor, QColor> editorColours(QWidget* parent)
{
    QPair<QColor, QColor> seen;
    QTimer::singleShot(0, parent, [&seen] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog)
            return;
        auto* save = dialog->findChild<QPushButton*>(QStringLiteral("saveButton"));
        seen.first = pixel(save, QPoint(3, save->height() / 2));
        for (auto* swatch : dialog->findChildren<QToolButton*>(QStringLiteral("swatch")))
            if (swatch->isChecked())
                seen.second = pixel(swatch, QPoint(1, swatch->height() / 2));
        dialog->close();
    });
    NoteStore store;
    runNoteEditor(parent, store, QJsonObject{{"id", "a"}, {"title", "Plan"}});
    return seen;
}

} // namespace

class TestAccent : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void accentElementsAsDrawn_data();
    void accentElementsAsDrawn();
};

void TestAccent::init()
{
    useAccent(QString());
    qApp->setStyleSheet(QString());
}

void TestAccent::cleanup()
{
    init();
}

void TestAccent::accentElementsAsDrawn_data()
{
    QTest::addColumn<QString>("swatch");
    QTest::addColumn<QColor>("colour");

    QTest::newRow("nothing picked") << QString() << kBrand;
    QTest::newRow("Blue") << "swatchBlue" << QColor(0x2F, 0x6F, 0xED);
    QTest::newRow("Green") << "swatchGreen" << QColor(0x10, 0x7C, 0x41);
    QTest::newRow("Orange") << "swatchOrange" << QColor(0xC4, 0x58, 0x1C);
    QTest::newRow("Red") << "swatchRed" << QColor(0xC6, 0x2F, 0x22);
    QTest::newRow("Purple") << "swatchPurple" << QColor(0x6D, 0x3B, 0xD1);
    QTest::newRow("Teal") << "swatchTeal" << QColor(0x0F, 0x8F, 0x8F);
    QTest::newRow("Slate") << "swatchSlate" << QColor(0x33, 0x41, 0x55);
}

void TestAccent::accentElementsAsDrawn()
{
    QFETCH(QString, swatch);
    QFETCH(QColor, colour);

    BoardHarness h;
    const QJsonArray notes = jsonArray(R"([{"id": "a", "title": "Plan", "body": "Lisbon"}])");
    for (int start = 0; start < 2; ++start) {
        if (start == 1) {
            // A restart: nothing in memory, the accent comes from the settings.
            delete h.board.data();
            init();
        }
        RecordingBoard* board = h.openShown(notes);
        QVERIFY(board);
        if (start == 0 && !swatch.isEmpty()) {
            auto* pick = board->findChild<QToolButton*>(swatch);
            QVERIFY(pick);
            pick->click();
        }

        auto* add = h.find<QPushButton>("addNoteButton");
        QCOMPARE(describe(pixel(add, QPoint(3, add->height() / 2))), describe(colour));

        QFrame* card = h.cards().value(0);
        QVERIFY(card);
        card->setFocus(Qt::TabFocusReason);
        QVERIFY(card->hasFocus());
        const QColor ring = pixel(card, QPoint(card->width() / 2, 1));
        QVERIFY2(near(ring, colour), qPrintable(describe(ring)));

        const QPair<QColor, QColor> editor = editorColours(board);
        QCOMPARE(describe(editor.first), describe(colour));
        QVERIFY2(near(editor.second, colour), qPrintable(describe(editor.second)));

        // The toolbar keeps the brand colour.
        auto* spacer = h.find<QWidget>("toolBarSpacer");
        auto* bar = h.find<QToolBar>("topToolBar");
        const QColor brand = pixel(bar, spacer->geometry().center());
        QVERIFY2(near(brand, kBrand), qPrintable(describe(brand)));
    }
}

QTEST_MAIN(TestAccent)
#include "tst_accent.moc"
