// The dialog framework on its own: dialog units, the icon resource, message tables and command
// routing, the application's message box, the wait cursor, the file-open request and the Qt
// file dialog's filters, and the resource script against the template data.
#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/FileOpen.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/FrameworkAccess.h"
#include "dialog_framework/IconFile.h"
#include "dialog_framework/qt/QtBackend.h"
#include "res/Resource.h"
#include "tests/dialog/DialogTestSupport.h"

#include <QAbstractItemView>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>
#include <QHeaderView>
#include <QImageReader>
#include <QListView>
#include <QStyle>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

namespace framework = quorvel::dialog_framework;

namespace {

// An application object for this test alone; the framework finds it through AfxGetApp().
class CTestApp : public CWinApp {
public:
    int helpCommands = 0;
    void OnAppHelp() { ++helpCommands; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
    ON_COMMAND(ID_HELP, &CTestApp::OnAppHelp)
END_MESSAGE_MAP()

CTestApp g_app;

// Three levels of tables: the most derived entry for an id wins, ids it lacks fall through.
class CBaseTarget : public CCmdTarget {
public:
    std::vector<std::string> calls;
    void OnBaseA() { calls.push_back("base A"); }
    void OnBaseB() { calls.push_back("base B"); }
    DECLARE_MESSAGE_MAP()
};

class CDerivedTarget : public CBaseTarget {
public:
    void OnDerivedA() { calls.push_back("derived A"); }
    void OnAllocate() { AfxThrowMemoryException(); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseTarget, CCmdTarget)
    ON_COMMAND(10, &CBaseTarget::OnBaseA)
    ON_COMMAND(11, &CBaseTarget::OnBaseB)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CDerivedTarget, CBaseTarget)
    ON_COMMAND(10, &CDerivedTarget::OnDerivedA)
    ON_BN_CLICKED(12, &CDerivedTarget::OnAllocate)
END_MESSAGE_MAP()

// Opens a second painting context inside its paint handler, as a handler that calls the
// default painting from its own does.
class CNestedPaintDlg : public CDialogEx {
public:
    CNestedPaintDlg() : CDialogEx(IDD_MAIN_DIALOG) {}
    int paints = 0;
    int sharedPaints = 0;    // the inner context used the outer one's painter
    int outerStillOpen = 0;  // the outer painter was still open after the inner context ended
    void OnPaint() {
        CPaintDC outer(this);
        {
            CPaintDC inner(this);
            if (inner.GetSafeHdc() && inner.GetSafeHdc() == outer.GetSafeHdc()) ++sharedPaints;
        }
        if (outer.GetSafeHdc() && reinterpret_cast<QPainter*>(outer.GetSafeHdc())->isActive()) ++outerStillOpen;
        ++paints;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CNestedPaintDlg, CDialogEx)
    ON_WM_PAINT()
END_MESSAGE_MAP()

// Answers the Qt file dialog that comes up, as a user does: fills its file-name box with `name`
// and accepts it, or cancels when there is no name. It keeps polling until the dialog it
// answered has gone. A dialog that refuses the accept is cancelled and the refusal recorded,
// so that the test fails at once, saying what the dialog held, instead of leaving a modal
// window open until the time limit.
class FileDialogHand {
public:
    explicit FileDialogHand(std::optional<QString> name) : m_name(std::move(name)) {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }

    int dialogsAnswered = 0;
    QStringList filtersShown;
    QString directoryShown;
    QString refusal;  // empty unless the dialog would not take the answer

private:
    void Poll() {
        if (m_answered) {
            if (!m_answered->isVisible()) m_timer.stop();
            return;
        }
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            if (!dialog || !dialog->isVisible()) continue;
            m_answered = dialog;
            Answer(*dialog);
            return;
        }
    }

    void Answer(QFileDialog& dialog) {
        ++dialogsAnswered;
        filtersShown = dialog.nameFilters();
        directoryShown = dialog.directory().absolutePath();
        if (!m_name) {
            dialog.reject();
            return;
        }
        // As a user finds it: the window active, the keyboard focus in the file-name box. The
        // box is filled itself: selectFile() leaves a box that has the focus as it is.
        auto* box = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!box || !QTest::qWaitForWindowActive(&dialog, 5000)) {
            refusal = box ? QStringLiteral("the file dialog's window did not become active within 5 s")
                          : QStringLiteral("the file dialog has no file-name box");
            dialog.reject();
            return;
        }
        box->setText(*m_name);
        static_cast<QDialog&>(dialog).accept();  // as the Open button does
        if (dialog.isVisible()) {
            refusal = QStringLiteral("the file dialog in \"%1\" refused to open \"%2\" (its file-name box held \"%3\")")
                          .arg(dialog.directory().absolutePath(), *m_name, box->text());
            dialog.reject();
        }
    }

    std::optional<QString> m_name;
    QTimer m_timer;
    QPointer<QFileDialog> m_answered;
};

class FakeFileDialog final : public framework::FileOpenDialog {
public:
    std::optional<std::string> answer;
    int calls = 0;
    framework::FileOpenRequest lastRequest;
    std::optional<std::string> Show(const framework::FileOpenRequest& request, const OPENFILENAMEA&) override {
        ++calls;
        lastRequest = request;
        return answer;
    }
};

// Image `index` of the program's icon as Qt's ICO reader decodes it, premultiplied.
QImage IconImage(int index) {
    const std::span<const unsigned char> file = framework::FindIconResource(IDR_MAINFRAME);
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()),
                                               static_cast<qsizetype>(file.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    if (!reader.jumpToImage(index)) return {};
    return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The desktop icon of `size` pixels (res/icons), which make_icon.py writes from the same drawing
// as the icon's 32-bit image of that size, premultiplied.
QImage DesktopIcon(int size) {
    return QImage(QStringLiteral(QUORVEL_SOURCE_DIR "/res/icons/quorvel-%1.png").arg(size))
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

class FrameworkTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { framework::qt::InitializeFramework(); }
    void init() { m_watchdog.Arm(QTest::currentTestFunction()); }
    void cleanup() {
        framework::SetFileOpenDialog(nullptr);
        m_watchdog.Disarm();
    }

    void mulDivRoundsHalfAwayFromZero() {
        struct Case {
            int a, b, c, expected;
        } cases[] = {
            {321, 6, 4, 482},
            {98, 13, 8, 159},
            {60, 13, 8, 98},
            {12, 13, 8, 20},
            {8, 13, 8, 13},
            {219, 6, 4, 329},
            {1, 1, 2, 1},
            {-1, 1, 2, -1},
            {-3, 2, 4, -2},
            {5, 7, 0, -1},
            {0x40000000, 4, 8, 0x20000000},
        };
        for (const Case& c : cases) QCOMPARE(framework::MulDiv(c.a, c.b, c.c), c.expected);
    }

    void baseUnitsAverageTheLettersAsWindowsDoes() {
        struct Case {
            int width, height, cx;
        } cases[] = {{312, 13, 6}, {338, 13, 7}, {363, 16, 7}, {364, 16, 7}, {0, 0, 0}};
        for (const Case& c : cases) {
            const framework::BaseUnits units = framework::BaseUnitsFromFontMetrics(c.width, c.height);
            QCOMPARE(units.cx, c.cx);
            QCOMPARE(units.cy, c.height);
        }
        QCOMPARE(std::strlen(framework::kAverageWidthSample), std::size_t{52});
        QCOMPARE(framework::PointsToPixels(8, 96), 11);
        QCOMPARE(framework::PointsToPixels(8, 144), 16);
    }

    // fonts-wine's MS Sans Serif, standing in for "MS Shell Dlg", measures as Windows' dialog
    // font: 6 × 13 at 96 DPI, so that a dialog has the size it has on Windows.
    void dialogFontHasWindowsBaseUnits() {
        const framework::DialogFontSpec described{"MS Shell Dlg", 8, 0, false, 1};
        const QFont font = framework::qt::DialogFont(described);
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(font.pixelSize(),
                 framework::PointsToPixels(8, qRound(QGuiApplication::primaryScreen()->logicalDotsPerInchY())));
        if (qRound(QGuiApplication::primaryScreen()->logicalDotsPerInchY()) != 96) QSKIP("the screen is not at 96 DPI");
        const framework::BaseUnits units = framework::qt::FontBaseUnits(font);
        QCOMPARE(units.cx, 6);
        QCOMPARE(units.cy, 13);
    }

    void iconHoldsThirteenImagesInWindowsOrder() {
        const std::vector<framework::IconEntry> entries = framework::ReadIconDirectory(
            framework::FindIconResource(IDR_MAINFRAME));
        const struct {
            int size, bits;
            bool png;
        } expected[] = {{48, 4, false},  {32, 4, false},  {24, 4, false}, {16, 4, false},  {48, 8, false},
                        {32, 8, false},  {24, 8, false},  {16, 8, false}, {256, 32, true}, {48, 32, false},
                        {32, 32, false}, {24, 32, false}, {16, 32, false}};
        QCOMPARE(entries.size(), std::size(expected));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            QCOMPARE(entries[i].width, expected[i].size);
            QCOMPARE(entries[i].height, expected[i].size);
            QCOMPARE(entries[i].bitCount, expected[i].bits);
            QCOMPARE(entries[i].png, expected[i].png);
            const QImage image = IconImage(static_cast<int>(i));
            QCOMPARE(image.size(), QSize(expected[i].size, expected[i].size));
            // The 32-bit images are the drawing itself, partial transparency and all.
            if (expected[i].bits == 32) {
                QCOMPARE(image, DesktopIcon(expected[i].size));
                continue;
            }
            // Real artwork: transparent corners, opaque middle, more than a handful of colours.
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
            std::set<QRgb> colours;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
            QVERIFY2(colours.size() >= 5, qPrintable(QString::number(colours.size())));
        }
        // The palette images are the 32-bit drawing: same shape in their masks.
        const QImage deep = DesktopIcon(32);
        const QImage vga = IconImage(1);  // 32 px, 4 bits
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) QCOMPARE(qAlpha(vga.pixel(x, y)) != 0, qAlpha(deep.pixel(x, y)) >= 128);
    }

    void iconLoadsAtTheLargeIconSize() {
        const HICON icon = g_app.LoadIcon(IDR_MAINFRAME);
        QVERIFY(icon);
        QCOMPARE(GetSystemMetrics(SM_CXICON), 32);
        QCOMPARE(icon->image.size(), QSize(32, 32));
        // Taken from the 32-bit image, which keeps partial transparency at the rounded corners.
        QCOMPARE(icon->image.convertToFormat(QImage::Format_ARGB32_Premultiplied), DesktopIcon(32));
        QCOMPARE(g_app.LoadIcon(IDR_MAINFRAME), icon);  // loaded once, owned by the application
        // It keeps every size of the resource too, each from its deepest image, for the window.
        QList<QSize> sizes = icon->sizes.availableSizes();
        std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
        QCOMPARE(sizes, (QList<QSize>{QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(256, 256)}));
        for (const QSize size : sizes) {
            const QImage image = icon->sizes.pixmap(size, 1.0).toImage().convertToFormat(
                QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(image, DesktopIcon(size.width()));
        }
        QVERIFY(!g_app.LoadIcon(4711));
    }

    void messageTablesPreferTheDerivedEntry() {
        CDerivedTarget target;
        QVERIFY(target.OnCmdMsg(10));
        QVERIFY(target.OnCmdMsg(11));
        QVERIFY(!target.OnCmdMsg(13));
        QCOMPARE(target.calls, (std::vector<std::string>{"derived A", "base B"}));
    }

    void allocationFailureInAHandlerIsReportedAndEndsOnlyTheHandler() {
        quorvel::test::dialog::BoxAnswerer answerer;
        CDerivedTarget target;
        framework::FrameworkAccess::Command(target, 12);
        QCOMPARE(answerer.boxes().size(), std::size_t{1});
        const quorvel::test::dialog::BoxSeen& box = answerer.boxes().front();
        QCOMPARE(box.text, QString::fromUtf8("Nicht genügend Speicher."));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QString::fromLocal8Bit(AfxGetAppName()));
        QCOMPARE(box.modality, Qt::ApplicationModal);
        QVERIFY(box.staysOnTop);
        framework::FrameworkAccess::Command(target, 10);
        QCOMPARE(target.calls, std::vector<std::string>{"derived A"});
    }

    void dialogPassesUnhandledCommandsToTheApplication() {
        CDialogEx dialog(IDD_MAIN_DIALOG);
        g_app.helpCommands = 0;
        QVERIFY(dialog.OnCmdMsg(ID_HELP));
        QCOMPARE(g_app.helpCommands, 1);
        QVERIFY(!dialog.OnCmdMsg(4711));
        QCOMPARE(dialog.GetHelpContext(), DWORD{0x20066});
    }

    // The framework finds templates and icons in the table registered last, by id; a dialog
    // whose template is not there does not open.
    void dialogsComeFromTheRegisteredTable() {
        // Quorvel's own table, which res/ registered before the test began.
        const framework::DialogTemplate* quorvel = framework::FindDialogTemplate(IDD_MAIN_DIALOG);
        QVERIFY(quorvel);
        QCOMPARE(QString::fromLatin1(quorvel->caption), QStringLiteral("Quorvel"));
        QVERIFY(!framework::FindIconResource(IDR_MAINFRAME).empty());
        QVERIFY(!framework::FindDialogTemplate(IDR_MAINFRAME));

        static const framework::DialogControlSpec controls[] = {
            {framework::ControlClass::Static, 7, "from the test's table", 4, 4, 90, 8, WS_VISIBLE, 0, 0},
            {framework::ControlClass::Button, 8, "Push", 4, 16, 40, 14, WS_VISIBLE | WS_TABSTOP, 0, 0},
        };
        static const framework::DialogTemplate other = {
            4711, 0, 0, 100, 40, "Registered", {"MS Shell Dlg", 8, 0, false, 1}, 0x10C800C8, 0, 0, controls};
        static const framework::DialogTemplate* const dialogs[] = {&other};
        static const unsigned char iconBytes[] = {0, 0, 1, 0, 0, 0};
        static const framework::IconResource icons[] = {{4712, iconBytes}};
        static const framework::ResourceTable table = {dialogs, icons};
        const framework::ResourceTable* const previous = framework::RegisterResources(&table);
        struct Restore {
            const framework::ResourceTable* table;
            ~Restore() { framework::RegisterResources(table); }
        } restore{previous};
        QVERIFY(previous);

        QCOMPARE(framework::FindDialogTemplate(4711), &other);
        QVERIFY(!framework::FindDialogTemplate(IDD_MAIN_DIALOG));  // replaced, not added to
        QCOMPARE(framework::FindIconResource(4712).data(), iconBytes);
        QCOMPARE(framework::FindIconResource(4712).size(), sizeof iconBytes);
        QVERIFY(framework::FindIconResource(IDR_MAINFRAME).empty());

        CDialog missing(IDD_MAIN_DIALOG);
        QCOMPARE(missing.DoModal(), INT_PTR{-1});
        QVERIFY(!missing.m_hWnd);

        CDialog shown(4711);
        QString title;
        QString label;
        QTimer::singleShot(0, [&] {
            if (QWidget* window = framework::qt::WidgetFromHandle(shown.m_hWnd)) title = window->windowTitle();
            if (auto* control = qobject_cast<QLabel*>(framework::qt::DialogControl(shown.m_hWnd, 7)))
                label = control->text();
            shown.EndDialog(IDOK);
        });
        QCOMPARE(shown.DoModal(), INT_PTR{IDOK});
        QVERIFY(!shown.m_hWnd);
        QCOMPARE(title, QStringLiteral("Registered"));
        QCOMPARE(label, QStringLiteral("from the test's table"));

        QCOMPARE(framework::RegisterResources(previous), &table);
        QCOMPARE(framework::FindDialogTemplate(IDD_MAIN_DIALOG), quorvel);
    }

    // A context opened inside the window's painting shares its painter and leaves it open; the
    // next paint opens a fresh one.
    void nestedPaintContextsShareOnePainter() {
        CNestedPaintDlg dlg;
        int firstPaints = -1;
        int paintsAfterRepaint = -1;
        QTimer::singleShot(0, [&] {
            QWidget* window = framework::qt::WidgetFromHandle(dlg.m_hWnd);
            if (window && QTest::qWaitForWindowExposed(window, 5000)) {
                window->repaint();
                firstPaints = dlg.paints;
                window->repaint();
                paintsAfterRepaint = dlg.paints;
            }
            dlg.EndDialog(IDCANCEL);
        });
        QCOMPARE(dlg.DoModal(), INT_PTR{IDCANCEL});
        QVERIFY(firstPaints >= 1);
        QCOMPARE(paintsAfterRepaint, firstPaints + 1);
        QCOMPARE(dlg.sharedPaints, dlg.paints);
        QCOMPARE(dlg.outerStillOpen, dlg.paints);
    }

    void applicationNamesComeFromTheExecutable() {
        struct Case {
            const char* module;
            const char* name;
            const char* help;
        } cases[] = {
            {"C:\\Tools\\Quorvel.exe", "Quorvel", "C:\\Tools\\Quorvel.HLP"},
            {"/usr/bin/Quorvel", "Quorvel", "/usr/bin/Quorvel.HLP"},
            {"/opt/my.tools/quorvel", "quorvel", "/opt/my.tools/quorvel.HLP"},
            {"/opt/a.b.exe", "a.b", "/opt/a.b.HLP"},
        };
        for (const Case& c : cases) {
            CWinApp app;
            app.SetModulePath(c.module);
            QCOMPARE(app.m_pszAppName, c.name);
            QCOMPARE(app.m_pszExeName, c.name);
            QCOMPARE(app.m_pszHelpFilePath, c.help);
        }
        CWinApp named("Given");
        named.SetModulePath("/usr/bin/Quorvel");
        QCOMPARE(named.m_pszAppName, "Given");
        // The running test's own name, as the framework set it at start-up.
        QCOMPARE(QString::fromLocal8Bit(g_app.m_pszAppName),
                 QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    }

    // The application's message box adds the warning icon to OK and OK/Cancel boxes that name
    // none, and captions every box with the application's name.
    void messageBoxAddsTheWarningIcon() {
        struct Case {
            UINT type;
            QMessageBox::Icon icon;
            int buttons;
            Qt::WindowModality modality;
        } cases[] = {
            {MB_OK, QMessageBox::Warning, 1, Qt::ApplicationModal},
            {MB_OKCANCEL, QMessageBox::Warning, 2, Qt::ApplicationModal},
            {MB_OK | MB_ICONINFORMATION, QMessageBox::Information, 1, Qt::ApplicationModal},
            {MB_OK | MB_ICONHAND, QMessageBox::Critical, 1, Qt::ApplicationModal},
            {MB_OK | MB_SYSTEMMODAL, QMessageBox::Warning, 1, Qt::ApplicationModal},
        };
        for (const Case& c : cases) {
            quorvel::test::dialog::BoxAnswerer answerer;
            QCOMPARE(AfxMessageBox("Finished!", c.type), IDOK);
            QCOMPARE(answerer.boxes().size(), std::size_t{1});
            const quorvel::test::dialog::BoxSeen& box = answerer.boxes().front();
            QCOMPARE(box.text, QStringLiteral("Finished!"));
            QCOMPARE(box.title, QString::fromLocal8Bit(g_app.m_pszAppName));
            QCOMPARE(box.icon, c.icon);
            QCOMPARE(box.buttonCount, c.buttons);
            QCOMPARE(box.modality, c.modality);
            QCOMPARE(box.staysOnTop, (c.type & MB_SYSTEMMODAL) != 0);
        }
    }

    // A box with a short text is still wide enough for its caption in a window manager's title
    // bar, beside a menu icon and three buttons as wide as the title's letters are high, with
    // the caption in bold as most window managers draw it.
    void messageBoxLeavesRoomForItsCaption() {
        struct Case {
            const char* caption;
            const char* text;
        } cases[] = {{"Quorvel", "Finished!"}, {"A longer caption of a program", "OK"}, {"Q", "!"}};
        for (const Case& c : cases) {
            quorvel::test::dialog::BoxAnswerer answerer;
            framework::CurrentBackend().ShowMessageBox(nullptr, c.text, c.caption, MB_OK);
            QCOMPARE(answerer.boxes().size(), std::size_t{1});
            QFont title = QApplication::font();
            title.setBold(true);
            const QFontMetrics metrics(title);
            const int needed = metrics.horizontalAdvance(QString::fromLatin1(c.caption)) + 4 * metrics.height();
            QVERIFY2(answerer.boxes().front().width >= needed, qPrintable(QStringLiteral("%1: %2 px wide, needs %3")
                                                                              .arg(QString::fromLatin1(c.caption))
                                                                              .arg(answerer.boxes().front().width)
                                                                              .arg(needed)));
        }
    }

    void waitCursorShowsUntilTheLastGuardEnds() {
        QVERIFY(!QGuiApplication::overrideCursor());
        {
            CWaitCursor outer;
            QVERIFY(QGuiApplication::overrideCursor());
            QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
            {
                CWaitCursor inner;
                QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
            }
            QVERIFY(QGuiApplication::overrideCursor());
            QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        }
        QVERIFY(!QGuiApplication::overrideCursor());
        framework::Backend& backend = framework::CurrentBackend();
        const HCURSOR wait = backend.LoadStandardCursor(framework::StandardCursor::Wait);
        QVERIFY(wait);
        QCOMPARE(backend.LoadStandardCursor(framework::StandardCursor::Wait), wait);
        QVERIFY(backend.LoadStandardCursor(framework::StandardCursor::Arrow) != wait);
    }

    void filterStringBecomesPairs() {
        QCOMPARE(framework::ParseFilter("EXR Files\0*.exr\0All Files\0*.*\0").size(), std::size_t{2});
        const auto filters = framework::ParseFilter("EXR Files\0*.exr\0All Files\0*.*\0");
        QCOMPARE(filters[0].description, std::string("EXR Files"));
        QCOMPARE(filters[0].pattern, std::string("*.exr"));
        QCOMPARE(filters[1].description, std::string("All Files"));
        QCOMPARE(filters[1].pattern, std::string("*.*"));
        QVERIFY(framework::ParseFilter(nullptr).empty());
        QCOMPARE(framework::ParseFilter("Lonely\0\0").size(), std::size_t{0});
    }

    void windowsPatternsKeepTheirMeaning() {
        struct Case {
            const char* windows;
            std::vector<std::string> translated;
        } cases[] = {
            {"*.*", {"*"}}, {"*.exr", {"*.exr"}}, {"*.exr; *.EXR ;*.*", {"*.exr", "*.EXR", "*"}}, {"*", {"*"}},
            {"", {}},
        };
        for (const Case& c : cases) QCOMPARE(framework::TranslatePatterns(c.windows), c.translated);
    }

    // The record's buffer takes a path of at most 259 bytes and the terminator.
    void chosenPathMustFitTheBuffer() {
        FakeFileDialog fake;
        framework::SetFileOpenDialog(&fake);
        struct Case {
            std::size_t length;
            BOOL result;
            DWORD error;
        } cases[] = {{1, TRUE, 0},
                     {258, TRUE, 0},
                     {259, TRUE, 0},
                     {260, FALSE, FNERR_BUFFERTOOSMALL},
                     {400, FALSE, FNERR_BUFFERTOOSMALL}};
        for (const Case& c : cases) {
            std::string path(c.length, 'a');
            path.front() = '/';
            fake.answer = path;
            char buffer[260] = "";
            OPENFILENAMEA request{};
            request.lStructSize = sizeof request;
            request.lpstrFile = buffer;
            request.nMaxFile = sizeof buffer;
            QCOMPARE(GetOpenFileNameA(&request), c.result);
            QCOMPARE(CommDlgExtendedError(), c.error);
            if (c.result) {
                QCOMPARE(std::string(buffer), path);
                QCOMPARE(request.nFileOffset, WORD{1});
            }
        }
        fake.answer.reset();
        char buffer[260] = "";
        OPENFILENAMEA request{};
        request.lStructSize = sizeof request;
        request.lpstrFile = buffer;
        request.nMaxFile = sizeof buffer;
        QCOMPARE(GetOpenFileNameA(&request), FALSE);
        QCOMPARE(CommDlgExtendedError(), DWORD{0});  // cancelled: no error
        request.lStructSize = 76;
        QCOMPARE(GetOpenFileNameA(&request), FALSE);
        QCOMPARE(CommDlgExtendedError(), CDERR_STRUCTSIZE);
        QCOMPARE(fake.calls, 6);
    }

    // Without a folder in the record, the dialog opens where the last file was chosen while the
    // program runs; a folder given in the record, or a path proposed in it, comes first. A
    // cancel or a failed choice leaves the folder as it was.
    void fileDialogOpensInTheFolderChosenLast() {
        FakeFileDialog fake;
        framework::SetFileOpenDialog(&fake);
        struct Step {
            std::optional<std::string> answer;
            const char* initialDir;
            const char* proposed;
            std::string expectedFolder;  // the folder the dialog was asked to open
        } steps[] = {
            {std::string("/renders/shot 1/frame.exr"), nullptr, "", ""},
            {std::nullopt, nullptr, "", "/renders/shot 1"},
            {std::string("/renders/shot 2/frame.exr"), nullptr, "", "/renders/shot 1"},
            {std::string("/elsewhere/a.exr"), "/given", "", "/given"},
            {std::nullopt, nullptr, "/proposed/b.exr", ""},
            {"/" + std::string(300, 'x') + "/c.exr", nullptr, "", "/elsewhere"},  // too long: fails
            {std::string("/top.exr"), nullptr, "", "/elsewhere"},
            {std::nullopt, nullptr, "", "/"},
        };
        // What earlier tests chose is forgotten first.
        fake.answer = std::string("/start/x.exr");
        {
            char buffer[260] = "";
            OPENFILENAMEA request{};
            request.lStructSize = sizeof request;
            request.lpstrFile = buffer;
            request.nMaxFile = sizeof buffer;
            request.lpstrInitialDir = "/given";
            QCOMPARE(GetOpenFileNameA(&request), TRUE);
        }
        steps[0].expectedFolder = "/start";
        for (const Step& step : steps) {
            fake.answer = step.answer;
            char buffer[260] = "";
            std::strncpy(buffer, step.proposed, sizeof buffer - 1);
            OPENFILENAMEA request{};
            request.lStructSize = sizeof request;
            request.lpstrFile = buffer;
            request.nMaxFile = sizeof buffer;
            request.lpstrInitialDir = step.initialDir;
            GetOpenFileNameA(&request);
            QCOMPARE(fake.lastRequest.initialDirectory, step.expectedFolder);
            QCOMPARE(fake.lastRequest.initialName, std::string(step.proposed));
        }
    }

    void requestRecordHasTheWindowsLayout() {
        if constexpr (sizeof(void*) == 8) QCOMPARE(sizeof(OPENFILENAMEA), std::size_t{152});
        QCOMPARE(offsetof(OPENFILENAMEA, Flags), sizeof(void*) == 8 ? std::size_t{96} : std::size_t{52});
    }

    // Qt's dialog, given the request, lists what Windows would: "*.exr" without regard to
    // case, and under "*.*" every file, names without a dot too.
    void qtFileDialogFiltersAsWindowsDoes() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char* name : {"a.exr", "B.EXR", "noext", "c.txt"}) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        framework::FileOpenRequest request;
        request.filters = framework::ParseFilter("EXR Files\0*.exr\0All Files\0*.*\0");
        request.selectedFilter = 0;
        request.fileMustExist = request.pathMustExist = true;
        request.initialDirectory = QFile::encodeName(dir.path()).toStdString();

        QFileDialog dialog;
        framework::qt::ConfigureFileDialog(dialog, request);
        QCOMPARE(dialog.fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(dialog.nameFilters().size(), 2);
        QVERIFY(dialog.nameFilters().front().startsWith(QStringLiteral("EXR Files")));
        // The descriptions as the request has them, as Windows shows them.
        auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        QVERIFY(types);
        QStringList shown;
        for (int i = 0; i < types->count(); ++i) shown << types->itemText(i);
        QCOMPARE(shown, (QStringList{"EXR Files", "All Files"}));
        QCOMPARE(types->currentIndex(), 0);  // the request's first

        auto* model = dialog.findChild<QFileSystemModel*>();
        QVERIFY(model);
        const auto listed = [&] {
            QStringList names;
            const QModelIndex root = model->index(dir.path());
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QModelIndex index = model->index(row, 0, root);
                if (model->flags(index) & Qt::ItemIsEnabled) names << index.data().toString();
            }
            names.sort();
            return names;
        };
        QTRY_COMPARE_WITH_TIMEOUT(listed(), (QStringList{"B.EXR", "a.exr"}), 5000);
        dialog.selectNameFilter(dialog.nameFilters().at(1));
        QTRY_COMPARE_WITH_TIMEOUT(listed(), (QStringList{"B.EXR", "a.exr", "c.txt", "noext"}), 5000);
    }

    // Qt's dialog comes up large enough for the names of its side bar's places and for the
    // sizes, types and dates of the files listed, each in the room of its column.
    void qtFileDialogShowsItsPlacesAndColumnsWhole() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const struct {
            const char* name;
            qint64 size;
        } files[] = {
            {"frame.0001.exr", 13 * 1024 + 512}, {"a much longer name of a render.exr", 1023 * 1024}, {"b.txt", 7}};
        for (const auto& f : files) {
            QFile file(dir.filePath(QString::fromLatin1(f.name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(f.size));
        }
        framework::FileOpenRequest request;
        request.filters = framework::ParseFilter("All Files\0*.*\0");
        request.initialDirectory = QFile::encodeName(dir.path()).toStdString();
        QFileDialog dialog;
        framework::qt::ConfigureFileDialog(dialog, request);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, 5000));

        auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
        auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
        QVERIFY(places && list && places->model() && list->model());
        QVERIFY(places->model()->rowCount() > 0);
        for (int row = 0; row < places->model()->rowCount(); ++row) {
            const QModelIndex index = places->model()->index(row, 0);
            const QString name = index.data().toString();
            const int needed = places->fontMetrics().horizontalAdvance(name) + places->iconSize().width();
            QVERIFY2(needed <= places->viewport()->width(),
                     qPrintable(QStringLiteral("side bar: \"%1\" needs %2 px, has %3")
                                    .arg(name)
                                    .arg(needed)
                                    .arg(places->viewport()->width())));
        }
        const QModelIndex root = list->rootIndex();
        QTRY_COMPARE_WITH_TIMEOUT(list->model()->rowCount(root), int(std::size(files)), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!list->model()->index(0, 1, root).data().toString().isEmpty(), 5000);
        for (int row = 0; row < list->model()->rowCount(root); ++row) {
            for (int column = 1; column < list->model()->columnCount(root); ++column) {
                const QString text = list->model()->index(row, column, root).data().toString();
                const int needed = list->fontMetrics().horizontalAdvance(text) +
                                   2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin);
                QVERIFY2(needed <= list->header()->sectionSize(column),
                         qPrintable(QStringLiteral("column %1: \"%2\" needs %3 px, has %4")
                                        .arg(column)
                                        .arg(text)
                                        .arg(needed)
                                        .arg(list->header()->sectionSize(column))));
            }
        }
        const QRect area = dialog.screen()->availableGeometry();
        // On the screen, unless even its smallest size is larger.
        QVERIFY(dialog.width() <= std::max(area.width(), dialog.minimumSizeHint().width()));
        QVERIFY(dialog.height() <= std::max(area.height(), dialog.minimumSizeHint().height()));
        dialog.reject();
    }

    // The platform's own dialog behind GetOpenFileNameA: the chosen file comes back as the file
    // system's bytes, a cancel as nothing.
    void platformFileDialogReturnsTheChosenFile() {
        QTemporaryDir dir;
        const QString chosen = dir.filePath(QString::fromUtf8("Größe 1.exr"));
        QFile file(chosen);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const std::string folder = QFile::encodeName(dir.path()).toStdString();

        for (const bool accept : {true, false}) {
            quorvel::test::dialog::BoxAnswerer boxes;  // a complaint of the file dialog's would wait for an answer
            FileDialogHand hand(accept ? std::optional<QString>(QFileInfo(chosen).fileName()) : std::nullopt);
            char buffer[260] = "";
            OPENFILENAMEA request{};
            request.lStructSize = sizeof request;
            request.lpstrFilter = "EXR Files\0*.exr\0All Files\0*.*\0";
            request.nFilterIndex = 1;
            request.lpstrFile = buffer;
            request.nMaxFile = sizeof buffer;
            request.lpstrInitialDir = folder.c_str();
            request.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
            const BOOL result = GetOpenFileNameA(&request);
            QVERIFY2(
                hand.refusal.isEmpty(),
                qPrintable(hand.refusal +
                           (boxes.boxes().empty() ? QString() : QStringLiteral(": ") + boxes.boxes().front().text)));
            QCOMPARE(hand.dialogsAnswered, 1);
            QCOMPARE(boxes.boxes().size(), std::size_t{0});
            QCOMPARE(result, accept ? TRUE : FALSE);
            QCOMPARE(hand.filtersShown, (QStringList{"EXR Files (*.exr)", "All Files (*)"}));
            QCOMPARE(hand.directoryShown, dir.path());
            QCOMPARE(std::string(buffer), accept ? QFile::encodeName(chosen).toStdString() : std::string());
            if (accept) QCOMPARE(QString::fromUtf8(buffer + request.nFileOffset), QString::fromUtf8("Größe 1.exr"));
        }
    }

    // Quorvel.rc, for Windows' resource compiler, says what the template data says.
    void resourceScriptMatchesTheTemplate() {
        QFile file(QStringLiteral(QUORVEL_SOURCE_DIR "/res/Quorvel.rc"));
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString script = QString::fromLatin1(file.readAll());
        const framework::DialogTemplate* t = framework::FindDialogTemplate(IDD_MAIN_DIALOG);
        QVERIFY(t);
        QVERIFY(script.contains(
            QStringLiteral("IDD_MAIN_DIALOG DIALOGEX %1, %2, %3, %4").arg(t->x).arg(t->y).arg(t->cx).arg(t->cy)));
        const auto hex = [](DWORD value) {
            return QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
        };
        QVERIFY(script.contains(QStringLiteral("\nSTYLE 0x") + hex(t->style)));
        QVERIFY(script.contains(QStringLiteral("\nEXSTYLE 0x") + hex(t->exStyle)));
        QVERIFY(script.contains(QStringLiteral("CAPTION \"%1\"").arg(QString::fromLatin1(t->caption))));
        QVERIFY(script.contains(QStringLiteral("FONT %1, \"%2\", %3, %4, 0x%5")
                                    .arg(t->font.pointSize)
                                    .arg(QString::fromLatin1(t->font.typeface))
                                    .arg(t->font.weight)
                                    .arg(t->font.italic ? 1 : 0)
                                    .arg(t->font.charset)));
        const QRegularExpression control(QStringLiteral(
            "CONTROL \"([^\"]*)\", (\\S+), \"(\\w+)\", 0x([0-9A-Fa-f]+), (\\d+), (\\d+), (\\d+), (\\d+)"));
        const std::map<QString, unsigned> ids = {{"IDC_CONVERT", IDC_CONVERT},
                                                 {"IDC_INPUT_PATH", IDC_INPUT_PATH},
                                                 {"IDC_SELECT_FILE", IDC_SELECT_FILE},
                                                 {"-1", 0xFFFFFFFFu}};
        const char* const classes[] = {"Button", "Edit", "Static"};
        std::size_t index = 0;
        for (auto match = control.globalMatch(script); match.hasNext(); ++index) {
            const QRegularExpressionMatch m = match.next();
            QVERIFY(index < t->controls.size());
            const framework::DialogControlSpec& c = t->controls[index];
            QCOMPARE(m.captured(1), QString::fromLatin1(c.text));
            QCOMPARE(ids.at(m.captured(2)), c.id);
            QCOMPARE(m.captured(3), QString::fromLatin1(classes[static_cast<int>(c.kind)]));
            QCOMPARE(m.captured(4).toUInt(nullptr, 16), c.style);
            QCOMPARE(m.captured(5).toInt(), int{c.x});
            QCOMPARE(m.captured(6).toInt(), int{c.y});
            QCOMPARE(m.captured(7).toInt(), int{c.cx});
            QCOMPARE(m.captured(8).toInt(), int{c.cy});
        }
        QCOMPARE(index, t->controls.size());
    }

private:
    quorvel::test::dialog::Watchdog m_watchdog;
};

QTEST_MAIN(FrameworkTest)
#include "FrameworkTest.moc"
