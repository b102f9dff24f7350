#include "frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Trellum"));
    QCoreApplication::setApplicationName(QStringLiteral("Trellum"));

    frmMain window;
    window.Form_Load();
    window.show(); // centres itself on its first showing
    return app.exec();
}
