// The start-up benchmark's reference: the least a Qt 6 Widgets program does to show a window,
// with --text one line of text in it as well.
#include <QApplication>
#include <QDialog>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Bare dialog"));
    dialog.resize(155, 268);
    if (app.arguments().contains(QStringLiteral("--text")))
        new QLabel(QStringLiteral("Lines closed"), &dialog);
    dialog.show();
    return app.exec();
}
