// Quorvel's main dialog as the user meets it, on Qt's offscreen platform: its first state and
// layout, the keyboard rules, file selection through an injected file dialog, whole runs from
// the button with their messages, the minimised painting and the application's start-up.
// Message boxes are answered by the test; every test function has a time limit.
#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/FileOpen.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/FrameworkAccess.h"
#include "dialog_framework/qt/QtBackend.h"
#include "tests/support/ForwardingBackend.h"
#include "app/QuorvelApp.h"
#include "app/QuorvelDlg.h"
#include "res/Resource.h"
#include "tests/dialog/DialogTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <qpa/qwindowsysteminterface.h>

#include <clocale>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

namespace framework = quorvel::dialog_framework;

namespace {

using quorvel::test::dialog::BoxAnswerer;
using quorvel::test::dialog::BoxSeen;

// The dialog with its members in reach of the tests.
class CTestDlg : public CQuorvelDlg {
public:
    using CQuorvelDlg::m_hIcon;
    using CQuorvelDlg::m_inputPath;
};

// What DoModal returns when the steps left the dialog open and the test ended it.
constexpr INT_PTR kLeftOpen = -77;

// Runs `dialog` modally as the application's main window; `steps` run inside its modal loop
// once the window is active. A dialog the steps leave open is ended, and DoModal's result is
// kLeftOpen then; a window that does not become active within 5 s fails the test.
INT_PTR RunModal(CDialog& dialog, const std::function<void(QWidget*)>& steps) {
    theApp.m_pMainWnd = &dialog;
    QTimer::singleShot(0, [&] {
        QWidget* window = framework::qt::WidgetFromHandle(dialog.m_hWnd);
        if (window && QTest::qWaitForWindowActive(window, 5000))
            steps(window);
        else
            QTest::qFail("the dialog's window did not become active within 5 s", __FILE__, __LINE__);
        if (dialog.m_hWnd && framework::qt::WidgetFromHandle(dialog.m_hWnd)->isVisible())
            dialog.EndDialog(static_cast<int>(kLeftOpen));
    });
    const INT_PTR result = dialog.DoModal();
    theApp.m_pMainWnd = nullptr;
    return result;
}

// A key pressed where the dialog's keyboard focus is.
void Press(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = window->focusWidget();
    QTest::keyClick(focus ? focus : window, key, modifiers);
}

template <typename Widget>
Widget* Control(const CDialog& dialog, unsigned id) {
    return qobject_cast<Widget*>(framework::qt::DialogControl(dialog.m_hWnd, id));
}

class FakeFileDialog final : public framework::FileOpenDialog {
public:
    std::optional<std::string> answer;
    int calls = 0;
    OPENFILENAMEA record{};
    std::string bufferAtCall;
    std::string filterBytes;
    std::optional<std::string> Show(const framework::FileOpenRequest&, const OPENFILENAMEA& request) override {
        ++calls;
        record = request;
        bufferAtCall = request.lpstrFile ? request.lpstrFile : "<null>";
        const char* end = request.lpstrFilter;
        while (end && (end[0] || end[1])) ++end;
        filterBytes = end ? std::string(request.lpstrFilter, end + 2) : std::string();
        return answer;
    }
};

class FakeHelpEngine final : public framework::qt::HelpEngine {
public:
    BOOL answer = FALSE;
    int calls = 0;
    HWND owner = nullptr;
    std::string file;
    UINT command = 0;
    ULONG_PTR data = 0;
    BOOL Show(HWND o, LPCSTR f, UINT c, ULONG_PTR d) override {
        ++calls;
        owner = o;
        file = f ? f : "";
        command = c;
        data = d;
        return answer;
    }
};

// The Qt backend, with input given while a run is under way: when the wait cursor comes up,
// `duringRun` queues window-system events as the display server queues what the user does while
// the program takes no messages. The run itself goes on as ever.
class InputDuringRun final : public quorvel::test::ForwardingBackend<framework::qt::QtBackend> {
public:
    std::function<void()> duringRun;

    HCURSOR SetCursor(HCURSOR cursor) override {
        const HCURSOR previous = m_inner.SetCursor(cursor);
        if (cursor == m_inner.LoadStandardCursor(framework::StandardCursor::Wait) && duringRun)
            std::exchange(duringRun, {})();
        return previous;
    }
};

// A click in the middle of `control`, queued for its window.
void QueueClick(QWidget* control) {
    QWindow* window = control->window()->windowHandle();
    const QPointF local = control->mapTo(control->window(), QPointF(control->width() / 2.0, control->height() / 2.0));
    const QPointF global = control->window()->mapToGlobal(local);
    using Async = QWindowSystemInterface::AsynchronousDelivery;
    QWindowSystemInterface::handleMouseEvent<Async>(window, local, global, Qt::LeftButton, Qt::LeftButton,
                                                    QEvent::MouseButtonPress);
    QWindowSystemInterface::handleMouseEvent<Async>(window, local, global, Qt::NoButton, Qt::LeftButton,
                                                    QEvent::MouseButtonRelease);
}

// A key pressed and released, queued for `window`, where the keyboard focus is.
void QueueKey(QWidget* window, Qt::Key key) {
    using Async = QWindowSystemInterface::AsynchronousDelivery;
    const QString text = key == Qt::Key_Return   ? QStringLiteral("\r")
                         : key == Qt::Key_Space  ? QStringLiteral(" ")
                         : key == Qt::Key_Escape ? QStringLiteral("\x1b")
                                                 : QString();
    QWindowSystemInterface::handleKeyEvent<Async>(window->windowHandle(), QEvent::KeyPress, key, Qt::NoModifier, text);
    QWindowSystemInterface::handleKeyEvent<Async>(window->windowHandle(), QEvent::KeyRelease, key, Qt::NoModifier,
                                                  text);
}

// What is wrong with the default frame of `button` as drawn at its screen's scale, or nothing:
// Windows frames the default push button with one pixel of the shadow colour on each side and
// draws its raised bevel right inside: light at the top and left, then at the bottom and right
// the shadow colour and a dark line inside it.
QString DefaultFrameFault(QPushButton* button) {
    const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPalette palette = button->palette();
    const QRgb shadow = palette.shadow().color().rgb(), light = palette.light().color().rgb(),
               dark = palette.dark().color().rgb();
    const int w = image.width(), h = image.height();
    const struct {
        const char* part;
        QPoint from, step;
        int pixels;
        QRgb colour;
    } lines[] = {
        {"the frame's top", {0, 0}, {1, 0}, w, shadow},
        {"the frame's bottom", {0, h - 1}, {1, 0}, w, shadow},
        {"the frame's left side", {0, 0}, {0, 1}, h, shadow},
        {"the frame's right side", {w - 1, 0}, {0, 1}, h, shadow},
        {"the bevel's light top", {1, 1}, {1, 0}, w - 3, light},
        {"the bevel's light left side", {1, 1}, {0, 1}, h - 3, light},
        {"the bevel's shadow at the bottom", {1, h - 2}, {1, 0}, w - 2, shadow},
        {"the bevel's shadow at the right", {w - 2, 1}, {0, 1}, h - 2, shadow},
        {"the bevel's dark bottom", {2, h - 3}, {1, 0}, w - 4, dark},
        {"the bevel's dark right side", {w - 3, 2}, {0, 1}, h - 4, dark},
    };
    for (const auto& line : lines) {
        for (int i = 0; i < line.pixels; ++i) {
            const QPoint at = line.from + i * line.step;
            if ((image.pixel(at) | 0xFF000000u) != (line.colour | 0xFF000000u))
                return QStringLiteral("\"%1\" %2 x %3 device px: %4 is #%5 at %6,%7, not #%8")
                    .arg(button->text())
                    .arg(w)
                    .arg(h)
                    .arg(QString::fromLatin1(line.part))
                    .arg(image.pixel(at) & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                    .arg(at.x())
                    .arg(at.y())
                    .arg(line.colour & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        }
    }
    // With the focus, one dotted line across the face between the bevel and the label.
    if (!button->hasFocus()) return {};
    const QRgb face = palette.button().color().rgb() | 0xFF000000u;
    int focusRows = 0;
    for (int y = 3; y < h / 4; ++y)
        if ((image.pixel(w / 2, y) | 0xFF000000u) != face || (image.pixel(w / 2 + 1, y) | 0xFF000000u) != face)
            ++focusRows;
    if (focusRows != 1)
        return QStringLiteral("\"%1\": %2 lines of the focus rectangle at the top, not one")
            .arg(button->text())
            .arg(focusRows);
    return {};
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::string Narrow(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Pixels of `canvas` at `origin` against the icon drawn over `background`: how many differ by
// more than a rounding step.
int IconMismatches(const QImage& canvas, QPoint origin, const QImage& icon, QColor background) {
    QImage expected(icon.size(), QImage::Format_ARGB32);
    expected.fill(background);
    {
        QPainter painter(&expected);
        painter.drawImage(0, 0, icon);
    }
    int mismatches = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            const QColor a = canvas.pixelColor(origin.x() + x, origin.y() + y);
            const QColor b = expected.pixelColor(x, y);
            if (std::abs(a.red() - b.red()) > 2 || std::abs(a.green() - b.green()) > 2 ||
                std::abs(a.blue() - b.blue()) > 2)
                ++mismatches;
        }
    }
    return mismatches;
}

}  // namespace

class QuorvelDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        framework::qt::InitializeFramework();
        QVERIFY(AfxGetApp() == &theApp);
    }
    void init() {
        m_watchdog.Arm(QTest::currentTestFunction());
        m_files.answer.reset();
        m_files.calls = 0;
        framework::SetFileOpenDialog(&m_files);
        QVERIFY(m_dir.isValid());
    }
    void cleanup() {
        framework::SetFileOpenDialog(nullptr);
        framework::qt::SetHelpEngine(nullptr);
        m_watchdog.Disarm();
    }

    void startsEmptyCentredAndFixedWithTheFocusOnConvert() {
        CTestDlg dlg;
        const INT_PTR result = RunModal(dlg, [&](QWidget* window) {
            auto* convert = Control<QPushButton>(dlg, IDC_CONVERT);
            auto* edit = Control<QLineEdit>(dlg, IDC_INPUT_PATH);
            auto* select = Control<QPushButton>(dlg, IDC_SELECT_FILE);
            auto* label = Control<QLabel>(dlg, 0xFFFFFFFFu);
            QVERIFY(convert && edit && select && label);

            QCOMPARE(edit->text(), QString());
            QVERIFY(dlg.m_inputPath.empty());
            QTRY_COMPARE(QApplication::focusWidget(), convert);

            const QRect area = window->screen()->availableGeometry();
            QVERIFY2(std::abs(window->frameGeometry().center().x() - area.center().x()) <= 1 &&
                         std::abs(window->frameGeometry().center().y() - area.center().y()) <= 1,
                     qPrintable(QStringLiteral("window %1,%2 %3x%4 frame %5,%6 %7x%8 in %9,%10 %11x%12")
                                    .arg(window->x())
                                    .arg(window->y())
                                    .arg(window->width())
                                    .arg(window->height())
                                    .arg(window->frameGeometry().x())
                                    .arg(window->frameGeometry().y())
                                    .arg(window->frameGeometry().width())
                                    .arg(window->frameGeometry().height())
                                    .arg(area.x())
                                    .arg(area.y())
                                    .arg(area.width())
                                    .arg(area.height())));

            QCOMPARE(window->minimumSize(), window->size());
            QCOMPARE(window->maximumSize(), window->size());
            const Qt::WindowFlags flags = window->windowFlags();
            QCOMPARE(window->windowType(), Qt::Window);  // its own task-bar entry
            QVERIFY(!window->parentWidget());
            QVERIFY(flags.testFlag(Qt::WindowTitleHint) && flags.testFlag(Qt::WindowSystemMenuHint) &&
                    flags.testFlag(Qt::WindowCloseButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint) && !flags.testFlag(Qt::WindowMaximizeButtonHint));
            QCOMPARE(window->windowTitle(), QStringLiteral("Quorvel"));
            QCOMPARE(window->windowIcon()
                         .pixmap(QSize(32, 32), 1.0)
                         .toImage()
                         .convertToFormat(QImage::Format_ARGB32)
                         .pixel(16, 16),
                     dlg.m_hIcon->image.convertToFormat(QImage::Format_ARGB32).pixel(16, 16));
            // Every size of the icon resource, for task bars and switchers that want more than 32.
            QList<QSize> sizes = window->windowIcon().availableSizes();
            std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
            QCOMPARE(sizes,
                     (QList<QSize>{QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(256, 256)}));
            auto* classic = qobject_cast<QProxyStyle*>(QApplication::style());
            QCOMPARE((classic ? classic->baseStyle() : QApplication::style())->name(), QStringLiteral("windows"));

            QCOMPARE(convert->text(), QStringLiteral("Convert NOW"));
            QCOMPARE(select->text(), QStringLiteral("Select File..."));
            QCOMPARE(label->text(),
                     QStringLiteral("This is a small tool to convert EXR files (C4D export) to *.txt output."));
            // No default button in the template; the focused push button is drawn as the default.
            QVERIFY(!convert->autoDefault() && !select->autoDefault());
            QVERIFY(convert->isDefault() && !select->isDefault());
            // Drawn with the black frame of Windows' default button, the other one raised only.
            const QRgb shadow = convert->palette().shadow().color().rgb();
            const auto topMiddle = [](QWidget* button) {
                return button->grab().toImage().pixel(QPoint(button->width() / 2, 0) * button->devicePixelRatioF()) |
                       0xFF000000u;
            };
            QCOMPARE(topMiddle(convert), shadow);
            QVERIFY(topMiddle(select) != shadow);
            QVERIFY(edit->hasFrame() && !edit->isReadOnly());
            QVERIFY(label->wordWrap());

            // Tab walks the template order; the default look follows the focused push button.
            QTest::keyClick(convert, Qt::Key_Tab);
            QTRY_COMPARE(QApplication::focusWidget(), edit);
            QVERIFY(!convert->isDefault() && !select->isDefault());
            QTest::keyClick(edit, Qt::Key_Tab);
            QTRY_COMPARE(QApplication::focusWidget(), select);
            QVERIFY(!convert->isDefault() && select->isDefault());
            QTest::keyClick(select, Qt::Key_Tab);
            QTRY_COMPARE(QApplication::focusWidget(), convert);
            QVERIFY(convert->isDefault() && !select->isDefault());
        });
        QCOMPARE(result, kLeftOpen);
    }

    // Every control sits where its dialog units put it, in the base units of the template's
    // font; at Windows' own 6 × 13 base units the pixels are those of the dialog on Windows at
    // 96 DPI. A scaled screen (QT_SCALE_FACTOR, QT_FONT_DPI, Xft.dpi) has the same layout in
    // its pixels: the tests at other scales run this too.
    void layoutFollowsTheTemplateInDialogUnits() {
        CTestDlg dlg;
        RunModal(dlg, [&](QWidget* window) {
            const framework::DialogTemplate* t = framework::FindDialogTemplate(IDD_MAIN_DIALOG);
            const std::optional<framework::BaseUnits> laidOut = framework::qt::DialogBaseUnits(dlg.m_hWnd);
            QVERIFY(laidOut);
            const framework::BaseUnits units = *laidOut;
            const QFont templateFont = framework::qt::DialogFont(t->font);
            QCOMPARE(units.cx, framework::qt::FontBaseUnits(templateFont).cx);
            QCOMPARE(units.cy, framework::qt::FontBaseUnits(templateFont).cy);
            const int dpi = qRound(window->screen()->logicalDotsPerInchY());
            QCOMPARE(templateFont.pixelSize(), framework::PointsToPixels(t->font.pointSize, dpi));
            QCOMPARE(window->font().pixelSize(), templateFont.pixelSize());
            QVERIFY2(units.cy >= templateFont.pixelSize(), qPrintable(QString::number(units.cy)));
            QCOMPARE(window->size(), QSize(framework::ToPixelsX(t->cx, units), framework::ToPixelsY(t->cy, units)));
            for (const framework::DialogControlSpec& item : t->controls) {
                QWidget* control = framework::qt::DialogControl(dlg.m_hWnd, item.id);
                QVERIFY(control);
                QCOMPARE(control->geometry(),
                         QRect(framework::ToPixelsX(item.x, units), framework::ToPixelsY(item.y, units),
                               framework::ToPixelsX(item.cx, units), framework::ToPixelsY(item.cy, units)));
                QCOMPARE(control->focusPolicy(), item.style & WS_TABSTOP ? Qt::StrongFocus : Qt::NoFocus);
            }
            if (dpi != 96) {
                // Larger text, the same proportions: every size grows with the font.
                QVERIFY2(window->width() > 482 && window->height() > 159,
                         qPrintable(QStringLiteral("%1 x %2").arg(window->width()).arg(window->height())));
                return;
            }
            QCOMPARE(QFontInfo(templateFont).family(), QStringLiteral("MS Sans Serif"));
            QCOMPARE(units.cx, 6);  // fonts-wine's MS Sans Serif, as Windows' dialog font
            QCOMPARE(units.cy, 13);
            QCOMPARE(window->size(), QSize(482, 159));
            QCOMPARE(framework::qt::DialogControl(dlg.m_hWnd, IDC_CONVERT)->geometry(), QRect(171, 98, 135, 52));
            QCOMPARE(framework::qt::DialogControl(dlg.m_hWnd, IDC_INPUT_PATH)->geometry(), QRect(9, 20, 369, 20));
            QCOMPARE(framework::qt::DialogControl(dlg.m_hWnd, IDC_SELECT_FILE)->geometry(), QRect(387, 20, 81, 20));
            QCOMPARE(framework::qt::DialogControl(dlg.m_hWnd, 0xFFFFFFFFu)->geometry(), QRect(9, 59, 329, 13));
            const qreal scale = window->devicePixelRatioF();
            std::printf("scale %.2f: dialog %d x %d px, base units %d x %d, font %s\n", scale,
                        qRound(window->width() * scale), qRound(window->height() * scale), units.cx, units.cy,
                        qPrintable(QFontInfo(window->font()).family()));
        });
    }

    // Each text fits its control in the font it is drawn in: the label on its one line, the
    // buttons' labels inside their frames. And the letters are drawn at the screen's scale: a
    // bitmap font on a scaled screen draws letters of its own size spread over the scaled
    // spacing, so the ink of the label would be as high as at 96 DPI.
    void textsFitTheirControlsAndAreDrawnAtTheScreensScale() {
        CTestDlg dlg;
        RunModal(dlg, [&](QWidget* window) {
            const qreal scale = window->devicePixelRatioF();
            for (const framework::DialogControlSpec& item : framework::FindDialogTemplate(IDD_MAIN_DIALOG)->controls) {
                QWidget* control = framework::qt::DialogControl(dlg.m_hWnd, item.id);
                const QString text = QString::fromLocal8Bit(item.text);
                if (text.isEmpty()) continue;
                const QFontMetrics metrics(control->font());
                if (auto* label = qobject_cast<QLabel*>(control)) {
                    QVERIFY2(metrics.horizontalAdvance(text) <= label->contentsRect().width(),
                             qPrintable(QStringLiteral("%1 px of text in %2 px")
                                            .arg(metrics.horizontalAdvance(text))
                                            .arg(label->contentsRect().width())));
                    QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                             qPrintable(QStringLiteral("the label needs %1 px, has %2")
                                            .arg(label->heightForWidth(label->width()))
                                            .arg(label->height())));
                } else {
                    const int frame = 2 * window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
                    QVERIFY2(metrics.horizontalAdvance(text) + frame <= control->width() &&
                                 metrics.height() + frame <= control->height(),
                             qPrintable(text));
                }
            }

            auto* label = Control<QLabel>(dlg, 0xFFFFFFFFu);
            const QImage drawn = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(drawn.size(), QSize(qRound(label->width() * scale), qRound(label->height() * scale)));
            const QRgb background = drawn.pixel(drawn.width() - 1, drawn.height() - 1);
            QRect ink;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    if (qGray(drawn.pixel(x, y)) < qGray(background) - 96) ink |= QRect(x, y, 1, 1);
            const QFontMetricsF metrics(label->font());
            const QRectF expected = metrics.tightBoundingRect(label->text());
            QVERIFY2(ink.height() >= 0.8 * expected.height() * scale && ink.width() >= 0.9 * expected.width() * scale,
                     qPrintable(QStringLiteral("ink %1 x %2 device px for text of %3 x %4 px at scale %5")
                                    .arg(ink.width())
                                    .arg(ink.height())
                                    .arg(expected.width())
                                    .arg(expected.height())
                                    .arg(scale)));
        });
    }

    // The focused push button, and a message box's OK button, wear the default frame whole at
    // the screen's scale, as at 96 DPI: the tests at other scales run this too.
    void defaultButtonsFrameIsWhole() {
        CTestDlg dlg;
        RunModal(dlg, [&](QWidget* window) {
            auto* convert = Control<QPushButton>(dlg, IDC_CONVERT);
            QTRY_COMPARE(QApplication::focusWidget(), convert);
            QVERIFY(convert->isDefault());
            const QString convertFault = DefaultFrameFault(convert);
            QVERIFY2(convertFault.isEmpty(), qPrintable(convertFault));

            QMessageBox box(QMessageBox::Warning, QStringLiteral("Quorvel"), QStringLiteral("Finished!"),
                            QMessageBox::Ok, window);
            box.setWindowModality(Qt::WindowModal);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box, 5000));
            auto* ok = qobject_cast<QPushButton*>(box.button(QMessageBox::Ok));
            QVERIFY(ok && ok->isDefault());
            const QString okFault = DefaultFrameFault(ok);
            box.hide();
            QVERIFY2(okFault.isEmpty(), qPrintable(okFault));
        });
    }

    void keyboardRules_data() {
        QTest::addColumn<unsigned>("focus");  // control with the focus; 0: as at start
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<qint64>("result");
        QTest::addColumn<QString>("box");  // start of the message box's text; empty: none
        QTest::addColumn<int>("fileDialogs");

        const QString nothing = QStringLiteral("No file is selected. Choose one with \"Select File...\".");
        const QString noHelp = QStringLiteral("Die Hilfe konnte nicht aufgerufen werden.");
        QTest::newRow("Escape") << 0u << int(Qt::Key_Escape) << 0 << qint64(IDCANCEL) << QString() << 0;
        QTest::newRow("Alt+F4") << 0u << int(Qt::Key_F4) << int(Qt::AltModifier) << qint64(IDCANCEL) << QString() << 0;
        QTest::newRow("Escape in the edit box")
            << unsigned(IDC_INPUT_PATH) << int(Qt::Key_Escape) << 0 << qint64(IDCANCEL) << QString() << 0;
        QTest::newRow("Enter in the edit box")
            << unsigned(IDC_INPUT_PATH) << int(Qt::Key_Return) << 0 << qint64(IDOK) << QString() << 0;
        QTest::newRow("keypad Enter in the edit box") << unsigned(IDC_INPUT_PATH) << int(Qt::Key_Enter)
                                                      << int(Qt::KeypadModifier) << qint64(IDOK) << QString() << 0;
        QTest::newRow("Enter at start") << 0u << int(Qt::Key_Return) << 0 << qint64(kLeftOpen) << nothing << 0;
        QTest::newRow("Space at start") << 0u << int(Qt::Key_Space) << 0 << qint64(kLeftOpen) << nothing << 0;
        QTest::newRow("Enter on Select File")
            << unsigned(IDC_SELECT_FILE) << int(Qt::Key_Return) << 0 << qint64(kLeftOpen) << QString() << 1;
        QTest::newRow("Space on Select File")
            << unsigned(IDC_SELECT_FILE) << int(Qt::Key_Space) << 0 << qint64(kLeftOpen) << QString() << 1;
        QTest::newRow("F1") << 0u << int(Qt::Key_F1) << 0 << qint64(kLeftOpen) << noHelp << 0;
        QTest::newRow("F1 in the edit box")
            << unsigned(IDC_INPUT_PATH) << int(Qt::Key_F1) << 0 << qint64(kLeftOpen) << noHelp << 0;
        QTest::newRow("Shift+F1") << 0u << int(Qt::Key_F1) << int(Qt::ShiftModifier) << qint64(kLeftOpen) << QString()
                                  << 0;
        QTest::newRow("letter in the edit box")
            << unsigned(IDC_INPUT_PATH) << int(Qt::Key_A) << 0 << qint64(kLeftOpen) << QString() << 0;
    }

    void keyboardRules() {
        QFETCH(unsigned, focus);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(qint64, result);
        QFETCH(QString, box);
        QFETCH(int, fileDialogs);

        BoxAnswerer answerer;
        CTestDlg dlg;
        bool stillShownAfterwards = false;
        const INT_PTR ended = RunModal(dlg, [&](QWidget* window) {
            if (focus) {
                QWidget* control = framework::qt::DialogControl(dlg.m_hWnd, focus);
                control->setFocus();
                QTRY_COMPARE(QApplication::focusWidget(), control);
            } else {
                QTRY_VERIFY(QApplication::focusWidget());
            }
            QWidget* const focused = QApplication::focusWidget();
            Press(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            stillShownAfterwards = window->isVisible();
            // A box or a file dialog that came up and went gives the focus back.
            if (stillShownAfterwards) QTRY_COMPARE(QApplication::focusWidget(), focused);
        });
        QCOMPARE(qint64(ended), result);
        QCOMPARE(stillShownAfterwards, result == kLeftOpen);
        QCOMPARE(m_files.calls, fileDialogs);
        if (box.isEmpty()) {
            QCOMPARE(answerer.boxes().size(), std::size_t{0});
        } else {
            QCOMPARE(answerer.boxes().size(), std::size_t{1});
            QVERIFY2(answerer.boxes().front().text.startsWith(box), qPrintable(answerer.boxes().front().text));
            QCOMPARE(answerer.boxes().front().icon, QMessageBox::Warning);
            QCOMPARE(answerer.boxes().front().title, QString::fromLocal8Bit(AfxGetAppName()));
        }
    }

    void closeBoxCancels() {
        CTestDlg dlg;
        QCOMPARE(RunModal(dlg, [&](QWidget* window) { window->close(); }), INT_PTR{IDCANCEL});
    }

    // F1 asks the help engine for the dialog's context in the executable's help file.
    void helpRequestNamesTheHelpFileAndContext() {
        FakeHelpEngine help;
        framework::qt::SetHelpEngine(&help);
        BoxAnswerer answerer;
        CTestDlg dlg;
        HWND shown = nullptr;
        RunModal(dlg, [&](QWidget* window) {
            shown = dlg.m_hWnd;
            Press(window, Qt::Key_F1);
            help.answer = TRUE;
            Press(window, Qt::Key_F1);
        });
        QCOMPARE(help.calls, 2);
        QCOMPARE(help.owner, shown);
        QCOMPARE(QString::fromLocal8Bit(help.file), QCoreApplication::applicationFilePath() + QStringLiteral(".HLP"));
        QCOMPARE(help.command, UINT{HELP_CONTEXT});
        QCOMPARE(help.data, ULONG_PTR{0x20066});
        QCOMPARE(answerer.boxes().size(), std::size_t{1});  // only the failed request is reported
    }

    void fileSelectionFillsAndCancelClears() {
        CTestDlg dlg;
        const std::string chosen = Narrow(m_dir.filePath(QString::fromUtf8("Straße/Bild ü.exr")));
        RunModal(dlg, [&](QWidget*) {
            auto* select = Control<QPushButton>(dlg, IDC_SELECT_FILE);
            auto* edit = Control<QLineEdit>(dlg, IDC_INPUT_PATH);

            m_files.answer = chosen;
            QTest::mouseClick(select, Qt::LeftButton);
            QCOMPARE(m_files.calls, 1);
            QCOMPARE(dlg.m_inputPath, chosen);  // the file system's bytes, unchanged
            QCOMPARE(edit->text(), QFile::decodeName(chosen.c_str()));

            // The request: owner, filters, first filter, an empty 260-byte buffer, must-exist
            // flags, and nothing else.
            const OPENFILENAMEA& r = m_files.record;
            QCOMPARE(r.lStructSize, DWORD{sizeof(OPENFILENAMEA)});
            QCOMPARE(r.hwndOwner, dlg.m_hWnd);
            QCOMPARE(m_files.filterBytes, std::string("EXR Files\0*.exr\0All Files\0*.*\0\0", 31));
            QCOMPARE(r.nFilterIndex, DWORD{1});
            QCOMPARE(r.nMaxFile, DWORD{260});
            QCOMPARE(m_files.bufferAtCall, std::string());
            QCOMPARE(r.Flags, DWORD{0x1800});
            QVERIFY(!r.hInstance && !r.lpstrCustomFilter && !r.nMaxCustFilter && !r.lpstrFileTitle &&
                    !r.nMaxFileTitle && !r.lpstrInitialDir && !r.lpstrTitle && !r.nFileOffset && !r.nFileExtension &&
                    !r.lpstrDefExt && !r.lCustData && !r.lpfnHook && !r.lpTemplateName && !r.pvReserved &&
                    !r.dwReserved && !r.FlagsEx);

            // Typing changes only what the box shows.
            edit->setFocus();
            QTest::keyClicks(edit, QStringLiteral("typed"));
            QCOMPARE(dlg.m_inputPath, chosen);

            m_files.answer.reset();  // cancel
            QTest::mouseClick(select, Qt::LeftButton);
            QVERIFY(dlg.m_inputPath.empty());
            QCOMPARE(edit->text(), QString());

            // A path with its terminator longer than the buffer is a failed dialog.
            m_files.answer = "/" + std::string(258, 'x');  // 259 bytes: fits
            QTest::mouseClick(select, Qt::LeftButton);
            QCOMPARE(dlg.m_inputPath.size(), std::size_t{259});
            // A path longer than the box shows its start, as a Windows edit box shows it.
            QVERIFY(edit->fontMetrics().horizontalAdvance(edit->text()) > edit->width());
            QCOMPARE(edit->cursorPosition(), 0);
            m_files.answer = "/" + std::string(259, 'x');  // 260 bytes
            QTest::mouseClick(select, Qt::LeftButton);
            QVERIFY(dlg.m_inputPath.empty());
            QCOMPARE(edit->text(), QString());
            QCOMPARE(m_files.calls, 4);
        });
    }

    void runFromTheButtonWritesTheOutputsAndSaysFinished() {
        const QString input = m_dir.filePath(QStringLiteral("frame.exr"));
        quorvel::test::dialog::WriteExr(Narrow(input), 7, 3);
        const QString base = m_dir.filePath(QStringLiteral("frame"));

        BoxAnswerer answerer;
        CTestDlg dlg;
        RunModal(dlg, [&](QWidget* window) {
            m_files.answer = Narrow(input);
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_SELECT_FILE), Qt::LeftButton);
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_CONVERT), Qt::LeftButton);
            QCOMPARE(answerer.boxes().size(), std::size_t{1});
            QVERIFY(window->isVisible());

            QFile::remove(base + QStringLiteral("_bin.bytes"));
            QFile text(base + QStringLiteral("_txt.txt"));
            QVERIFY(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
            text.write("stale");
            text.close();
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_CONVERT), Qt::LeftButton);  // the same run again
        });

        QCOMPARE(answerer.boxes().size(), std::size_t{2});
        for (const BoxSeen& box : answerer.boxes()) {
            QCOMPARE(box.text, QStringLiteral("Finished!"));
            QCOMPARE(box.icon, QMessageBox::Warning);
            QCOMPARE(box.buttonCount, 1);
            QCOMPARE(box.title, QString::fromLocal8Bit(AfxGetAppName()));
            QVERIFY(box.hasParent);
            QVERIFY(!box.waitCursorShowing);  // the arrow is back before the box
        }
        QVERIFY(!QGuiApplication::overrideCursor());

        const QByteArray dump = ReadAll(base + QStringLiteral("_txt.txt"));
        QCOMPARE(dump.count("\r\n"), 1 + 21);  // the size line, then one line per pixel
        QVERIFY2(dump.split('\n').value(1).startsWith("0.25"), dump.constData());
        QCOMPARE(QFileInfo(base + QStringLiteral("_bin.bytes")).size() > 7 * 3 * 3 * 4, true);
        QImage check(base + QStringLiteral("_checkimage.png"));
        QCOMPARE(check.size(), QSize(7, 3));
    }

    // What the user does while a run is under way is not acted on afterwards: clicks and the
    // close box are discarded, as a disabled owner discards them on Windows, and keys typed
    // ahead reach the message box that comes up or nothing. One run, one "Finished!", the dialog
    // goes on, and the keyboard works in it again.
    void inputDuringARunIsNotActedOnAfterwards_data() {
        QTest::addColumn<QString>("input");
        QTest::newRow("click on Convert NOW") << "click Convert NOW";
        QTest::newRow("click on Select File...") << "click Select File...";
        QTest::newRow("Enter") << "Enter";
        QTest::newRow("Space") << "Space";
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("close box") << "close box";
    }

    void inputDuringARunIsNotActedOnAfterwards() {
        QFETCH(QString, input);
        const QString path = m_dir.filePath(QStringLiteral("during.exr"));
        quorvel::test::dialog::WriteExr(Narrow(path), 3, 2);

        InputDuringRun hook;
        struct Installed {
            framework::Backend* previous = &framework::CurrentBackend();
            explicit Installed(framework::Backend* backend) { framework::InstallBackend(backend); }
            ~Installed() { framework::InstallBackend(previous); }
        } installed(&hook);

        BoxAnswerer answerer;
        CTestDlg dlg;
        std::size_t boxesAfterTheRun = 0;
        bool goesOn = false;
        const INT_PTR result = RunModal(dlg, [&](QWidget* window) {
            auto* convert = Control<QPushButton>(dlg, IDC_CONVERT);
            auto* select = Control<QPushButton>(dlg, IDC_SELECT_FILE);
            m_files.answer = Narrow(path);
            QTest::mouseClick(select, Qt::LeftButton);
            QCOMPARE(m_files.calls, 1);
            convert->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), convert);

            hook.duringRun = [&] {
                if (input == "click Convert NOW")
                    QueueClick(convert);
                else if (input == "click Select File...")
                    QueueClick(select);
                else if (input == "close box")
                    QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
                        window->windowHandle());
                else
                    QueueKey(window, input == "Enter"   ? Qt::Key_Return
                                     : input == "Space" ? Qt::Key_Space
                                                        : Qt::Key_Escape);
            };
            QTest::mouseClick(convert, Qt::LeftButton);  // returns when the run's box is dismissed
            QVERIFY2(!hook.duringRun, "the run showed no wait cursor");
            QCoreApplication::processEvents();  // whatever might still be queued
            boxesAfterTheRun = answerer.boxes().size();
            goesOn = window->isVisible();
            if (!goesOn) return;

            QTRY_COMPARE(QApplication::focusWidget(), convert);
            Press(window, Qt::Key_Return);  // a run of its own
            QCOMPARE(answerer.boxes().size(), boxesAfterTheRun + 1);
        });
        QVERIFY2(goesOn, "the dialog ended");
        QCOMPARE(result, kLeftOpen);
        QCOMPARE(boxesAfterTheRun, std::size_t{1});
        QCOMPARE(answerer.boxes().front().text, QStringLiteral("Finished!"));
        QCOMPARE(m_files.calls, 1);  // no file dialog after the run
    }

    void failureMessages_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("box");  // start of the text
        QTest::addColumn<bool>("systemModal");
        QTest::addColumn<int>("outputsLeft");  // of the three

        QTest::newRow("no file chosen") << "none"
                                        << "No file is selected. Choose one with \"Select File...\"." << false << 0;
        QTest::newRow("choice cancelled") << "cancelled"
                                          << "No file is selected. Choose one with \"Select File...\"." << false << 0;
        QTest::newRow("not an image") << "garbage"
                                      << "Nothing was converted.\n\n"
                                      << false << 0;
        QTest::newRow("text output blocked") << "blocked"
                                             << "Finished!\n\n"
                                             << false << 2;
        QTest::newRow("out of memory") << "huge" << QString::fromUtf8("Nicht genügend Speicher.") << true << 0;
    }

    void failureMessages() {
        QFETCH(QString, kind);
        QFETCH(QString, box);
        QFETCH(bool, systemModal);
        QFETCH(int, outputsLeft);

        const QString input = m_dir.filePath(QStringLiteral("shot.exr"));
        const QString base = m_dir.filePath(QStringLiteral("shot"));
        const QStringList outputs = {base + "_txt.txt", base + "_bin.bytes", base + "_checkimage.png"};
        for (const QString& output : outputs) QFile::remove(output);
        QDir(outputs.front()).removeRecursively();
        QFile::remove(input);
        if (kind == "garbage") {
            QFile file(input);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("this is not an image\n");
        } else if (kind == "cancelled") {
            quorvel::test::dialog::WriteExr(Narrow(input), 2, 1);
        } else if (kind == "blocked") {
            quorvel::test::dialog::WriteExr(Narrow(input), 2, 1);
            QVERIFY(QDir().mkpath(outputs.front()));  // a folder where the text output goes
        } else if (kind == "huge") {
            quorvel::test::dialog::WriteHugeExrHeader(Narrow(input));
        }

        BoxAnswerer answerer;
        CTestDlg dlg;
        bool goesOn = false;
        RunModal(dlg, [&](QWidget* window) {
            if (kind != "none") {
                m_files.answer = Narrow(input);
                QTest::mouseClick(Control<QPushButton>(dlg, IDC_SELECT_FILE), Qt::LeftButton);
            }
            if (kind == "cancelled") {  // forgets the choice
                m_files.answer.reset();
                QTest::mouseClick(Control<QPushButton>(dlg, IDC_SELECT_FILE), Qt::LeftButton);
            }
            if (kind == "none" || kind == "cancelled") {
                // What the edit box shows is not read: a typed path changes nothing.
                Control<QLineEdit>(dlg, IDC_INPUT_PATH)->setText(input);
            }
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_CONVERT), Qt::LeftButton);
            goesOn = window->isVisible();
        });
        QVERIFY(goesOn);
        QCOMPARE(answerer.boxes().size(), std::size_t{1});
        const BoxSeen& seen = answerer.boxes().front();
        QVERIFY2(seen.text.startsWith(box), qPrintable(seen.text));
        if (kind == "none" || kind == "cancelled") QCOMPARE(seen.text, box);
        QVERIFY(!seen.text.startsWith(QStringLiteral("Finished!")) || kind == "blocked");
        QCOMPARE(seen.icon, QMessageBox::Warning);
        QCOMPARE(seen.title, QString::fromLocal8Bit(AfxGetAppName()));
        QCOMPARE(seen.staysOnTop, systemModal);
        QVERIFY(!seen.waitCursorShowing);
        QVERIFY(!QGuiApplication::overrideCursor());

        if (kind == "garbage") {
            // The library's own words follow, naming the file.
            QVERIFY2(seen.text.size() > box.size() + 10, qPrintable(seen.text));
            QVERIFY2(seen.text.contains(input), qPrintable(seen.text));
        }
        if (kind == "blocked") {
            QVERIFY2(seen.text.contains(QStringLiteral("cannot write \"%1\": ").arg(outputs.front())),
                     qPrintable(seen.text));
            QVERIFY(!seen.text.contains(outputs.at(1)) && !seen.text.contains(outputs.at(2)));
        }
        int left = 0;
        for (const QString& output : outputs) left += QFileInfo(output).isFile() ? 1 : 0;
        QCOMPARE(left, outputsLeft);
    }

    // A name's control bytes, and those of the library's words that quote it, are escaped in the
    // message box and in the path box; the file read is still the one chosen.
    void controlBytesOfANameAreEscaped() {
        const std::string input = Narrow(m_dir.path()) + "/shot\x1b[2J\r\a\x7f.exr";
        {
            std::ofstream file(input, std::ios::binary);
            file << "this is not an image\n";
        }
        const QString escaped = m_dir.path() + QStringLiteral("/shot\\x1b[2J\\r\\a\\x7f.exr");

        BoxAnswerer answerer;
        CTestDlg dlg;
        QString shown;
        RunModal(dlg, [&](QWidget*) {
            m_files.answer = input;
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_SELECT_FILE), Qt::LeftButton);
            shown = Control<QLineEdit>(dlg, IDC_INPUT_PATH)->text();
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_CONVERT), Qt::LeftButton);
        });
        QCOMPARE(shown, escaped);
        QCOMPARE(answerer.boxes().size(), std::size_t{1});
        const QString text = answerer.boxes().front().text;
        QVERIFY2(text.startsWith(QStringLiteral("Nothing was converted.\n\n")), qPrintable(text));
        // The library's words name the file it was asked to read: the one chosen.
        QVERIFY2(text.contains(QLatin1Char('"') + escaped + QLatin1Char('"')), qPrintable(text));
        for (const QChar c : text)
            QVERIFY2(c == QLatin1Char('\n') || (c.unicode() >= 0x20 && c.unicode() != 0x7f), qPrintable(text));
    }

    // Minimised, the dialog draws its icon at ((width - 32 + 1) / 2, (height - 32 + 1) / 2) on
    // its erased background; shown normally, nothing of its own.
    void minimisedDialogDrawsItsIconInTheMiddle() {
        CTestDlg dlg;
        RunModal(dlg, [&](QWidget* window) {
            const QColor background = window->palette().window().color();
            const QImage icon = dlg.m_hIcon->image.convertToFormat(QImage::Format_ARGB32);
            const auto paint = [&] {
                QImage canvas(window->size(), QImage::Format_ARGB32);
                canvas.fill(Qt::magenta);
                window->render(&canvas, QPoint(), QRegion(), QWidget::DrawWindowBackground);
                return canvas;
            };

            window->showMinimized();
            QTRY_VERIFY(dlg.IsIconic());
            const QImage minimised = paint();
            const QPoint at((window->width() - 32 + 1) / 2, (window->height() - 32 + 1) / 2);
            QCOMPARE(IconMismatches(minimised, at, icon, background), 0);
            QVERIFY(IconMismatches(minimised, at + QPoint(1, 0), icon, background) > 0);
            QVERIFY(IconMismatches(minimised, at + QPoint(0, 1), icon, background) > 0);
            QCOMPARE(minimised.pixelColor(0, 0), background);

            window->showNormal();
            QTRY_VERIFY(!dlg.IsIconic());
            const QImage normal = paint();
            QVERIFY(IconMismatches(normal, at, icon, background) > 0);
        });
        QCOMPARE(framework::FrameworkAccess::QueryDragIcon(dlg), static_cast<HCURSOR>(dlg.m_hIcon));
    }

    // Start-up shows the dialog with the framework set up, and returns FALSE once it closed.
    void startUpRunsTheDialogAndEnds() {
        bool sawDialog = false;
        bool escapeLeftItOpen = false;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (sawDialog) return;  // answered once; the dialog is gone when InitInstance returns
            auto* dialog = dynamic_cast<CQuorvelDlg*>(theApp.m_pMainWnd);
            QWidget* window = dialog ? framework::qt::WidgetFromHandle(dialog->m_hWnd) : nullptr;
            if (!window || !window->isVisible()) return;
            sawDialog = true;
            QTest::keyClick(window, Qt::Key_Escape);
            if (window->isVisible()) {  // end it here, so that the test fails at once
                escapeLeftItOpen = true;
                dialog->EndDialog(IDCANCEL);
            }
        });
        poll.start();
        QCOMPARE(theApp.InitInstance(), FALSE);
        poll.stop();
        QVERIFY(sawDialog);
        QVERIFY2(!escapeLeftItOpen, "Escape left the start-up dialog open");
        QCOMPARE(QString::fromUtf8(theApp.m_pszRegistryKey),
                 QStringLiteral("Vom lokalen Anwendungs-Assistenten generierte Anwendungen"));
        QCOMPARE(QString::fromLocal8Bit(AfxGetAppName()),
                 QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    }

    // Qt takes the environment's locale at start-up; the text output keeps its decimal point.
    void conversionIgnoresTheCommaLocale() {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 0.5);
        if (std::strcmp(probe, "0,5") != 0) {
            if (qEnvironmentVariable("LC_ALL").startsWith(QStringLiteral("de_DE")))
                QFAIL("the de_DE.UTF-8 locale is missing (scripts/test.sh generates it)");
            QSKIP("needs a comma-decimal locale; the test quorvel_dialog_comma_locale runs it under de_DE.UTF-8");
        }
        const QString input = m_dir.filePath(QStringLiteral("komma.exr"));
        quorvel::test::dialog::WriteExr(Narrow(input), 3, 2);
        BoxAnswerer answerer;
        CTestDlg dlg;
        RunModal(dlg, [&](QWidget*) {
            m_files.answer = Narrow(input);
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_SELECT_FILE), Qt::LeftButton);
            QTest::mouseClick(Control<QPushButton>(dlg, IDC_CONVERT), Qt::LeftButton);
        });
        QCOMPARE(answerer.boxes().size(), std::size_t{1});
        QCOMPARE(answerer.boxes().front().text, QStringLiteral("Finished!"));
        const QByteArray dump = ReadAll(m_dir.filePath(QStringLiteral("komma_txt.txt")));
        QCOMPARE(dump.count("\r\n"), 1 + 6);
        QVERIFY2(!dump.contains(','), dump.constData());
        QVERIFY2(dump.split('\n').value(1).startsWith("0.25") && dump.contains("-1.5"), dump.constData());
    }

private:
    quorvel::test::dialog::Watchdog m_watchdog;
    FakeFileDialog m_files;
    QTemporaryDir m_dir;
};

QTEST_MAIN(QuorvelDialogTest)
#include "QuorvelDialogTest.moc"
