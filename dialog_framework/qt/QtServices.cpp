// The Qt backend's services: message box, cursors, help, system metrics, icons, the file-open
// dialog, the message loop, and the framework's start-up.
#include "dialog_framework/Backend.h"
#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/FileOpen.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/IconFile.h"
#include "dialog_framework/qt/QtBackend.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QUrl>

#include <map>
#include <memory>

namespace quorvel::dialog_framework::qt {

// --- Message box -----------------------------------------------------------------------------

int QtBackend::ShowMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
    case MB_ICONASTERISK: icon = QMessageBox::Information; break;
    default: break;
    }
    const QMessageBox::StandardButtons buttons =
        (type & MB_TYPEMASK) == MB_OKCANCEL ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok;
    QWidget* parent = WidgetFromHandle(owner);
    if (parent && !parent->isVisible()) parent = nullptr;
    QMessageBox box(icon, QString::fromLocal8Bit(caption ? caption : ""), QString::fromLocal8Bit(text ? text : ""),
                    buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (type & MB_SYSTEMMODAL) {
        // Above every window, blocking all of the program's.
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    } else {
        box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    }
    return box.exec() == QMessageBox::Cancel ? IDCANCEL : IDOK;
}

// --- Cursors ---------------------------------------------------------------------------------

namespace {

HICON__ g_arrowCursor{QImage(), Qt::ArrowCursor};
HICON__ g_waitCursor{QImage(), Qt::WaitCursor};
HCURSOR g_currentCursor = &g_arrowCursor;
bool g_cursorOverridden = false;

}  // namespace

HCURSOR QtBackend::LoadStandardCursor(StandardCursor which) {
    return which == StandardCursor::Wait ? &g_waitCursor : &g_arrowCursor;
}

HCURSOR QtBackend::SetCursor(HCURSOR cursor) {
    const HCURSOR previous = g_currentCursor;
    if (g_cursorOverridden) {
        QGuiApplication::restoreOverrideCursor();
        g_cursorOverridden = false;
    }
    if (cursor && cursor->shape && *cursor->shape != Qt::ArrowCursor) {
        QGuiApplication::setOverrideCursor(QCursor(*cursor->shape));
        g_cursorOverridden = true;
    } else if (cursor && !cursor->shape) {
        QGuiApplication::setOverrideCursor(QCursor(QPixmap::fromImage(cursor->image)));
        g_cursorOverridden = true;
    }
    // The caller may block without taking messages: push the change out to the display server
    // now, and wait until it has been processed.
    QGuiApplication::sync();
    g_currentCursor = cursor ? cursor : &g_arrowCursor;
    return previous;
}

// --- Help ------------------------------------------------------------------------------------

namespace {

// No Windows help viewer exists here: a help file is handed to the desktop's viewer for it,
// and a missing one fails as it does on Windows.
class DesktopHelpEngine final : public HelpEngine {
public:
    BOOL Show(HWND, LPCSTR helpFile, UINT, ULONG_PTR) override {
        const QString path = QFile::decodeName(helpFile ? helpFile : "");
        if (path.isEmpty() || !QFileInfo(path).isFile()) return FALSE;
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path)) ? TRUE : FALSE;
    }
};

DesktopHelpEngine g_desktopHelp;
HelpEngine* g_helpEngine = nullptr;

}  // namespace

void SetHelpEngine(HelpEngine* engine) { g_helpEngine = engine; }

BOOL QtBackend::ShowHelp(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) {
    HelpEngine& engine = g_helpEngine ? *g_helpEngine : g_desktopHelp;
    return engine.Show(owner, helpFile, command, data);
}

// --- System metrics --------------------------------------------------------------------------

int QtBackend::SystemMetric(int index) {
    QStyle* style = QApplication::style();
    switch (index) {
    case SM_CXICON:
    case SM_CYICON:
        return style ? style->pixelMetric(QStyle::PM_LargeIconSize) : 32;
    default:
        return 0;
    }
}

// --- Icons -----------------------------------------------------------------------------------

namespace {

QImage DecodeIconEntry(const IconEntry& entry) {
    if (entry.png) {
        QImage image;
        image.loadFromData(entry.data.data(), static_cast<int>(entry.data.size()), "PNG");
        return image;
    }
    const std::optional<IconImage> decoded = DecodeIconBitmap(entry);
    if (!decoded) return {};
    QImage image(decoded->width, decoded->height, QImage::Format_ARGB32);
    for (int y = 0; y < decoded->height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < decoded->width; ++x) line[x] = decoded->argb[static_cast<std::size_t>(y) * decoded->width + x];
    }
    return image;
}

}  // namespace

HICON QtBackend::LoadIconResource(UINT id) {
    static std::map<UINT, std::unique_ptr<HICON__>> loaded;
    if (auto found = loaded.find(id); found != loaded.end()) return found->second.get();
    const std::vector<IconEntry> entries = ReadIconDirectory(FindIconResource(id));
    const int size = SystemMetric(SM_CXICON);
    const IconEntry* entry = BestIconEntry(entries, size);
    if (!entry) return nullptr;
    QImage image = DecodeIconEntry(*entry);
    if (image.isNull()) return nullptr;
    if (image.width() != size || image.height() != size)
        image = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    auto icon = std::make_unique<HICON__>(HICON__{image, std::nullopt});
    return loaded.emplace(id, std::move(icon)).first->second.get();
}

// --- File-open dialog ------------------------------------------------------------------------

void ConfigureFileDialog(QFileDialog& dialog, const FileOpenRequest& request) {
    // Qt's own dialog: its filters then follow the rules given here on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(request.fileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // Windows compares names without regard to case.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!request.title.empty()) dialog.setWindowTitle(QString::fromLocal8Bit(request.title));
    if (!request.initialDirectory.empty()) dialog.setDirectory(QFile::decodeName(request.initialDirectory.c_str()));

    QStringList nameFilters;
    for (const FileOpenFilter& filter : request.filters) {
        QStringList patterns;
        for (const std::string& pattern : TranslatePatterns(filter.pattern))
            patterns << QString::fromLocal8Bit(pattern);
        nameFilters << QString::fromLocal8Bit(filter.description) + QStringLiteral(" (") + patterns.join(' ') +
                           QStringLiteral(")");
    }
    if (!nameFilters.isEmpty()) {
        dialog.setNameFilters(nameFilters);
        dialog.selectNameFilter(nameFilters.value(request.selectedFilter));
    }
    if (!request.initialName.empty()) dialog.selectFile(QFile::decodeName(request.initialName.c_str()));
}

std::optional<std::string> QtBackend::ShowFileOpenDialog(const FileOpenRequest& request, const OPENFILENAMEA&) {
    QFileDialog dialog(WidgetFromHandle(request.owner));
    ConfigureFileDialog(dialog, request);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    const QFileInfo chosen(files.front());
    if (request.fileMustExist && !chosen.isFile()) return std::nullopt;
    if (request.pathMustExist && !chosen.absoluteDir().exists()) return std::nullopt;
    return QFile::encodeName(chosen.absoluteFilePath()).toStdString();
}

// --- Fonts, start-up and the message loop ----------------------------------------------------

QFont DialogFont(const DialogFontSpec& described) {
    QFont font(QString::fromLocal8Bit(described.typeface));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int dpi = screen ? qRound(screen->logicalDotsPerInchY()) : 96;
    font.setPixelSize(PointsToPixels(described.pointSize, dpi));
    if (described.weight > 0) font.setWeight(QFont::Weight(described.weight));
    font.setItalic(described.italic);
    return font;
}

BaseUnits FontBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    return BaseUnitsFromFontMetrics(metrics.horizontalAdvance(QString::fromLatin1(kAverageWidthSample)), metrics.height());
}

void InitializeFramework() {
    static QtBackend backend;
    InstallBackend(&backend);


    // No common-controls manifest: the classic, unthemed controls.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(style);

    // "MS Shell Dlg" is the dialog font's alias on Windows; here it stands for the same
    // "MS Sans Serif" when that is installed, so the dialog units come out as on Windows.
    static const char* const kDialogFontFiles[] = {
        "/usr/share/wine/fonts/ms_sans_serif.ttf",
        "/usr/local/share/wine/fonts/ms_sans_serif.ttf",
    };
    static bool fontsLoaded = false;
    if (!fontsLoaded) {
        fontsLoaded = true;
        for (const char* file : kDialogFontFiles) {
            if (QFileInfo::exists(QString::fromLatin1(file)) && QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0) {
                QFont::insertSubstitution(QStringLiteral("MS Shell Dlg"), QStringLiteral("MS Sans Serif"));
                break;
            }
        }
    }

    QGuiApplication::setDesktopFileName(QStringLiteral("quorvel"));
    if (CWinApp* app = AfxGetApp()) app->SetModulePath(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString());
}

int QtBackend::RunMessageLoop() {
    // Until the last window closes.
    return QApplication::exec();
}

}  // namespace quorvel::dialog_framework::qt

int AfxWinMain(int argc, char** argv) {
    CWinApp* app = AfxGetApp();
    if (!app || argc < 1) return 1;
    // The command line is not read, not even by Qt (its -style, -reverse and the like would
    // change the dialog): Qt sees the program's name only.
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    QApplication qtApplication(qtArgc, qtArgv);
    quorvel::dialog_framework::qt::InitializeFramework();
    return quorvel::dialog_framework::RunApplication(*app);
}
