// The start-up benchmark's reference: the least a Qt 6 Widgets program does to show a window.
#include <QApplication>
#include <QDialog>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Bare dialog"));
    dialog.resize(155, 268);
    dialog.show();
    return app.exec();
}
