// A text field's text exactly as it stands, and what Save sends for it.
#include "editor/plaintext.h"

#include <QPlainTextEdit>
#include <QTextDocument>

QString exactPlainText(const QPlainTextEdit* edit)
{
    QString text = edit->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}
