// quorvel_screenshot: shows Quorvel's main dialog on a real X server (run it under Xvfb) and
// saves what the server displays of it as a PNG, in the screen's own pixels; prints the dialog's
// base units and each control's geometry (in pixels before scaling) beside the template's dialog
// units. Used for docs/dialog.png and, at QT_SCALE_FACTOR=2, docs/dialog-scale2.png.
#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/qt/QtBackend.h"
#include "app/QuorvelApp.h"
#include "app/QuorvelDlg.h"
#include "res/Resource.h"

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace framework = quorvel::dialog_framework;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvel_screenshot OUTPUT.png\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QApplication application(argc, argv);
    framework::qt::InitializeFramework();

    CQuorvelDlg dlg;
    theApp.m_pMainWnd = &dlg;
    bool saved = false;
    QTimer::singleShot(0, [&] {
        QWidget* window = framework::qt::WidgetFromHandle(dlg.m_hWnd);
        if (window && QTest::qWaitForWindowExposed(window, 5000)) {
            QTest::qWait(300);  // let the server finish drawing
            const framework::BaseUnits units = *framework::qt::DialogBaseUnits(dlg.m_hWnd);
            std::printf("platform %s, %.0f DPI, scale %.2f, text in %s %dpx, base units %d x %d\n",
                        qPrintable(QGuiApplication::platformName()), window->screen()->logicalDotsPerInchY(),
                        window->devicePixelRatioF(), qPrintable(QFontInfo(window->font()).family()),
                        window->font().pixelSize(), units.cx, units.cy);
            const QRect client(window->mapToGlobal(QPoint(0, 0)), window->size());
            std::printf("dialog: %d x %d px at %d,%d\n", client.width(), client.height(), client.x(), client.y());
            for (const framework::DialogControlSpec& item : framework::FindDialogTemplate(IDD_MAIN_DIALOG)->controls) {
                const QRect g = framework::qt::DialogControl(dlg.m_hWnd, item.id)->geometry();
                std::printf("  control %5d  DU %3d,%3d %3dx%3d  ->  px %3d,%3d %3dx%3d  \"%s\"\n",
                            static_cast<int>(item.id), item.x, item.y, item.cx, item.cy, g.x(), g.y(), g.width(),
                            g.height(), item.text);
            }
            // The server's pixels (window id 0: the root window), not a rendering of our own.
            const QPixmap shot = window->screen()->grabWindow(0, client.x(), client.y(), client.width(),
                                                              client.height());
            saved = shot.save(output, "PNG");
        }
        dlg.EndDialog(IDCANCEL);
    });
    dlg.DoModal();
    theApp.m_pMainWnd = nullptr;
    if (!saved) {
        std::fprintf(stderr, "quorvel_screenshot: could not take the screenshot\n");
        return 1;
    }
    std::printf("saved %s\n", argv[1]);
    return 0;
}
