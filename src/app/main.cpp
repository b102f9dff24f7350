#include "frmMain.h"
#include "link/Spirit.h" // the window is built with an empty link pointer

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
